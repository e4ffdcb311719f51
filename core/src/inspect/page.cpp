/*
 * Builds the Inspector page and its static-file answers from the embedded asset table. render_page
 * cuts the page at the bootstrap placeholder once, then on each request turns a PageBootstrap into
 * escaped JSON through bootstrap_script_text and text_replace, and joins it between the pieces.
 * static_handler looks a file up under "static/" and picks its type by suffix. Both answer with
 * PageReply values, and plain builds their text replies.
 */
#include "inspect/page.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/assets.hpp"
#include "text/headers.hpp"
#include "text/utf8.hpp"

namespace ferrows::inspect {
namespace {

PageReply plain(unsigned status, std::string text) {
  return PageReply{status, std::string(text::kPlainTextUtf8), std::move(text)};
}

}  // namespace

nlohmann::json ferrow_json(const state::EstablishedFerrow& ferrow) {
  return {{"LocalAddr", ferrow.local_addr}, {"Protocol", ferrow.protocol}, {"PublicUrl", ferrow.url}};
}

nlohmann::json PageBootstrap::to_json() const {
  nlohmann::json txn_list = nlohmann::json::array();
  for (const auto& txn : txns) txn_list.push_back(txn.to_json());
  nlohmann::json ferrow_list = nlohmann::json::array();
  for (const auto& f : ferrows) ferrow_list.push_back(ferrow_json(f));
  return {{"Txns", std::move(txn_list)}, {"UiState", {{"Ferrows", std::move(ferrow_list)}}}};
}

PageReply non_local_host() { return plain(403, "non-local Host"); }

std::string bootstrap_script_text(const PageBootstrap& bootstrap) {
  std::string json;
  try {
    json = bootstrap.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    json = "{}";
  }
  // Outside strings compact JSON has none of the three characters, so each
  // escape lands inside a string, where a JSON reader turns it back.
  std::string out = text_replace(json, "<", "\\u003c");
  out = text_replace(out, ">", "\\u003e");
  return text_replace(out, "&", "\\u0026");
}

std::string text_replace(std::string_view text, std::string_view from, std::string_view to) {
  // Without this guard an empty `from` would match at every position, pos would never advance, and
  // the loop would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Each search starts after the previous hit, so matches never overlap: replacing "aa" in "aaa"
  // gives one hit at 0, then pos is 2 and the final "a" is copied as it is.
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

PageReply render_page(const PageBootstrap& bootstrap) {
  // The embedded page never changes, so it is repaired and cut at the
  // placeholder once; each request only joins the pieces around the script.
  static const std::optional<std::vector<std::string>> pieces = []() -> std::optional<std::vector<std::string>> {
    const auto page = assets::Assets::get("page.html");
    // The lambda runs only once, so a missing page is remembered and every later request also gets
    // the 404.
    if (!page) return std::nullopt;
    const std::string text = text::utf8_lossy(page->contents);
    std::vector<std::string> cut;
    std::size_t pos = 0;
    // With the placeholder found k times the page is cut into k+1 pieces; with none it stays one
    // piece and no script is inserted.
    for (std::size_t hit; (hit = text.find(kBootstrapPlaceholder, pos)) != std::string::npos;
         pos = hit + kBootstrapPlaceholder.size()) {
      cut.emplace_back(text, pos, hit - pos);
    }
    cut.emplace_back(text, pos);
    return cut;
  }();
  if (!pieces) return plain(404, "page.html not found");

  const std::string script = bootstrap_script_text(bootstrap);
  std::string body = pieces->front();
  // The script goes between each pair of neighbouring pieces: "A{% . %}B" gives ["A", "B"], and
  // the body becomes "A" + script + "B".
  for (auto it = pieces->begin() + 1; it != pieces->end(); ++it) body.append(script).append(*it);
  return PageReply{200, std::string(kPageType), std::move(body)};
}

std::string_view static_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes{{
      {".js", "application/javascript"},
      {".css", "text/css"},
      {".html", "text/html"},
      {".png", "image/png"},
      {".json", "application/json"},
  }};
  for (const auto& [suffix, type] : kTypes) {
    if (path.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

PageReply static_handler(bool host_local, std::string_view path) {
  if (!host_local) return non_local_host();
  // `path` is appended as received, so "app.js" names the entry "static/app.js".
  const auto file = assets::Assets::get(std::string("static/").append(path));
  if (!file) return plain(404, "not found");
  return PageReply{200, std::string(static_content_type(path)), std::string(file->contents)};
}

}  // namespace ferrows::inspect
