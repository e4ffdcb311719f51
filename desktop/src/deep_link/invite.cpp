#include "deep_link/invite.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "deep_link/links.hpp"
#include "text/unicode.hpp"

namespace ferrows::deep_link {

namespace {

// The path forms in the order they are tried; the query bases are the same
// texts without their final "/".
const std::array<std::string, 6>& path_shapes() {
  // Built once on first use; both helpers walk it in this same order.
  static const std::array<std::string, 6> shapes{
      "ferrows://invite/",
      "ferrows://accept/",
      "https://" + std::string(kWebHost) + "/invite/",
      "http://" + std::string(kWebHost) + "/invite/",
      "https://" + std::string(kAltWebHost) + "/invite/",
      "http://" + std::string(kAltWebHost) + "/invite/",
  };
  return shapes;
}

std::optional<std::string> token_from_path(std::string_view text) {
  for (const auto& shape : path_shapes()) {
    if (!text.starts_with(shape)) continue;
    std::string_view rest = text.substr(shape.size());
    rest = rest.substr(0, rest.find_first_of("?#/"));
    rest = text::trim_white_space(rest);
    if (!rest.empty()) return std::string(rest);
    return std::nullopt;  // only the first matching shape counts
  }
  return std::nullopt;
}

std::optional<std::string> token_from_query(std::string_view text) {
  // A fragment is no part of the query: "token=q7#frag" gives "q7".
  text = text.substr(0, text.find('#'));
  const auto q = text.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  const std::string_view base = text.substr(0, q);
  bool known = false;
  for (const auto& shape : path_shapes()) known = known || base == std::string_view(shape).substr(0, shape.size() - 1);
  if (!known) return std::nullopt;
  std::string_view pairs = text.substr(q + 1);
  while (true) {
    const auto amp = pairs.find('&');
    const std::string_view pair = pairs.substr(0, amp);
    const auto eq = pair.find('=');
    // A pair with an empty value is passed over: "token=&token=ab" gives "ab".
    if (eq != std::string_view::npos && pair.substr(0, eq) == "token" && eq + 1 < pair.size())
      return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    pairs.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<std::string> find_invite_token(std::string_view url) {
  std::string text(text::trim_white_space(url));
  if (text.starts_with("ferows://")) text.replace(0, 9, "ferrows://");
  if (auto token = token_from_path(text)) return token;
  return token_from_query(text);
}

void handle_deep_link_urls(shell::AppHandle& app, std::string_view payload_json) {
  const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_array()) return;
  for (const auto& item : payload) {
    // One bad item ends the whole call before anything is logged or emitted.
    if (!item.is_string() || !is_absolute_url(item.get_ref<const std::string&>())) return;
  }
  auto log = log::get("ferows_desktop::deep_link");
  for (const auto& item : payload) {
    const auto& url = item.get_ref<const std::string&>();
    log->info("deep-link received: {}", log_form(url));
    const auto token = find_invite_token(url);
    if (!token) {
      log->debug("deep-link: URL doesn't match any known invite shape");
      continue;
    }
    // substr caps the logged part at 8 bytes; a shorter token is logged whole.
    log->debug("deep-link: parsed invite token (prefix={}\u2026)", token->substr(0, 8));
    // The token goes out as a JSON string; a failed emit is logged and the remaining links are
    // still handled.
    if (!app.emit(kInviteEvent, nlohmann::json(*token).dump()))
      log->warn("deep-link: failed to emit event to frontend: {}", "the page could not receive it");
  }
}

}  // namespace ferrows::deep_link
