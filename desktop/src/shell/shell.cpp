/*
 * The toolkit-free parts of the shell interface: the once-only Resolver, the not-found text, the
 * default emit_with_receipt and the scheme check used by open_url.
 */
#include "shell/shell.hpp"

#include <atomic>

namespace ferrows::shell {

struct Resolver::Channel {
  std::atomic<bool> used{false};
  Sink sink;
};

Resolver::Resolver(Sink sink) : channel_(std::make_shared<Channel>()) { channel_->sink = std::move(sink); }

void Resolver::resolve(std::string json_text) const {
  // exchange(true) lets exactly one resolve or reject, from any copy on any thread, reach the
  // sink; a default-constructed Resolver has no channel and ignores both.
  if (channel_ && !channel_->used.exchange(true) && channel_->sink) channel_->sink(true, std::move(json_text));
}

void Resolver::reject(std::string text) const {
  if (channel_ && !channel_->used.exchange(true) && channel_->sink) channel_->sink(false, std::move(text));
}

bool Resolver::answered() const { return channel_ && channel_->used.load(); }

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

bool AppHandle::emit_with_receipt(std::string_view event, std::string payload_json, std::function<void()> delivered) {
  const bool sent = emit(event, std::move(payload_json));
  // The receipt runs right after emit returns, whether or not the event was sent.
  if (delivered) delivered();
  return sent;
}

bool openable_url(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://") || starts("mailto:") || starts("tel:");
}

}  // namespace ferrows::shell
