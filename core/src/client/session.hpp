#pragma once
// One control session: connect to the edge server, authenticate with Auth,
// request every configured ferrow, then run the message loop (keep-alive,
// server messages, queued reports and commands) until something ends it.
//
// run_session never succeeds: it returns the error that ended the session,
// and the engine run loop decides from its full text whether to retry. The
// texts are part of that contract ("authentication failed: ...", "ferrow
// creation failed: ...", "server_shutdown:N", "connection stale", ...).
//
// While the loop runs, the session publishes its command channel as
// ClientState::control_sender; when the session ends that channel is closed,
// so a command queued afterwards fails. Data connections started by the
// session belong to the run's DataConnections and outlive the session.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "conn/options.hpp"
#include "base/error.hpp"

namespace ferrows::conn {
class TlsSettings;
}

namespace ferrows::client {

class ClientState;
class DataConnections;

struct SessionTimings {
  std::chrono::milliseconds auth_wait{10'000};     // for AuthResp after Auth
  std::chrono::milliseconds ping_interval{20'000}; // Ping to the server
  std::chrono::milliseconds check_interval{1'000}; // staleness check
  std::chrono::milliseconds stale_after{15'000};   // an unanswered Ping older than this ends the session
};

inline constexpr std::size_t kReportChannelSize = 256;
inline constexpr std::size_t kCommandChannelSize = 16;

struct SessionInputs {
  const config::Configuration* config = nullptr;
  std::shared_ptr<const conn::TlsSettings> tls;
  std::string server_name;
  std::shared_ptr<ClientState> state;
  std::shared_ptr<DataConnections> data;  // where ReqProxy starts data connections
  conn::ConnectOptions connect;
  SessionTimings timings;
  // Where the accepted client id is saved; none: it is not saved.
  std::optional<std::filesystem::path> client_id_file;
};

// Runs one session. `client_id` is sent in Auth and replaced by the server's
// answer once Auth is accepted, so the caller keeps it for its next attempt.
boost::asio::awaitable<Error> run_session(const SessionInputs& inputs, std::string& client_id);

// The text people see for a StopFerrow reason code; unknown codes as they are.
std::string_view stop_reason_display(std::string_view code);

}  // namespace ferrows::client
