#pragma once
// Decisions of the web view that need no toolkit, kept apart so they are
// tested without a display: which addresses stay in the window, which go to
// the system's handler, and the page API script.
#include <optional>
#include <string>
#include <string_view>

namespace ferrows::shell::webkit {

// The global object the page API is defined under.
inline constexpr std::string_view kPageApiName = "ferrowsShell";
// The script message handler the page API posts to.
inline constexpr std::string_view kMessageHandlerName = "ferrows";

// True when `uri` is on the asset scheme (`scheme` followed by ":", the scheme
// compared ASCII case-insensitively, as URL schemes are).
bool is_own_uri(std::string_view uri, std::string_view scheme);

// True when `url` matches the open rule ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
// (case-sensitive, \w being [A-Za-z0-9_]).
bool matches_open_rule(std::string_view url);

// Script message handlers are visible to every frame of the view, and the
// web view does not say which frame posted. So the page API script, injected
// into the top frame only, holds a secret made when the window is built (in
// its closure, never on any object the page can reach) and puts it in every
// message; a message without it did not come through the page API of the top
// frame and is refused. A frame calling its parent's page API is the top
// frame's caller: it could reach everything of that frame anyway.
//
// A fresh secret: 32 random bytes as 64 lowercase hex digits.
std::string make_page_secret();
// True when `message` (the JSON text a frame posted) carries `secret` under
// "secret"; compared in constant time.
bool carries_page_secret(std::string_view message, std::string_view secret);

// The document-start script that defines the page API on our own page; it
// adds `secret` to every message it posts.
std::string page_api_script(std::string_view scheme, std::string_view version, std::string_view secret);

// The content filter (WebKit content-blocker rules, JSON) that blocks every
// load not on `scheme`.
std::string content_filter_rules(std::string_view scheme);

// The reply of an invoke as the page API reads it: {"ok":true,"value":...}
// around a JSON value, or {"ok":false,"error":"..."}.
std::string invoke_reply(bool ok, std::string_view text);

// The persistent web-data folder (local storage and the like):
// $XDG_DATA_HOME/ferrows, or {home}/.local/share/ferrows when XDG_DATA_HOME
// is unset or not absolute, home being $HOME, else the home folder of the
// user's password entry, else `cwd` (the working directory, absolute): the
// order of the configuration file's folder.
std::string web_data_dir(const char* xdg_data_home, const char* home, const std::optional<std::string>& passwd_home,
                         const std::string& cwd);

}  // namespace ferrows::shell::webkit
