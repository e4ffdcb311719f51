#pragma once
// The local Inspector: a small HTTP/1.1 and WebSocket server that belongs to one
// engine run and shows its captured traffic. It has no authentication; it
// listens on loopback only, and its handlers check the Host header (against DNS
// rebinding) and, where a browser could be tricked into sending a request, the
// Origin header (guards.hpp).
//
// Routes (exact paths; ":id" is one segment, "*path" the rest of the path):
//   GET  /                       303 to /http/in, no guard
//   GET  /http/in                the page (Host)
//   GET  /api/requests           recent transactions (Host)
//   GET  /api/self               identity and status (Host, own Origin rule)
//   POST /api/ferrows/close      close one ferrow (Host, Origin)
//   GET  /api/requests/:id/body  captured bodies (Host, Origin)
//   GET  /_ws                    live feed (WebSocket; Host, Origin)
//   GET  /static/*path           embedded static files (Host)
// Any other path: 404, empty. A known path with another method: 405, empty,
// except HEAD on a GET route, which gets the GET answer without its body.
// Before any route: a request with two Host fields gets 400; one with a
// Transfer-Encoding other than the single coding "chunked" gets 501 (a coding
// we do not decode) or 400 (a malformed or repeated field), and its
// connection is closed.
// Every response, refusals included, carries Content-Security-Policy
// "frame-ancestors 'none'", X-Content-Type-Options "nosniff" and
// Referrer-Policy "no-referrer".
//
// Lifetime: each accepted connection (and the live feed it may become) runs as
// a task of its own holding the run's state. Aborting the server's task closes
// the listener only: open connections and feeds go on until their client
// leaves.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "inspect/page_routes.hpp"
#include "rt/task.hpp"
#include "state/state.hpp"

namespace ferrows::inspect {

struct Timings {
  // The live feed's state message interval.
  std::chrono::milliseconds state_interval{1000};
  // Pause after a failed accept (too many open files...), so it cannot spin.
  std::chrono::milliseconds accept_backoff{75};
  // How long a request head may take to arrive whole, counted from the
  // connection's start or the end of the previous answer; past it the
  // connection is closed. A live feed, once upgraded, has no such limit.
  std::chrono::milliseconds head_limit{10'000};
};

struct InspectorOptions {
  Timings timings;
  PageRoutes pages = default_page_routes();
};

// A listener on a loopback address (anything else is refused), with
// SO_REUSEADDR so a new run can bind the port right after the last one ended.
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& ex,
                                                     const boost::asio::ip::tcp::endpoint& endpoint);

// Serves the bound listener until cancelled. Logs "web interface on {addr}"
// first; ends early only when the listener's address cannot be read.
boost::asio::awaitable<Result<void>> serve_inspector(boost::asio::ip::tcp::acceptor listener,
                                                     std::shared_ptr<state::ClientState> state,
                                                     InspectorOptions options = {});

// serve_inspector in a task of its own; an error it ends with is logged
// ("inspector error: ...") and changes nothing else.
rt::Task spawn_inspector(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::acceptor listener,
                         std::shared_ptr<state::ClientState> state, InspectorOptions options = {});

}  // namespace ferrows::inspect
