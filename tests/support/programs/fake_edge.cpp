// fake_edge: the test edge server as a program, so the client can be tried
// by hand on one machine.
//
//   fake_edge [--port N] [--token TOKEN] [--ferrow PUBLIC_PORT]... [--ca-out FILE]
//
// It listens on 127.0.0.1:N (any free port when N is 0 or absent), accepts
// Auth carrying TOKEN (any token when none is given), and answers the n-th
// ReqFerrow of each control connection with the n-th PUBLIC_PORT: a public
// listener on 127.0.0.1 whose URL it prints ("tcp://..." for TCP ferrows,
// "http://..." otherwise). A listener, once open, stays open and serves
// whichever client is connected, so a client that reconnects or starts again
// gets the same ports back. Each connection to a public port is announced
// with ReqProxy and carried over the client's data connection. The test CA
// that the client must trust is written to FILE (default: fake_edge_ca.pem in
// the system's temporary folder).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fake_edge.hpp"
#include "test_pki.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace ferrows::test;

namespace {

struct Options {
  unsigned short port = 0;
  std::string token;
  std::vector<unsigned short> public_ports;
  std::filesystem::path ca_out = std::filesystem::temp_directory_path() / "fake_edge_ca.pem";
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "fake_edge: " << why << "\n"
            << "usage: fake_edge [--port N] [--token TOKEN] [--ferrow PUBLIC_PORT]... [--ca-out FILE]\n";
  std::exit(2);
}

unsigned short parse_port(const std::string& text) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 65535) usage("not a port: " + text);
  return static_cast<unsigned short>(v);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--port") {
      o.port = parse_port(value());
    } else if (a == "--token") {
      o.token = value();
    } else if (a == "--ferrow") {
      o.public_ports.push_back(parse_port(value()));
    } else if (a == "--ca-out") {
      o.ca_out = value();
    } else {
      usage("unknown argument " + a);
    }
  }
  return o;
}

// Carries one public connection over one data connection until both ends are done.
asio::awaitable<void> carry(tcp::socket pub, std::shared_ptr<EdgeConn> data, std::string url) {
  boost::system::error_code ec;
  const auto peer = pub.remote_endpoint(ec);
  // StartProxy and whatever the public client already sent leave in one write.
  std::string first = edge_frame(edge::start_proxy(url, peer.address().to_string() + ":" + std::to_string(peer.port())));
  if (std::size_t ready = pub.available(ec); ready > 0) {
    std::string bytes(ready, '\0');
    bytes.resize(pub.read_some(asio::buffer(bytes), ec));
    first += bytes;
  }
  data->send_raw(std::move(first));

  auto pub_ptr = std::make_shared<tcp::socket>(std::move(pub));
  asio::co_spawn(
      pub_ptr->get_executor(),
      [pub_ptr, data]() -> asio::awaitable<void> {
        char buf[16384];
        for (;;) {
          auto [ec, n] = co_await pub_ptr->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          data->send_raw(std::string(buf, n));
        }
      },
      asio::detached);
  for (;;) {
    std::string chunk = co_await data->read_some();
    if (chunk.empty()) break;
    auto [wec, n] = co_await asio::async_write(*pub_ptr, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  pub_ptr->shutdown(tcp::socket::shutdown_send, ec);
  data->release();
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse(argc, argv);
  asio::io_context io;
  const TestPki& pki = TestPki::shared();
  {
    std::ofstream ca(opts.ca_out, std::ios::trunc);
    ca << pki.ca_pem;
    if (!ca) usage("cannot write " + opts.ca_out.string());
  }

  FakeEdge* edge_ptr = nullptr;
  int client_counter = 0;

  // The URL each open public port answers with now (a later ferrow on the
  // same port may be of another kind).
  std::map<unsigned short, std::string> urls;
  auto open_public = [&](unsigned short port) {
    auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::co_spawn(
        io,
        [acceptor, port, &urls, &edge_ptr]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto control = edge_ptr->current_control();
            if (!control) continue;  // no client connected: refuse by closing
            control->send(edge::req_proxy());
            auto data = co_await edge_ptr->next_data_conn();
            asio::co_spawn(acceptor->get_executor(), carry(std::move(sock), data, urls[port]), asio::detached);
          }
        },
        asio::detached);
  };

  ControlScript script = [&](std::shared_ptr<EdgeConn> c, int) -> asio::awaitable<void> {
    const json& auth = c->first()["Payload"];
    const std::string token = auth.value("AuthToken", "");
    if (!opts.token.empty() && token != opts.token) {
      std::cout << "refused a client with a wrong token" << std::endl;
      c->send(edge::auth_resp("", "Invalid authentication token"));
      co_return;
    }
    std::string id = auth.value("ClientId", "");
    if (id.empty()) id = "fake-client-" + std::to_string(++client_counter);
    c->send(edge::auth_resp(id));
    std::cout << "client authenticated as " << id << std::endl;
    std::size_t ferrows_asked = 0;  // by this connection
    for (;;) {
      auto m = co_await c->read();
      if (!m) break;
      const std::string type = (*m)["Type"];
      const json& p = (*m)["Payload"];
      if (type == "Ping") {
        c->send(edge::pong(p.value("TimestampNs", 0LL)));
      } else if (type == "ReqFerrow") {
        const std::string proto = p.value("Protocol", "");
        const std::string kind = proto.find("tcp") != std::string::npos ? "tcp" : proto.substr(0, proto.find('+'));
        if (ferrows_asked >= opts.public_ports.size()) {
          c->send(edge::new_ferrow(p.value("ReqId", ""), "", "", "no public port left on this fake edge"));
          continue;
        }
        const unsigned short port = opts.public_ports[ferrows_asked++];
        const std::string url = (kind == "tcp" ? "tcp://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
        if (!urls.contains(port)) {
          try {
            open_public(port);
          } catch (const std::exception& e) {
            c->send(edge::new_ferrow(p.value("ReqId", ""), "", "", std::string("cannot listen: ") + e.what()));
            continue;
          }
        }
        urls[port] = url;
        std::cout << "ferrow " << p.value("Subdomain", "") << " (" << proto << ") at " << url << std::endl;
        c->send(edge::new_ferrow(p.value("ReqId", ""), url, kind.empty() ? "http" : kind));
      } else {
        std::cout << "control message: " << m->dump() << std::endl;
      }
    }
    std::cout << "client " << id << " disconnected" << std::endl;
  };

  FakeEdge edge(io.get_executor(), script, pki.server, opts.port);
  edge_ptr = &edge;
  std::cout << "fake edge listening on " << edge.address() << "\n"
            << "trust this CA: " << opts.ca_out.string() << std::endl;

  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) { io.stop(); });
  io.run();
}
