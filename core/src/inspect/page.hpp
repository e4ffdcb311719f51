#pragma once
// The Inspector page and its static files, as pure functions the HTTP layer
// binds to GET "/http/in" and GET "/static/*path".
//
// The server's page handler runs the Host guard (answering non_local_host()
// when it fails), then reads the open ferrows and the recent transactions from
// the run's state into a PageBootstrap, and answers render_page() of it. The
// static handler needs nothing from the run and is static_handler() whole.
// Neither looks at the Origin header.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "state/model.hpp"
#include "state/state.hpp"

namespace ferrows::inspect {

// One open ferrow as the page and the API write it:
// {"LocalAddr", "Protocol", "PublicUrl"}.
nlohmann::json ferrow_json(const state::EstablishedFerrow& ferrow);

// The state spliced into the page on each request.
struct PageBootstrap {
  std::vector<state::HttpTxn> txns;  // the recent transactions, oldest first, at most 50
  std::vector<state::EstablishedFerrow> ferrows;  // in the order of the open-ferrow map

  // {"Txns": [HttpTxn::to_json()...], "UiState": {"Ferrows": [ferrow_json()...]}}
  nlohmann::json to_json() const;
};

// What a handler answers; the HTTP layer adds the common headers.
struct PageReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

inline constexpr std::string_view kPageType = "text/html; charset=utf-8";
// The page holds this once, as the whole content of its bootstrap script element.
inline constexpr std::string_view kBootstrapPlaceholder = "{% . %}";

// 403 "non-local Host", the answer of both routes to a request whose Host
// header does not name a local host.
PageReply non_local_host();

// The bootstrap as compact JSON ("{}" if it cannot be written) with every "<",
// ">" and "&" written as \u003c, \u003e and \u0026, so the text can never end
// the script element that holds it. Texts from traffic that are not UTF-8 are
// written with U+FFFD in place of the bad bytes.
std::string bootstrap_script_text(const PageBootstrap& bootstrap);

// `text` with every occurrence of `from` replaced by `to`, in one left-to-right
// pass: text that `to` brings in is never searched again.
std::string text_replace(std::string_view text, std::string_view from, std::string_view to);

// The page with the bootstrap spliced in: 200 "text/html; charset=utf-8", or
// 404 "page.html not found" when the table lacks the page.
PageReply render_page(const PageBootstrap& bootstrap);

// Content type by suffix of the captured path: ".js", ".css", ".html", ".png",
// ".json" (tested in that order, case-sensitively), else application/octet-stream.
std::string_view static_content_type(std::string_view path);

// GET "/static/*path": 403 "non-local Host" unless `host_local`; then the entry
// "static/" + path with its content type, or 404 "not found".
PageReply static_handler(bool host_local, std::string_view path);

}  // namespace ferrows::inspect
