#pragma once
// One engine run: the TLS settings and server name shared by every connection
// of the run, the version check, the persisted client id, then control
// sessions one after another. A session always ends with an error; its full
// text decides between giving up (fatal), retrying with exponential back-off
// (normal) and retrying slowly (a token refused after it had been accepted,
// which is more likely a server-side outage than a revoked token).
//
// The run keeps the connection status in ClientState. A fatal end records the
// text as the last error and returns the error. Aborting the task (disconnect)
// ends it at any wait without a last error. When the run ends either way,
// every data connection it started is closed: a user who disconnected must not
// stay reachable.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/data_conn.hpp"
#include "client/session.hpp"
#include "config/config.hpp"
#include "conn/options.hpp"

namespace ferrows::state {
class ClientState;
}

namespace ferrows::client {


struct EngineTimings {
  SessionTimings session;
  DataConnTimings data;
  std::chrono::milliseconds first_backoff{1'000};  // back-off of a fresh run, and after a shutdown notice
  std::chrono::milliseconds online_retry{1'000};   // base wait after a failure while online
  std::chrono::milliseconds normal_cap{30'000};    // longest normal wait
  std::chrono::milliseconds slow_floor{60'000};    // shortest slow wait
  std::chrono::milliseconds slow_cap{300'000};     // back-off cap after a slow wait
  std::chrono::milliseconds max_jitter{999};       // added to every retry wait, uniformly from 0
  std::chrono::milliseconds shutdown_unit{1'000};  // one of the server's "reconnect in N seconds"
  std::chrono::milliseconds shutdown_cap{std::chrono::hours(24)};  // longest wait a server can ask for
};

struct EngineOptions {
  EngineTimings timings;
  conn::ConnectOptions connect;  // connect limits and resolver of every connection of the run
  // Trust anchors (PEM) of the run's TLS settings; none: the compiled-in
  // public roots. Tests pass their own CA.
  std::optional<std::string> trust_anchors_pem;
  std::uint16_t version_check_port = 443;
  // The event loops the run's data connections are pinned to (one loop per
  // connection, so a transfer stays on one thread); none: they run on the
  // run's own runtime.
  std::shared_ptr<rt::LoopPool> data_loops;
  // Where the client id is kept; the platform location unless replaced.
  std::function<std::optional<std::filesystem::path>()> client_id_location = client_id_path_default;

  static std::optional<std::filesystem::path> client_id_path_default();
};

enum class RetryKind { fatal, normal, slow };

// What a failed session's full text means for the run.
RetryKind classify_failure(std::string_view text, bool authenticated_earlier, bool was_online);

boost::asio::awaitable<Error> engine_task(config::Configuration config, std::shared_ptr<state::ClientState> state,
                                          EngineOptions options = {});

}  // namespace ferrows::client
