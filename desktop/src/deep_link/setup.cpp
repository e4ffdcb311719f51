/*
 * Routes every incoming link through a LinkInbox that holds links until a shell is attached and
 * the page listens for invites, then hands them over as one native event. push and take check
 * state under the mutex, append, and ask held_now whether a release must be registered; the shell
 * is called only after unlocking. listen_for_links fills the inbox with start-up links and starts
 * a one-thread loop serving the socket, feeding forwarded messages into take; attach later
 * subscribes the invite handler and connects the inbox.
 */
#include "deep_link/setup.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "deep_link/invite.hpp"
#include "deep_link/links.hpp"
#include "rt/loop_pool.hpp"

namespace ferrows::deep_link {

bool LinkInbox::push(std::string link) {
  auto log = log::get("ferows_desktop::deep_link");
  std::unique_lock lock(mutex_);
  if (closed_) {
    log->warn("deep-link dropped: {} (the program is closing)", log_form(link));
    return false;
  }
  if (link.size() > kMaxLinkBytes) {
    log->warn("deep-link dropped: {} ({} bytes, at most {})", log_form(link), link.size(), kMaxLinkBytes);
    return false;
  }
  if (held_.size() == kMaxHeldLinks) {
    log->warn("deep-link dropped: {} ({} links already wait for the page)", log_form(link), kMaxHeldLinks);
    return false;
  }
  held_.push_back(std::move(link));
  auto app = held_now();
  lock.unlock();
  if (app) wait_for_page(*app);
  return true;
}

bool LinkInbox::take(std::vector<std::string> links) {
  auto log = log::get("ferows_desktop::deep_link");
  std::unique_lock lock(mutex_);
  if (closed_) {
    log->warn("deep-link: refused a forwarded message: the program is closing");
    return false;
  }
  // Written as a subtraction, which cannot underflow since held_.size() is at most 16: with 10
  // held, a message of 7 is refused whole.
  if (links.size() > kMaxHeldLinks - held_.size()) {
    log->warn("deep-link: refused a forwarded message: {} links already wait for the page", held_.size());
    return false;
  }
  for (auto& link : links) held_.push_back(std::move(link));
  auto app = held_now();
  lock.unlock();
  if (app) wait_for_page(*app);
  return true;
}

void LinkInbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::shared_ptr<shell::AppHandle> LinkInbox::held_now() {
  auto app = app_.lock();
  // Nothing is registered before attach, while the app is gone, with nothing held, or when a
  // release is already pending; exchange sets waiting_ so only one caller registers.
  if (!app || held_.empty() || std::exchange(waiting_, true)) return nullptr;
  return app;
}

void LinkInbox::attach(std::weak_ptr<shell::AppHandle> app) {
  std::unique_lock lock(mutex_);
  app_ = std::move(app);
  auto target = held_now();
  lock.unlock();
  if (target) wait_for_page(*target);
}

void LinkInbox::wait_for_page(shell::AppHandle& app) {
  // The callback holds only a weak reference, so a pending release does not keep the inbox alive.
  app.when_page_listens(std::string(kInviteEvent), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->release();
  });
}

void LinkInbox::release() {
  std::vector<std::string> links;
  std::shared_ptr<shell::AppHandle> app;
  {
    std::lock_guard lock(mutex_);
    // Links are moved out under the lock and emitted after it; clearing waiting_ lets the next
    // arrival register a fresh release.
    links.swap(held_);
    waiting_ = false;
    app = app_.lock();
  }
  if (app && !links.empty()) app->emit_native(kNewUrlEvent, nlohmann::json(links).dump());
}

void DeepLinks::attach(const std::shared_ptr<shell::AppHandle>& app) {
  // The subscription holds the app weakly, so it does not own the shell.
  app->listen(std::string(kNewUrlEvent), [weak = std::weak_ptr<shell::AppHandle>(app)](std::string payload) {
    if (auto app = weak.lock()) handle_deep_link_urls(*app, payload);
  });
  inbox->attach(app);
}

void DeepLinks::stop() {
  if (listener) listener->close();
  inbox->close();
}

std::unique_ptr<DeepLinks> listen_for_links(std::vector<std::string> startup_links, Claim claim,
                                            const Timings& timings) {
  auto links = std::make_unique<DeepLinks>();
  links->inbox = std::make_shared<LinkInbox>();
  for (auto& link : startup_links) links->inbox->push(std::move(link));

  if (!claim.socket) {
    if (!claim.failure.empty()) log::get("ferows_desktop")->warn("deep-link setup failed: {}", claim.failure);
    return links;
  }
  links->loop = std::make_shared<rt::LoopPool>(1);
  links->listener = Listener::start(
      links->loop->next(), std::move(claim.socket),
      [inbox = std::weak_ptr<LinkInbox>(links->inbox)](std::vector<std::string> received) {
        auto target = inbox.lock();
        // With the inbox gone the message is refused and the sender keeps its links.
        if (!target) return false;
        std::vector<std::string> links;
        for (auto& link : received) {
          // Forwarded links arrive checked but as their sender wrote them.
          if (auto normal = normalise_link(link)) links.push_back(std::move(*normal));
        }
        return target->take(std::move(links));
      },
      timings);
  return links;
}

std::unique_ptr<DeepLinks> setup_deep_link(const std::shared_ptr<shell::AppHandle>& app,
                                           std::vector<std::string> startup_links, Claim claim,
                                           const Timings& timings) {
  auto links = listen_for_links(std::move(startup_links), std::move(claim), timings);
  links->attach(app);
  return links;
}

}  // namespace ferrows::deep_link
