// Prints what the Inspector's page and static handlers answer, for the browser
// tests' stand-in server.
//
//   inspector_page_dump page            bootstrap JSON on stdin
//   inspector_page_dump static <path>   the captured path of GET /static/*path
//
// Output: the status on the first line, the content type on the second, then
// the body bytes.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "inspect/page.hpp"

namespace {

using ferrows::text::HeaderList;
using ferrows::state::HttpTxn;
using nlohmann::json;

// The test's bootstrap uses the same keys as the page reads; absent keys keep
// the record's defaults so a test can give only what it cares about.
HttpTxn txn_from(const json& j) {
  HttpTxn t;
  auto headers = [&](const char* key) {
    HeaderList out;
    for (const auto& pair : j.value(key, json::array())) out.emplace_back(pair.at(0), pair.at(1));
    return out;
  };
  t.id = j.value("id", "");
  t.method = j.value("method", "");
  t.path = j.value("path", "");
  t.host = j.value("host", "");
  t.status = j.value("status", 0);
  t.status_text = j.value("status_text", "");
  t.duration_ms = j.value("duration_ms", 0.0);
  t.req_headers = headers("req_headers");
  t.resp_headers = headers("resp_headers");
  t.req_size = j.value("req_size", 0ULL);
  t.resp_size = j.value("resp_size", 0ULL);
  t.sizes_final = j.value("sizes_final", false);
  t.start = j.value("start", 0LL);
  t.ferrow_url = j.value("ferrow_url", "");
  t.client_addr = j.value("client_addr", "");
  return t;
}

int emit(const ferrows::inspect::PageReply& reply) {
  std::cout << reply.status << '\n' << reply.content_type << '\n';
  std::cout.write(reply.body.data(), static_cast<std::streamsize>(reply.body.size()));
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "static" && argc == 3) return emit(ferrows::inspect::static_handler(true, argv[2]));
  if (mode != "page" || argc != 2) {
    std::cerr << "usage: inspector_page_dump page < bootstrap.json | inspector_page_dump static <path>\n";
    return 2;
  }
  try {
    const json in = json::parse(std::cin);
    ferrows::inspect::PageBootstrap bootstrap;
    for (const auto& t : in.value("Txns", json::array())) bootstrap.txns.push_back(txn_from(t));
    for (const auto& f : in.value("UiState", json::object()).value("Ferrows", json::array())) {
      bootstrap.ferrows.push_back({f.value("PublicUrl", ""), f.value("LocalAddr", ""), f.value("Protocol", "")});
    }
    return emit(ferrows::inspect::render_page(bootstrap));
  } catch (const std::exception& e) {
    std::cerr << "inspector_page_dump: " << e.what() << '\n';
    return 1;
  }
}
