#pragma once
// A fake of the service's REST API for tests and for trying the program by
// hand: an HTTP/1.1 server on a loopback port (plain or TLS with the test
// CA) that answers scripted routes, records every request as it arrived
// (method, raw target, headers, body), and can misbehave on purpose.
//
// Written by hand on Beast and Asio's ssl::stream; replies are literal bytes,
// so a reply can be wrong in exactly the way a test needs. The server runs on
// its own thread; every member may be called from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_pki.hpp"

namespace ferrows::test {

class FakeEvents;

struct FakeReply {
  enum class Fault {
    none,
    silent,      // read the request, never answer, keep the connection open
    stall_body,  // send the head and half the body, then nothing more
    short_body,  // declare the whole body's length, send half of it, close
  };
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  Fault fault = Fault::none;
  // More header lines after the usual ones, each ending in "\r\n".
  std::string extra_headers;

  static FakeReply json(unsigned status, std::string body) { return {status, std::move(body)}; }
  static FakeReply failing(Fault f, unsigned status = 200, std::string body = R"({"id":"x"})") {
    return {status, std::move(body), "application/json", f};
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;  // exactly as it came on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The token of "Authorization: Bearer {token}"; nullopt without the header.
  std::optional<std::string> bearer() const;
};

class FakeApi {
 public:
  enum class Scheme { http, https };
  // Listens on 127.0.0.1 with a port chosen by the system; https uses the
  // certificate of TestPki::shared() unless another is given.
  explicit FakeApi(Scheme scheme = Scheme::http, const TestCert* cert = nullptr);
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  std::string base_url() const;
  unsigned short port() const;

  // Answers requests whose method and target (path and query, exactly) match.
  // A later route for the same pair replaces the earlier one. Anything
  // unrouted gets 404 {"error":"no route"}.
  void route(std::string method, std::string target, FakeReply reply);

  // The account, team and domain endpoints with sample replies, for team
  // "t1", member "u1", invitation "i1", team token prefix "fk_1", subdomain
  // "blue", team domain "d1", personal token "pt1", personal subdomain "ps1"
  // and personal domain "pd1" (account_routes() lists them).
  void add_account_routes();

  // Hands every WebSocket upgrade request (any target) to `events` instead
  // of the routes; it is not recorded in requests().
  void events(std::shared_ptr<FakeEvents> events);

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far (a request that never came counts too).
  int connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct FakeRoute {
  std::string method;
  std::string target;
  FakeReply reply;
};
// The sample routes of FakeApi::add_account_routes().
std::vector<FakeRoute> account_routes();

}  // namespace ferrows::test
