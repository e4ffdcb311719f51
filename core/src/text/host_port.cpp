/*
 * Splits an optional port off a bracketed IPv6 literal or a plain host, returning views into the
 * input.
 */
#include "text/host_port.hpp"

namespace ferrows::text {

HostPort split_host_port(std::string_view text) noexcept {
  if (text.starts_with('[')) {
    const auto close = text.find(']', 1);
    if (close == std::string_view::npos) return {text, std::nullopt};
    HostPort out{text.substr(1, close - 1), std::nullopt};
    if (close + 1 < text.size() && text[close + 1] == ':') out.port = text.substr(close + 2);
    return out;
  }
  const auto colon = text.rfind(':');
  // An unbracketed "::1" splits into host ":" and port "1"; ":80" has its colon at 0 and stays
  // whole.
  if (colon != std::string_view::npos && colon > 0) return {text.substr(0, colon), text.substr(colon + 1)};
  return {text, std::nullopt};
}

}  // namespace ferrows::text
