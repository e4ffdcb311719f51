#pragma once
// Invitation links: finding the invite token in a link, and the native
// listener that turns each "deep-link://new-url" event (a JSON array of link
// texts) into "deep-link-invite" events for the page (the token as a JSON
// string), which then asks the user and accepts the invitation.
//
// The links understood, tried in this order (a "ferows://" link counts as the
// same link under "ferrows://"):
//  - path forms "ferrows://invite/TOKEN", "ferrows://accept/TOKEN" and the
//    invite pages "https://" or "http://" on the web hosts, ".../invite/TOKEN";
//    whatever follows the token from its first "/", "?" or "#" is dropped;
//  - query forms: the same six addresses without their final "/", then "?"
//    and pairs joined by "&" (a fragment, from the first "#", is cut off
//    first); the first "token=" pair with a value gives the token exactly as
//    written (not decoded).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace ferrows::deep_link {

// The service's web hosts whose invite pages the program accepts.
inline constexpr std::string_view kWebHost = "ferrows.io";
inline constexpr std::string_view kAltWebHost = "www.ferrows.io";

// The native event that carries incoming links, and the page's event.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kInviteEvent = "deep-link-invite";

// The invite token of one link, or nothing when the link has no invite shape.
std::optional<std::string> find_invite_token(std::string_view url);

// The listener: reads `payload_json` as an array of absolute URLs (anything
// else is ignored whole, without a log line) and sends "deep-link-invite"
// through `app` for each link with an invite token, in array order. Logs
// (target ferows_desktop::deep_link) only each link's scheme and host at info,
// and at debug either that it has no invite shape or the token's first 8
// characters. Keeps no state and takes no lock; any thread.
void handle_deep_link_urls(shell::AppHandle& app, std::string_view payload_json);

}  // namespace ferrows::deep_link
