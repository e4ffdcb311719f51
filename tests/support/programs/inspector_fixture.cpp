// inspector_fixture: the real Inspector over a run state driven by hand, for
// the browser tests and for trying the page by hand.
//
//   inspector_fixture [ADDRESS]      ADDRESS defaults to 127.0.0.1:0
//
// The first line on standard output is the bound address ("127.0.0.1:40123").
// Each line on standard input is one JSON command; each is answered by one
// line, {"ok":true} or {"ok":false,"error":"..."}. End of input stops the
// server, closes the connections still open (open pages see their feed
// close) and ends the program.
//
//   {"op":"txn","txn":{...}}           add a transaction, or update the one with
//                                      the same "id" (keys as the page reads them)
//   {"op":"ferrows","ferrows":[{"PublicUrl":..,"LocalAddr":..,"Protocol":..}]}
//   {"op":"status","status":"connecting"|"reconnecting"|"online"}
//   {"op":"counters","connections":N,"bytes_in":N,"bytes_out":N}
//   {"op":"stop_alert","alert":{"url":..,"reason_code":..,"display":..,"at_ms":N}}  (null clears)
//   {"op":"features","features":["close_ferrow"]}
//   {"op":"control","connected":true|false}  attach or drop a command channel
//   {"op":"inspector_state","state":"starting"|"serving"|"failed"|"disabled","detail":".."}
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "conn/happy/happy.hpp"
#include "inspect/guards.hpp"
#include "inspect/server.hpp"
#include "state/state.hpp"

