#pragma once
// Data connections: each one carries one public connection of a ferrow to the
// ferrow's local address.
//
// On every ReqProxy the session spawns one data connection. It opens its own
// TLS connection to the edge server (connect_server, like the control
// connection), registers with RegProxy, waits for StartProxy, connects to the
// ferrow's local address and splices the two connections both ways until both
// sides are done. HTTP ferrows are spliced through the capturing tees, every
// other ferrow through counting tees. No failure is reported to the server or
// to the session: every failure ends the connection with one log line
// (target "ferows_core::client::model").
//
// Lifetime: a data connection outlives the control session that started it
// (a reconnecting session does not cut live traffic), but not its engine run:
// DataConnections::close_all (or its destructor) ends every connection of the
// run, so a user who disconnects is no longer reachable and no waiting
// registration lets the server open new connections afterwards.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "conn/options.hpp"
#include "protocol/messages.hpp"
#include "rt/channel.hpp"
#include "state/state.hpp"

namespace ferrows::conn {
class TlsSettings;
}
namespace ferrows::rt {
class LoopPool;
}

namespace ferrows::client {

// What the session hands to each data connection.
struct DataConnectionInputs {
  std::string server_addr;   // edge server "host:port"
  std::string server_name;   // the run's TLS server name
  std::string client_id;     // sent as ClientId
  std::string control_uuid;  // the session's ControlUUID from AuthResp
  std::string http_proxy;    // empty: connect directly
  std::shared_ptr<const conn::TlsSettings> tls;
  std::shared_ptr<state::ClientState> state;
  std::shared_ptr<rt::Channel<protocol::ControlMessage>> report_tx;  // null unless a team run
  conn::ConnectOptions connect;                                      // timings and resolver (tests)
};

struct DataConnTimings {
  // A registered connection that gets no StartProxy in this time recycles itself.
  std::chrono::milliseconds start_proxy_wait{300'000};
  // Once the public client has finished sending, the local service may go on
  // answering this long.
  std::chrono::milliseconds after_public_done{5'000};
  // Once the local service has finished sending, the public client gets this long.
  std::chrono::milliseconds after_local_done{250};
};

// One data connection from registration to close-out. Never throws except on
// cancellation; the connection's streams are closed when it returns. `ex` is
// the executor the two copy tasks of the splice run on, each on a strand of
// its own (given a strand, the executor beneath it is used): the shared
// runtime, or the one event loop the connection is pinned to.
boost::asio::awaitable<void> run_data_connection(boost::asio::any_io_executor ex, DataConnectionInputs inputs,
                                                  DataConnTimings timings = {});

// The data connections of one engine run.
class DataConnections {
 public:
  // With `loops`, each connection is pinned to one of its event loops (both
  // copy directions included), so a busy transfer stays on one thread;
  // without, connections run on the executor spawn() is given.
  explicit DataConnections(DataConnTimings timings = {}, std::shared_ptr<rt::LoopPool> loops = nullptr);
  ~DataConnections();  // close_all()
  DataConnections(const DataConnections&) = delete;
  DataConnections& operator=(const DataConnections&) = delete;

  // Starts one data connection as its own task; returns at once.
  void spawn(boost::asio::any_io_executor ex, DataConnectionInputs inputs);
  // Ends every data connection of the run: those waiting for StartProxy are
  // cancelled, live splices are closed (after their close-out). Spawns after
  // this end at once. Safe from any thread.
  void close_all();
  // Data connections started and not yet ended.
  std::size_t active() const;

  struct Registry;

 private:
  DataConnTimings timings_;
  std::shared_ptr<rt::LoopPool> loops_;
  std::shared_ptr<Registry> registry_;
};

// The answer to a public HTTP client when the local service refuses: a
// complete HTTP/1.0 502 response whose page names the ferrow and the local
// address, both HTML-escaped.
std::string local_failure_response(std::string_view ferrow_url, std::string_view local_addr);

}  // namespace ferrows::client
