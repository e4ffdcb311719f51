// The fake REST API as a program, for running the desktop program against it
// by hand:
//   fake_api [--https CA_OUT.pem] ROUTES.json
// ROUTES.json is an array of {"method", "target", "status", "body"} where body
// is any JSON value (sent compactly) or a string (sent as it is). Prints the
// base URL, then one line per request received. With --https the test CA is
// written to CA_OUT.pem.
// WebSocket upgrades on any path open a live event stream ("WS {target}" is
// printed); each line typed on standard input is sent to every open stream as
// a text message.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_api.hpp"
#include "fake_events.hpp"

int main(int argc, char** argv) {
  using ferrows::test::FakeApi;
  std::string routes_path;
  std::string ca_out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--https" && i + 1 < argc) {
      ca_out = argv[++i];
    } else {
      routes_path = a;
    }
  }
  if (routes_path.empty()) {
    std::cerr << "usage: fake_api [--https CA_OUT.pem] ROUTES.json\n";
    return 2;
  }
  std::ifstream in(routes_path);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json routes = nlohmann::json::parse(text.str(), nullptr, false);
  if (!routes.is_array()) {
    std::cerr << "fake_api: " << routes_path << " is not a JSON array of routes\n";
    return 2;
  }
  if (!ca_out.empty()) std::ofstream(ca_out) << ferrows::test::TestPki::shared().ca_pem;
  FakeApi api(ca_out.empty() ? FakeApi::Scheme::http : FakeApi::Scheme::https);
  for (const auto& r : routes) {
    const auto& body = r.value("body", nlohmann::json(""));
    api.route(r.value("method", "GET"), r.value("target", "/"),
              ferrows::test::FakeReply::json(r.value("status", 200u), body.is_string() ? body.get<std::string>() : body.dump()));
  }
  auto events = std::make_shared<ferrows::test::FakeEvents>();
  api.events(events);
  std::thread([events] {
    for (std::string line; std::getline(std::cin, line);) events->push_text(line);
  }).detach();
  std::cout << api.base_url() << std::endl;
  std::size_t shown = 0;
  std::size_t shown_ws = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto seen = api.requests();
    for (; shown < seen.size(); ++shown) std::cout << seen[shown].method << ' ' << seen[shown].target << std::endl;
    auto upgrades = events->handshakes();
    for (; shown_ws < upgrades.size(); ++shown_ws) std::cout << "WS " << upgrades[shown_ws].target << std::endl;
  }
}
