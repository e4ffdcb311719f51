#pragma once
// One control session: connect to the edge server, authenticate with Auth,
// request every configured ferrow, then run the message loop (keep-alive,
// server messages, queued reports and commands) until something ends it.
//
// run_session never succeeds: it returns how the session ended. A shutdown
// announced by the server is its own reason, with the wait the server asked
// for; every other end is a failure whose full text the engine run loop
// classifies (the server's refusals are texts: "authentication failed: ...",
// "ferrow creation failed: ...", "connection stale", ...). The error's text
// is also what logs and the page show ("server_shutdown:N" for a shutdown).
//
// While the loop runs, the session publishes its command channel as
// ClientState::control_sender; when the session ends that channel is closed,
// so a command queued afterwards fails. Data connections started by the
// session belong to the run's DataConnections and outlive the session.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "conn/options.hpp"

namespace ferrows::conn {
class TlsSettings;
}

namespace ferrows::state {
class ClientState;
}

namespace ferrows::client {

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
  std::shared_ptr<state::ClientState> state;
  std::shared_ptr<DataConnections> data;  // where ReqProxy starts data connections
  conn::ConnectOptions connect;
  SessionTimings timings;
  // Where the accepted client id is saved; none: it is not saved.
  std::optional<std::filesystem::path> client_id_file;
};

// How a session ended.
struct SessionEnd {
  enum class Reason {
    failed,           // anything else; `error` says what
    server_shutdown,  // the server announced a shutdown (ServerShutdown)
  };
  Reason reason = Reason::failed;
  Error error;
  // For server_shutdown: the seconds to wait before reconnecting, at least 1.
  std::uint64_t reconnect_in_seconds = 0;
};

// Runs one session. `client_id` is sent in Auth and replaced by the server's
// answer once Auth is accepted, so the caller keeps it for its next attempt.
boost::asio::awaitable<SessionEnd> run_session(const SessionInputs& inputs, std::string& client_id);

// The text people see for a StopFerrow reason code; unknown codes as they are.
std::string_view stop_reason_display(std::string_view code);

}  // namespace ferrows::client
