// The fake REST API as a program, for running the desktop program against it
// by hand:
//   fake_api [--https CA_OUT.pem] [--account] [ROUTES.json]
// ROUTES.json is an array of {"method", "target", "status", "body"} where body
// is any JSON value (sent compactly) or a string (sent as it is); --account
// adds the sample account, team and domain routes first. Prints the
// base URL, then one line per request received. With --https the test CA is
// written to CA_OUT.pem. Each line on standard input is one more route in the
// same form (replacing an earlier one for the same method and target);
// "ok" is printed once it is in place.
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_api.hpp"

int main(int argc, char** argv) {
  using ferrows::test::FakeApi;
  std::string routes_path;
  std::string ca_out;
  bool account = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--https" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (a == "--account") {
      account = true;
    } else {
      routes_path = a;
    }
  }
  if (routes_path.empty() && !account) {
    std::cerr << "usage: fake_api [--https CA_OUT.pem] [--account] [ROUTES.json]\n";
    return 2;
  }
  std::stringstream text;
  if (routes_path.empty()) {
    text << "[]";
  } else {
    std::ifstream in(routes_path);
    text << in.rdbuf();
  }
  nlohmann::json routes = nlohmann::json::parse(text.str(), nullptr, false);
  if (!routes.is_array()) {
    std::cerr << "fake_api: " << routes_path << " is not a JSON array of routes\n";
    return 2;
  }
  if (!ca_out.empty()) std::ofstream(ca_out) << ferrows::test::TestPki::shared().ca_pem;
  FakeApi api(ca_out.empty() ? FakeApi::Scheme::http : FakeApi::Scheme::https);
  if (account) api.add_account_routes();
  auto add_route = [&api](const nlohmann::json& r) {
    const auto& body = r.value("body", nlohmann::json(""));
    api.route(r.value("method", "GET"), r.value("target", "/"),
              ferrows::test::FakeReply::json(r.value("status", 200u), body.is_string() ? body.get<std::string>() : body.dump()));
  };
  for (const auto& r : routes) add_route(r);
  std::cout << api.base_url() << std::endl;
  std::mutex out;
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
      std::lock_guard lock(out);
      if (!r.is_object()) {
        std::cout << "not a route: " << line << std::endl;
        continue;
      }
      add_route(r);
      std::cout << "ok" << std::endl;
    }
  }).detach();
  std::size_t shown = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto seen = api.requests();
    std::lock_guard lock(out);
    for (; shown < seen.size(); ++shown) std::cout << seen[shown].method << ' ' << seen[shown].target << std::endl;
  }
}
