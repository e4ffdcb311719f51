#pragma once
// Deep links in the running program, set up in two steps: start-up listens
// as soon as it has claimed the instance socket (before the window, whose
// making can take seconds), and attaches the inbox to the shell once the
// window exists. A later instance is so answered at once, however slowly
// this one starts; otherwise it would give up waiting and open a window of
// its own while this one still took its links.
//
// Every incoming link (those the program was started with and those later
// instances forward) goes through one inbox. The inbox holds links until it
// is attached and the page listens to "deep-link-invite" (the shell knows,
// per page load, which events the page listens to), then sends them all, in
// arrival order, as one native "deep-link://new-url" event, which
// handle_deep_link_urls turns into invites. Without the hold, a link that
// starts the program would arrive before the page could hear it and be lost.
// The inbox holds at most 16 links of at most 8192 bytes each; further ones
// are dropped with a warning, and a forwarded message it has no room for is
// refused whole (its sender gets no answer and keeps its links). Once the
// window starts to close (DeepLinks::stop) the inbox takes nothing more: a
// link a sender was told was taken is one the page can still receive.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deep_link/instance.hpp"
#include "shell/shell.hpp"

namespace ferrows::rt {
class LoopPool;
}

namespace ferrows::deep_link {

class LinkInbox : public std::enable_shared_from_this<LinkInbox> {
 public:
  LinkInbox() = default;
  explicit LinkInbox(std::weak_ptr<shell::AppHandle> app) : app_(std::move(app)) {}
  // Takes one link (normalised); sent at once when attached and the page
  // listens, else held. False (with a warning) when it was dropped. Any
  // thread.
  bool push(std::string link);
  // Takes the links of one forwarded message, all or none: none (false) once
  // closed or when they do not all fit. Any thread.
  bool take(std::vector<std::string> links);
  // Takes nothing more from here on. Any thread.
  void close();
  // Gives the inbox its shell; links held until now wait for the page from
  // here on. Once, any thread.
  void attach(std::weak_ptr<shell::AppHandle> app);

 private:
  void wait_for_page(shell::AppHandle& app);
  void release();
  // With the lock held; the app to wait for when a release must be asked for.
  std::shared_ptr<shell::AppHandle> held_now();

  std::weak_ptr<shell::AppHandle> app_;
  std::mutex mutex_;
  std::vector<std::string> held_;
  bool waiting_ = false;  // a release is registered with the shell
  bool closed_ = false;
};

// What the program keeps for deep links while it runs. Destroying it stops
// listening and removes the socket file.
class DeepLinks {
 public:
  // Subscribes handle_deep_link_urls to "deep-link://new-url" on `app` and
  // attaches the inbox to it. Once, main thread.
  void attach(const std::shared_ptr<shell::AppHandle>& app);
  // When the window starts to close: stops listening (the socket file goes,
  // so a later instance starts as a program of its own), answers no
  // connection already accepted, and closes the inbox. Main thread;
  // idempotent.
  void stop();

  std::shared_ptr<LinkInbox> inbox;
  // The listener's own event loop (one thread): it serves the socket from
  // before the shell and its runtime exist. Declared before the listener, so
  // the listener closes before the loop stops.
  std::shared_ptr<rt::LoopPool> loop;
  std::shared_ptr<Listener> listener;  // null when this instance does not listen
};

// The first step, right after claim_instance: queues `startup_links` and,
// when `claim` holds this instance's socket, serves it (a restart's exec
// closes it, and a failed restart leaves it serving). A claim that failed is
// logged at warn, target ferows_desktop, as "deep-link setup failed: {}";
// the program then runs without listening, and its own start-up links still
// reach the page. Main thread.
std::unique_ptr<DeepLinks> listen_for_links(std::vector<std::string> startup_links, Claim claim,
                                            const Timings& timings = {});

// Both steps at once, for a shell that already exists.
std::unique_ptr<DeepLinks> setup_deep_link(const std::shared_ptr<shell::AppHandle>& app,
                                           std::vector<std::string> startup_links, Claim claim,
                                           const Timings& timings = {});

}  // namespace ferrows::deep_link
