#pragma once
// Change notification: a version number that only grows. notify() bumps it and
// wakes every waiting listener. Each listener remembers the last version it
// saw; changed() returns as soon as a newer one exists. So a listener sees
// every change at least once, but several quick changes may reach it as one
// wake-up: listeners re-read whatever state they watch, they never count on
// one wake-up per change. The notifier is thread-safe and notify() never
// blocks on listeners; a Listener is used by one task at a time (copy it to
// give another task its own).
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ferrows::rt {

namespace detail {
struct NotifierState;
}

class ChangeNotifier {
 public:
  class Listener {
   public:
    // The last version this listener saw.
    std::uint64_t seen() const noexcept { return seen_; }
    // True when a version newer than seen() exists (nothing is marked).
    bool has_changed() const noexcept;
    // Marks the current version as seen and returns it.
    std::uint64_t mark_seen() noexcept;
    // Waits for a version newer than seen(), marks it seen and returns it.
    // Returns at once if a change happened since the last look.
    // Throws system_error(operation_aborted) if cancelled.
    boost::asio::awaitable<std::uint64_t> changed();
    // Waits like changed() but marks nothing: safe to cancel at any point,
    // which makes it the right operation to race against other sources.
    boost::asio::awaitable<void> wait_ready() const;

   private:
    friend class ChangeNotifier;
    Listener(std::shared_ptr<detail::NotifierState> state, std::uint64_t seen) noexcept
        : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<detail::NotifierState> state_;
    std::uint64_t seen_;
  };

  ChangeNotifier();

  // Adds 1 to the version (sequentially consistent), wakes every waiting
  // listener and returns the new version.
  std::uint64_t notify();
  std::uint64_t version() const noexcept;

  // A listener that has seen nothing since the notifier was made (version 0):
  // if any change was ever notified, its first changed() returns at once.
  Listener listener() const { return Listener(state_, 0); }
  // A listener that has seen everything so far.
  Listener listener_from_now() const { return Listener(state_, version()); }

 private:
  std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace ferrows::rt
