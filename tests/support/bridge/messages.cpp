/*
 * Reads and writes the page API's JSON messages. read_page_message checks one incoming envelope
 * and returns its id, kind, name and args as source text, or an error that still carries the id
 * when one can be found. result_message, error_message and event_message build the replies by
 * splicing JSON text. page_script builds the script the page runs, and with_page_script puts its
 * tag into index.html.
 */
#include "messages.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace ferrows::test::bridge {

namespace {

// Compact JSON string literal, with non-ASCII kept as is and invalid UTF-8 replaced instead of
// throwing.
std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MessageError refused(std::string id_json, std::string why) {
  return MessageError{std::move(id_json), "invalid bridge message: " + std::move(why)};
}

}  // namespace

std::expected<PageMessage, MessageError> read_page_message(std::string_view text) {
  json::Document doc(text);
  const json::Value root = doc.root();
  // Gives a value's exact text from the message, so an id such as 7 or "a" and the args pass on
  // byte for byte.
  auto source = [&](const json::Value& v) { return std::string(text.substr(v.text_begin(), v.text_end() - v.text_begin())); };
  if (doc.error()) {
    // The tree holds what was read before the error (a value nested too
    // deep, a cut-off text): a whole top-level `id` read by then still names
    // the call that failed.
    std::string id_json = "null";
    std::optional<json::Value> id;
    if (root.is_object()) {
      // If several "id" members were read, the last one wins.
      for (const json::Value member : root) {
        if (member.key() == "id") id = member;
      }
    }
    // Only an id the reader marks complete and of an allowed kind is echoed; otherwise the error
    // carries null.
    if (id && id->complete() &&
        (id->kind() == json::Kind::integer || id->kind() == json::Kind::unsigned_integer ||
         id->kind() == json::Kind::string)) {
      id_json = source(*id);
    }
    return std::unexpected(refused(std::move(id_json), doc.error()->full_text()));
  }
  // Without an object there is no id to echo, so null.
  if (!root.is_object()) return std::unexpected(refused("null", "expected an object"));

  // The envelope's own keys, each at most once: an ambiguous message is
  // refused rather than read one way or the other.
  static constexpr std::array<std::string_view, 6> kKeys{"id", "cmd", "args", "listen", "unlisten", "open"};
  // Indexed like kKeys: 0 id, 1 cmd, 2 args, 3 listen, 4 unlisten, 5 open. Keys outside the
  // envelope are ignored.
  std::array<std::optional<json::Value>, kKeys.size()> found;
  std::optional<std::string> duplicate;
  for (const json::Value member : root) {
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      if (member.key() != kKeys[k]) continue;
      // Names the first key seen twice; found keeps the last value.
      if (found[k] && !duplicate) duplicate = std::string(kKeys[k]);
      found[k] = member;
    }
  }

  PageMessage m;
  if (!found[0]) return std::unexpected(refused("null", "missing key `id`"));
  const json::Kind id_kind = found[0]->kind();
  // Floats, booleans, null, arrays and objects are refused as ids.
  if (id_kind != json::Kind::integer && id_kind != json::Kind::unsigned_integer && id_kind != json::Kind::string) {
    return std::unexpected(refused("null", "`id` must be an integer or a string"));
  }
  m.id_json = source(*found[0]);
  // Checked after the id is known, so {"id":3,"cmd":"a","cmd":"b"} is answered with id 3 and
  // "duplicate key `cmd`".
  if (duplicate) return std::unexpected(refused(m.id_json, "duplicate key `" + *duplicate + "`"));

  int kinds = 0;
  // args is not counted: exactly one of the four kind keys must be present.
  for (std::size_t k : {1u, 3u, 4u, 5u}) kinds += found[k] ? 1 : 0;
  if (kinds != 1) return std::unexpected(refused(m.id_json, "expected exactly one of `cmd`, `listen`, `unlisten`, `open`"));
  std::size_t which = found[1] ? 1 : found[3] ? 3 : found[4] ? 4 : 5;
  if (found[which]->kind() != json::Kind::string) {
    return std::unexpected(refused(m.id_json, "`" + std::string(kKeys[which]) + "` must be a string"));
  }
  m.name = std::string(found[which]->as_string());
  m.kind = which == 1 ? PageMessage::Kind::invoke
         : which == 3 ? PageMessage::Kind::listen
         : which == 4 ? PageMessage::Kind::unlisten
                      : PageMessage::Kind::open;
  // args with listen, unlisten or open is refused; a cmd without args gets "{}".
  if (found[2] && which != 1) return std::unexpected(refused(m.id_json, "`args` belongs to `cmd` only"));
  m.args_json = found[2] ? source(*found[2]) : std::string("{}");
  return m;
}

