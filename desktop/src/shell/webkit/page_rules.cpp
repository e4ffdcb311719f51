/*
 * Toolkit-free helpers for the WebKit page: scheme and open-URL checks, the data folder, the JSON
 * reply format, the content filter, and a per-run secret that page_api_script bakes into the
 * injected API and carries_page_secret checks on each incoming message.
 */
#include "shell/webkit/page_rules.hpp"

#include <cstdlib>
#include <regex>

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace ferrows::shell::webkit {

bool is_own_uri(std::string_view uri, std::string_view scheme) {
  // A ':' must follow the scheme at once, so for the scheme "ferrows" the URI "ferrows-app:x"
  // fails at its eighth character.
  if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(uri[i]) != lower(scheme[i])) return false;
  }
  return true;
}

bool matches_open_rule(std::string_view url) {
  // ECMAScript's \w is ASCII-only, as the rule means.
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", std::regex::ECMAScript);
  // The same pattern as the manifest's kOpenUrlRule; ^ anchors the search, and .+ needs at least
  // one character after the first word character, so "tel:1" fails and "tel:12" passes.
  return std::regex_search(url.begin(), url.end(), rule);
}

std::string web_data_dir(const char* xdg_data_home, const char* home, const std::optional<std::string>& passwd_home,
                         const std::string& cwd) {
  // XDG_DATA_HOME counts only when absolute; otherwise HOME, then the password-database home, then
  // `cwd`, e.g. HOME=/home/u gives /home/u/.local/share/ferrows.
  if (xdg_data_home && xdg_data_home[0] == '/') return std::string(xdg_data_home) + "/ferrows";
  std::string base = cwd;
  if (home && home[0] != '\0')
    base = home;
  else if (passwd_home && !passwd_home->empty())
    base = *passwd_home;
  return base + "/.local/share/ferrows";
}

std::string invoke_reply(bool ok, std::string_view text) {
  // The value is spliced in as raw JSON text, so it must already be valid JSON: "3" gives
  // {"ok":true,"value":3} and an empty text gives null; errors go through nlohmann, which escapes
  // them.
  if (ok) return "{\"ok\":true,\"value\":" + std::string(text.empty() ? "null" : text) + "}";
  return nlohmann::json{{"ok", false}, {"error", text}}.dump();
}

std::string content_filter_rules(std::string_view scheme) {
  nlohmann::json rules = nlohmann::json::array();
  // The rules apply in order: everything is blocked, then URLs of the page's own scheme are
  // exempted, so only they load.
  rules.push_back({{"trigger", {{"url-filter", ".*"}}}, {"action", {{"type", "block"}}}});
  rules.push_back({{"trigger", {{"url-filter", "^" + std::string(scheme) + ":"}}},
                   {"action", {{"type", "ignore-previous-rules"}}}});
  return rules.dump();
}

std::string make_page_secret() {
  // sodium_init returns 1 when already initialised, so only a real failure aborts and repeated
  // calls are fine.
  if (sodium_init() < 0) std::abort();  // no random bytes to be had: nothing safe to do
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  // The 32 random bytes become 64 hex characters plus the terminator that sodium_bin2hex writes.
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return hex;
}

bool carries_page_secret(std::string_view message, std::string_view secret) {
  // Parsing without exceptions turns malformed text into a discarded value, which is no object and
  // so gives false; an empty secret never matches.
  const auto msg = nlohmann::json::parse(message, nullptr, false);
  if (!msg.is_object() || secret.empty()) return false;
  const auto it = msg.find("secret");
  if (it == msg.end() || !it->is_string()) return false;
  const auto& given = it->get_ref<const std::string&>();
  // The length check comes first because sodium_memcmp compares a fixed count, and its running
  // time does not depend on where the bytes differ.
  return given.size() == secret.size() && sodium_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Builds the script injected into the page; it installs only in the top window of the page's own
// scheme. post splices the secret in by dropping the leading "{" of the stringified message, e.g.
// {"kind":"open",...} becomes {"secret":"…","kind":"open",...}. A reply with ok resolves to its
// value, anything else rejects with its error. listen resolves to a function that posts 'unlisten'
// only while its entry is still in the set. The api object is frozen and both window properties
// are defined non-writable.
std::string page_api_script(std::string_view scheme, std::string_view version, std::string_view secret) {
  // JSON-encoding each value gives a quoted, escaped JavaScript string literal, so no value can
  // end its literal in the script source.
  const std::string q_secret = nlohmann::json(std::string(secret)).dump();
  // The ':' is added so the text compares directly with location.protocol, e.g. "ferrows-app"
  // becomes "ferrows-app:".
  const std::string q_scheme = nlohmann::json(std::string(scheme) + ":").dump();
  const std::string q_version = nlohmann::json(std::string(version)).dump();
  const std::string q_name = nlohmann::json(std::string(kPageApiName)).dump();
  const std::string q_handler = nlohmann::json(std::string(kMessageHandlerName)).dump();
  // Events arrive through __ferrowsShellDeliver(name, payloadText), called by
  // the native side with both values as string arguments: a payload is never
  // part of any script's source.
  return "(() => {\n"
         "  if (window !== window.top || location.protocol !== " + q_scheme + ") return;\n"
         "  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[" + q_handler + "];\n"
         "  if (!handler) return;\n"
         // Taken now, before any page script runs: the secret only ever meets
         // these and string concatenation, never an object the page could
         // have changed.
         "  const send = handler.postMessage.bind(handler);\n"
         "  const stringify = JSON.stringify;\n"
         "  const parse = JSON.parse;\n"
         "  const secret = " + q_secret + ";\n"
         "  const post = (msg) => send('{\"secret\":\"' + secret + '\",' + stringify(msg).substring(1)).then((text) => {\n"
         "    const reply = parse(text);\n"
         "    if (reply.ok) return reply.value;\n"
         "    throw reply.error;\n"
         "  }, (e) => { throw String(e && e.message !== undefined ? e.message : e); });\n"
         "  const listeners = new Map();\n"
         "  const deliver = (name, payloadText) => {\n"
         "    const set = listeners.get(name);\n"
         "    if (!set) return false;\n"
         "    const payload = parse(payloadText);\n"
         "    for (const fn of Array.from(set)) {\n"
         "      try { fn({ event: name, payload }); } catch (e) { console.error(e); }\n"
         "    }\n"
         "    return true;\n"
         "  };\n"
         "  const api = Object.freeze({\n"
         "    invoke(name, args) {\n"
         "      return post({ kind: 'invoke', name: String(name), args: stringify(args === undefined ? {} : args) });\n"
         "    },\n"
         "    listen(name, fn) {\n"
         "      name = String(name);\n"
         "      let set = listeners.get(name);\n"
         "      if (!set) { set = new Set(); listeners.set(name, set); }\n"
         "      const entry = (e) => fn(e);\n"
         "      set.add(entry);\n"
         "      return post({ kind: 'listen', name }).then(() => () => {\n"
         "        if (set.delete(entry)) post({ kind: 'unlisten', name }).catch(() => {});\n"
         "      });\n"
         "    },\n"
         "    open(url) { return post({ kind: 'open', url: String(url) }); },\n"
         "    appVersion() { return Promise.resolve(" + q_version + "); },\n"
         "  });\n"
         "  Object.defineProperty(window, " + q_name + ", { value: api, enumerable: true });\n"
         "  Object.defineProperty(window, '__ferrowsShellDeliver', { value: deliver });\n"
         "})();\n";
}

}  // namespace ferrows::shell::webkit
