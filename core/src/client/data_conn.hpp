#pragma once
// Data connections: one per ReqProxy of the control session. Each registers a
// further TLS connection to the edge server, waits for its public connection
// and splices it with the ferrow's local address.
//
// STAND-IN: the real data connections replace this file and data_conn.cpp;
// until then spawn() only logs, so no public traffic is carried.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "conn/options.hpp"
#include "protocol/messages.hpp"
#include "rt/channel.hpp"

namespace ferrows::conn {
class TlsSettings;
}

namespace ferrows::client {

class ClientState;

// What the session hands to each data connection.
struct ProxyConnectionInputs {
  std::string server_addr;
  std::string server_name;
  std::string client_id;
  std::string control_uuid;
  std::string http_proxy;
  std::shared_ptr<const conn::TlsSettings> tls;
  std::shared_ptr<ClientState> state;
  std::shared_ptr<rt::Channel<protocol::ControlMessage>> report_tx;  // null unless a team run
  conn::ConnectOptions connect;
};

struct DataConnTimings {
  std::chrono::milliseconds start_proxy_wait{300'000};
  std::chrono::milliseconds after_public_done{5'000};
  std::chrono::milliseconds after_local_done{250};
};

// The data connections of one engine run. They outlive the session that
// started them; close_all() ends every one (waiting and splicing alike).
class DataConnections {
 public:
  explicit DataConnections(DataConnTimings timings = {}) : timings_(timings) {}
  void spawn(boost::asio::any_io_executor ex, ProxyConnectionInputs inputs);
  void close_all();

 private:
  DataConnTimings timings_;
};

}  // namespace ferrows::client