// The id and result are spliced in as given, without checks; an empty result becomes null.
std::string result_message(std::string_view id_json, std::string_view result_json) {
  std::string out = "{\"id\":";
  out += id_json;
  out += ",\"result\":";
  out += result_json.empty() ? std::string_view("null") : result_json;
  out += '}';
  return out;
}

std::string error_message(std::string_view id_json, std::string_view text) {
  return "{\"id\":" + std::string(id_json) + ",\"error\":" + quoted(text) + "}";
}

// An empty payload becomes null, as with results.
std::string event_message(std::string_view event, std::string_view payload_json) {
  return "{\"event\":" + quoted(event) + ",\"payload\":" +
         std::string(payload_json.empty() ? std::string_view("null") : payload_json) + "}";
}

std::string page_script(std::string_view origin, std::string_view ws_url, std::string_view version) {
  // The same contract as the window's page API: invoke rejects with the error
  // text itself, listen resolves to the function that ends the subscription
  // and handlers get {event, payload}, open rejects with the refusal's text.
  return "(() => {\n"
         "  if (window !== window.top || location.origin !== " + quoted(origin) + ") return;\n"
         "  const CLOSED = 'the bridge connection closed';\n"
         "  const pending = new Map();\n"
         "  const listeners = new Map();\n"
         "  const queue = [];\n"
         "  let nextId = 1;\n"
         "  let closed = false;\n"
         "  const socket = new WebSocket(" + quoted(ws_url) + ");\n"
         "  socket.onopen = () => { for (const text of queue.splice(0)) socket.send(text); };\n"
         "  socket.onclose = () => {\n"
         "    closed = true;\n"
         "    for (const p of pending.values()) p.reject(CLOSED);\n"
         "    pending.clear();\n"
         "  };\n"
         "  socket.onmessage = (m) => {\n"
         "    let msg;\n"
         "    try { msg = JSON.parse(m.data); } catch (e) { console.error(e); return; }\n"
         "    if ('event' in msg) {\n"
         "      const set = listeners.get(msg.event);\n"
         "      if (!set) return;\n"
         "      for (const fn of Array.from(set)) {\n"
         "        try { fn({ event: msg.event, payload: msg.payload }); } catch (e) { console.error(e); }\n"
         "      }\n"
         "      return;\n"
         "    }\n"
         "    const p = pending.get(msg.id);\n"
         "    if (!p) return;\n"
         "    pending.delete(msg.id);\n"
         "    if ('error' in msg) p.reject(msg.error); else p.resolve(msg.result);\n"
         "  };\n"
         "  const send = (msg) => new Promise((resolve, reject) => {\n"
         "    if (closed) { reject(CLOSED); return; }\n"
         "    const id = nextId++;\n"
         "    pending.set(id, { resolve, reject });\n"
         "    const text = JSON.stringify({ id, ...msg });\n"
         "    if (socket.readyState === WebSocket.OPEN) socket.send(text); else queue.push(text);\n"
         "  });\n"
         "  const api = Object.freeze({\n"
         "    invoke(name, args) {\n"
         "      return send({ cmd: String(name), args: args === undefined ? {} : args });\n"
         "    },\n"
         "    listen(name, fn) {\n"
         "      name = String(name);\n"
         "      let set = listeners.get(name);\n"
         "      if (!set) { set = new Set(); listeners.set(name, set); }\n"
         "      const entry = (e) => fn(e);\n"
         "      set.add(entry);\n"
         "      return send({ listen: name }).then(() => () => {\n"
         "        if (set.delete(entry)) send({ unlisten: name }).catch(() => {});\n"
         "      });\n"
         "    },\n"
         "    open(url) { return send({ open: String(url) }); },\n"
         "    appVersion() { return Promise.resolve(" + quoted(version) + "); },\n"
         "  });\n"
         "  Object.defineProperty(window, 'ferrowsShell', { value: api, enumerable: true });\n"
         "})();\n";
}

// Inserts the tag just after the first "<head>", whose 6 characters are skipped. The match is
// exact and lowercase, so "<head lang=..>" is not found. With no match, the tag goes before the
// whole document.
std::string with_page_script(std::string_view index_html, std::string_view src) {
  const std::string tag = "\n<script src=\"" + std::string(src) + "\"></script>";
  std::string html(index_html);
  const auto head = html.find("<head>");
  if (head == std::string::npos) return tag + html;
  html.insert(head + 6, tag);
  return html;
}

}  // namespace ferrows::test::bridge
