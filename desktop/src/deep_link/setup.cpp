#include "deep_link/setup.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "deep_link/invite.hpp"
#include "deep_link/links.hpp"

namespace ferrows::deep_link {

void LinkInbox::push(std::string link) {
  auto log = log::get("ferows_desktop::deep_link");
  std::unique_lock lock(mutex_);
  if (link.size() > kMaxLinkBytes) {
    log->warn("deep-link dropped: {} ({} bytes, at most {})", log_form(link), link.size(), kMaxLinkBytes);
    return;
  }
  if (held_.size() == kMaxHeldLinks) {
    log->warn("deep-link dropped: {} ({} links already wait for the page)", log_form(link), kMaxHeldLinks);
    return;
  }
  held_.push_back(std::move(link));
  if (std::exchange(waiting_, true)) return;
  lock.unlock();
  auto app = app_.lock();
  if (!app) return;
  app->when_page_listens(std::string(kInviteEvent), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->release();
  });
}

void LinkInbox::release() {
  std::vector<std::string> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(held_);
    waiting_ = false;
  }
  auto app = app_.lock();
  if (app && !links.empty()) app->emit_native(kNewUrlEvent, nlohmann::json(links).dump());
}

std::unique_ptr<DeepLinks> setup_deep_link(const std::shared_ptr<shell::AppHandle>& app,
                                           std::vector<std::string> startup_links, Claim claim,
                                           const Timings& timings) {
  auto links = std::make_unique<DeepLinks>();
  links->inbox = std::make_shared<LinkInbox>(app);
  app->listen(std::string(kNewUrlEvent), [weak = std::weak_ptr<shell::AppHandle>(app)](std::string payload) {
    if (auto app = weak.lock()) handle_deep_link_urls(*app, payload);
  });
  for (auto& link : startup_links) links->inbox->push(std::move(link));

  if (!claim.socket) {
    if (!claim.failure.empty()) log::get("ferows_desktop")->warn("deep-link setup failed: {}", claim.failure);
    return links;
  }
  links->listener = Listener::start(
      app->executor(), std::move(claim.socket),
      [inbox = std::weak_ptr<LinkInbox>(links->inbox)](std::vector<std::string> received) {
        auto target = inbox.lock();
        if (!target) return;
        for (auto& link : received) {
          // Forwarded links arrive checked but as their sender wrote them.
          if (auto normal = normalise_link(link)) target->push(std::move(*normal));
        }
      },
      timings);
  return links;
}

}  // namespace ferrows::deep_link