namespace {

using ferrows::state::ClientState;
using nlohmann::json;

std::string text(const json& j, const char* key, const char* alt = nullptr) {
  if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  if (alt && j.contains(alt) && j[alt].is_string()) return j[alt].get<std::string>();
  return {};
}

ferrows::text::HeaderList headers(const json& j) {
  ferrows::text::HeaderList out;
  if (!j.is_array()) return out;
  for (const auto& h : j) out.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  return out;
}

ferrows::state::HttpTxn read_txn(const json& j) {
  ferrows::state::HttpTxn t;
  t.id = text(j, "id");
  if (t.id.empty()) t.id = ferrows::state::random_hex_id();
  t.method = text(j, "method");
  t.path = text(j, "path");
  t.host = text(j, "host");
  t.status = j.value("status", 0);
  t.status_text = text(j, "status_text");
  t.duration_ms = j.value("duration_ms", 0.0);
  t.req_headers = headers(j.value("req_headers", json::array()));
  t.resp_headers = headers(j.value("resp_headers", json::array()));
  t.req_size = j.value("req_size", std::uint64_t{0});
  t.resp_size = j.value("resp_size", std::uint64_t{0});
  t.sizes_final = j.value("sizes_final", false);
  t.start = j.value("start", ferrows::state::now_ms());
  t.ferrow_url = text(j, "ferrow_url");
  t.client_addr = text(j, "client_addr");
  return t;
}

void apply(ClientState& state, std::shared_ptr<ferrows::state::CommandChannel>& control, const json& cmd) {
  const std::string op = cmd.at("op").get<std::string>();
  if (op == "txn") {
    auto txn = read_txn(cmd.at("txn"));
    if (!state.replace_recent(txn)) state.push_recent(txn);
    state.txn_broadcast().send(std::move(txn));
  } else if (op == "ferrows") {
    state.clear_ferrows();
    for (const auto& f : cmd.at("ferrows")) {
      const std::string url = text(f, "PublicUrl", "url");
      state.insert_ferrow(url, {url, text(f, "LocalAddr", "local_addr"), text(f, "Protocol", "protocol")});
    }
    state.notify_changed();
  } else if (op == "status") {
    const std::string s = cmd.at("status").get<std::string>();
    using S = ferrows::state::ConnStatus;
    if (s == "connecting") state.set_status(S::Connecting);
    else if (s == "reconnecting") state.set_status(S::Reconnecting);
    else if (s == "online") state.set_status(S::Online);
    else throw std::runtime_error("unknown status " + s);
  } else if (op == "counters") {
    if (cmd.contains("connections")) state.connections = cmd["connections"].get<std::uint64_t>();
    if (cmd.contains("bytes_in")) state.bytes_in = cmd["bytes_in"].get<std::uint64_t>();
    if (cmd.contains("bytes_out")) state.bytes_out = cmd["bytes_out"].get<std::uint64_t>();
    state.notify_changed();
  } else if (op == "stop_alert") {
    const json& a = cmd.at("alert");
    if (a.is_null()) {
      state.set_stop_alert(std::nullopt);
    } else {
      ferrows::state::StopAlert alert{text(a, "url"), text(a, "reason_code"), text(a, "display"), {}};
      if (a.contains("at_ms")) {
        alert.at = std::chrono::system_clock::time_point(std::chrono::milliseconds(a["at_ms"].get<std::int64_t>()));
      }
      state.set_stop_alert(std::move(alert));
    }
  } else if (op == "features") {
    state.set_features(cmd.at("features").get<std::vector<std::string>>());
  } else if (op == "control") {
    if (cmd.at("connected").get<bool>()) {
      control = std::make_shared<ferrows::state::CommandChannel>(16);
      state.set_control_sender(control);
    } else {
      state.set_control_sender(nullptr);
    }
  } else if (op == "inspector_state") {
    const std::string s = cmd.at("state").get<std::string>();
    const std::string detail = text(cmd, "detail");
    using I = ferrows::state::InspectorState;
    if (s == "starting") state.set_inspector_state(I::starting());
    else if (s == "serving") state.set_inspector_state(I::serving(detail));
    else if (s == "failed") state.set_inspector_state(I::failed(detail));
    else if (s == "disabled") state.set_inspector_state(I::disabled());
    else throw std::runtime_error("unknown inspector state " + s);
  } else {
    throw std::runtime_error("unknown op " + op);
  }
}

// Shuts down both directions of every socket this process still has open
// (its standard streams aside): the Inspector keeps no list of its
// connections, and a shut socket ends the reads waiting on it.
void shut_down_sockets() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), fd);
    struct stat st {};
    if (fd > 2 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  const auto hp = ferrows::inspect::split_host_port(address);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(hp.host), ec);
  if (ec || !hp.port) {
    std::cerr << "inspector_fixture: expected an address like 127.0.0.1:4040, got " << address << "\n";
    return 2;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto state = std::make_shared<ClientState>(address);
  auto listener = ferrows::inspect::bind_listener(
      io.get_executor(), {ip, static_cast<unsigned short>(std::stoi(std::string(*hp.port)))});
  if (!listener) {
    std::cerr << "inspector_fixture: " << listener.error().full_text() << "\n";
    return 1;
  }
  const auto local = listener->local_endpoint();
  auto server = ferrows::inspect::spawn_inspector(io.get_executor(), std::move(*listener), state);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  const std::string bound = ferrows::conn::candidate_text(local);
  state->set_inspector_state(ferrows::state::InspectorState::serving(bound));
  std::cout << bound << std::endl;

  std::shared_ptr<ferrows::state::CommandChannel> control;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json reply;
    try {
      apply(*state, control, json::parse(line));
      reply = {{"ok", true}};
    } catch (const std::exception& e) {
      reply = {{"ok", false}, {"error", e.what()}};
    }
    std::cout << reply.dump() << std::endl;
  }

  // End of input: stop accepting, then end the connections still open (a
  // page may still show) by shutting their sockets down, so every connection
  // and live feed sees its client leave and ends on its own and the runtime
  // runs out of work. Stopping the runtime instead would strand the feeds
  // parked in the run state's wait queues, each holding that state.
  server.abort();
  work.reset();
  shut_down_sockets();
  for (int i = 0; i < 1000 && !io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
