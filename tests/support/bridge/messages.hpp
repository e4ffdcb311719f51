#pragma once
// The loopback bridge's wire format, without any I/O: reading the page's
// messages, writing answers and events, and the page-side script that carries
// the page API over the WebSocket.
//
// Every message is one JSON object in one WebSocket text message:
//   page -> host  {"id":N,"cmd":NAME,"args":{...}}   a command call
//                 {"id":N,"listen":NAME}              the page listens to an event
//                 {"id":N,"unlisten":NAME}            one listener of it ends
//                 {"id":N,"open":URL}                 open-URL
//   host -> page  {"id":N,"result":VALUE}             the call's answer
//                 {"id":N,"error":TEXT}               the call's error text
//                 {"event":NAME,"payload":VALUE}      an event
// The id is echoed as the very text it came in (a number or a string). The
// text of `args` is handed to the dispatcher exactly as it stands in the
// message, so its strict reader judges duplicate keys and number forms as it
// does for the window; `args` absent counts as {}.
#include <expected>
#include <string>
#include <string_view>

namespace ferrows::test::bridge {

struct PageMessage {
  enum class Kind { invoke, listen, unlisten, open };
  Kind kind = Kind::invoke;
  std::string id_json;    // the id's own text
  std::string name;       // the command or event name, or the URL to open
  std::string args_json;  // invoke: the raw text of `args`
};

// A message that cannot be read: answered {"id":ID,"error":TEXT} with the id
// when one was read, else null.
struct MessageError {
  std::string id_json = "null";
  std::string text;
};

std::expected<PageMessage, MessageError> read_page_message(std::string_view text);

// `result_json` is the JSON text of the command's value, placed as it is.
std::string result_message(std::string_view id_json, std::string_view result_json);
std::string error_message(std::string_view id_json, std::string_view text);
// `payload_json` is the event's JSON text, placed as it is.
std::string event_message(std::string_view event, std::string_view payload_json);

// The script that defines window.ferrowsShell on the page served from
// `origin` (and nowhere else, frames included), talking to `ws_url`.
std::string page_script(std::string_view origin, std::string_view ws_url, std::string_view version);

// index.html with `<script src="{src}"></script>` placed first in its head,
// so the page API exists before any of the page's own scripts runs.
std::string with_page_script(std::string_view index_html, std::string_view src);

}  // namespace ferrows::test::bridge
