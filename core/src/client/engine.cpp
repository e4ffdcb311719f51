/*
 * Drives one engine run: it builds the run's TLS settings and server name, runs the version check,
 * loads the persisted client id, then runs control sessions in a loop. After each failure it
 * decides from the error's full text whether to stop or to wait and retry. The data connections
 * are created first and held by a guard whose destructor closes them, so they end however the
 * coroutine exits, including when it is destroyed at a suspension point. The back-off, the two
 * sticky flags and the random generator carry over from one session to the next.
 */
#include "client/engine.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "client/client_id.hpp"
#include "client/data_conn.hpp"
#include "conn/connect.hpp"
#include "conn/timeout.hpp"
#include "conn/tls/settings.hpp"
#include "conn/version/version.hpp"
#include "state/state.hpp"

namespace ferrows::client {
namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

auto logger() { return log::get("ferows_core::client::model"); }

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(conn::saturating_deadline(std::chrono::steady_clock::now(), d));
  co_await timer.async_wait(asio::use_awaitable);
}

// The server's "reconnect in N seconds", capped: a hostile or broken server
// must not park the client for ever, nor overflow the clock.
milliseconds shutdown_wait(std::uint64_t n, const EngineTimings& t) {
  // unit is at least 1, so the division is never by zero, and n is compared with cap/unit before
  // multiplying, so n*unit is only computed when it fits. With unit 1000 ms and cap 24 h, any n
  // above 86400 gives the cap, and n = 30 gives 30000 ms.
  const auto unit = std::max<std::int64_t>(t.shutdown_unit.count(), 1);
  if (n > static_cast<std::uint64_t>(t.shutdown_cap.count() / unit)) return t.shutdown_cap;
  return milliseconds(static_cast<std::int64_t>(n) * t.shutdown_unit.count());
}

// Closes the run's data connections however the run ends, abort included.
struct CloseDataOnExit {
  std::shared_ptr<DataConnections> data;
  // The destructor also runs when the coroutine frame is destroyed mid-wait, so an aborted run
  // closes its data connections too.
  ~CloseDataOnExit() { data->close_all(); }
};

}  // namespace

std::optional<std::filesystem::path> EngineOptions::client_id_path_default() { return client_id_path(); }

// Substring tests, checked in order. Within an authentication failure, "service unavailable" wins
// over the fatal version texts, and a refused token or suspended workspace is slow only if an
// earlier session authenticated. A ferrow creation failure retries if the text looks transient or
// the run was online before, and is fatal otherwise. Any other text, such as "connection stale",
// retries normally.
RetryKind classify_failure(std::string_view text, bool authenticated_earlier, bool was_online) {
  if (has(text, "authentication failed")) {
    if (has(text, "service unavailable")) return RetryKind::normal;
    if (has(text, "Incompatible versions")) return RetryKind::fatal;
    if (has(text, "client_outdated")) return RetryKind::fatal;
    if (has(text, "Invalid authentication token") || has(text, "Workspace suspended")) {
      return authenticated_earlier ? RetryKind::slow : RetryKind::fatal;
    }
    return RetryKind::normal;
  }
  if (has(text, "ferrow creation failed")) {
    if (has(text, "Unable to verify") || has(text, "Please try again") || was_online) return RetryKind::normal;
    return RetryKind::fatal;
  }
  return RetryKind::normal;
}

asio::awaitable<Error> engine_task(config::Configuration config, std::shared_ptr<state::ClientState> state,
                                   EngineOptions options) {
  const EngineTimings& t = options.timings;
  auto data = std::make_shared<DataConnections>(t.data, options.data_loops);
  CloseDataOnExit close_data{data};

  // Only fatal exits go through this, so retries and aborts leave the last error untouched.
  auto fatal = [&](Error e) {
    state->set_last_error(e.full_text());
    return e;
  };

  auto settings = options.trust_anchors_pem ? conn::TlsSettings::with_anchors(*options.trust_anchors_pem)
                                            : conn::TlsSettings::with_public_roots();
  if (!settings) co_return fatal(std::move(settings.error()));
  auto tls = std::make_shared<const conn::TlsSettings>(std::move(*settings));
  const std::string server_name = conn::choose_server_name(config.server_addr);

  conn::VersionCheckOptions version_options;
  version_options.connect = options.connect;
  version_options.port = options.version_check_port;
  if (auto v = co_await conn::version_check(config.server_addr, *tls, version_options); !v) {
    co_return fatal(std::move(v.error()));
  }

  std::string client_id;
  const auto id_path = options.client_id_location ? options.client_id_location() : std::nullopt;
  if (id_path) {
    client_id = latest_client_id(*id_path);  // a save of the last run's may be under way
  } else {
    logger()->debug("no platform data directory; client_id will not persist");
  }

  SessionInputs inputs;
  inputs.config = &config;
  inputs.tls = tls;
  inputs.server_name = server_name;
  inputs.state = state;
  inputs.data = data;
  inputs.connect = options.connect;
  inputs.timings = t.session;
  inputs.client_id_file = id_path;

  milliseconds backoff = t.first_backoff;
  bool authenticated_earlier = false;
  bool was_online = false;
  std::mt19937_64 rng(std::random_device{}());

  for (;;) {
    state->set_status(authenticated_earlier ? state::ConnStatus::Reconnecting : state::ConnStatus::Connecting);
    logger()->info("connecting to {}...", config.server_addr);
    SessionEnd end = co_await run_session(inputs, client_id);
    Error error = std::move(end.error);
    // Drops the state's reference to the ended session's command channel, which the session has
    // already closed.
    state->set_control_sender(nullptr);
    // Both flags are sticky: a known server version means some session passed Auth, and Online
    // means some ferrow was established.
    if (!state->server_version().empty()) authenticated_earlier = true;
    if (state->status() == state::ConnStatus::Online) was_online = true;

    // A shutdown notice skips classification and jitter, waits the capped time the server asked
    // for and resets the back-off.
    if (end.reason == SessionEnd::Reason::server_shutdown) {
      const milliseconds wait = shutdown_wait(end.reconnect_in_seconds, t);
      logger()->info("server shutting down, reconnecting in {}s...",
                     std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      state->set_status(state::ConnStatus::Reconnecting);
      co_await sleep_for(wait);
      backoff = t.first_backoff;
      continue;
    }

    const std::string text = error.full_text();
    logger()->error("connection failed: {}", text);
    const RetryKind kind = classify_failure(text, authenticated_earlier, was_online);
    if (kind == RetryKind::fatal) co_return fatal(std::move(error));

    // After a failure while Online, the base is online_retry instead of the grown back-off, so a
    // dropped live connection retries quickly.
    const milliseconds base = state->status() == state::ConnStatus::Online ? t.online_retry : backoff;
    milliseconds wait;
    if (kind == RetryKind::slow) {
      wait = std::max(base, t.slow_floor);
      logger()->warn(
          "the server refused a token that it accepted earlier in this session; retrying slowly in case this is a "
          "server-side outage");
    } else {
      wait = std::min(base, t.normal_cap);
    }
    // Jitter is uniform in [0, max_jitter], and a negative max counts as 0.
    const milliseconds jitter(
        std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(t.max_jitter.count(), 0))(rng));
    logger()->info("reconnecting in {}ms...", (wait + jitter).count());
    state->set_status(state::ConnStatus::Reconnecting);
    co_await sleep_for(wait + jitter);
    // Doubles the wait actually used, capped. With the defaults, normal waits go 1 s, 2 s, 4 s and
    // so on up to 30 s; backoff 16000 gives wait 16000 and next backoff 30000. A slow wait is at
    // least 60 s, and its back-off grows 120 s, 240 s, then stays at 300 s.
    backoff = std::min(2 * wait, kind == RetryKind::slow ? t.slow_cap : t.normal_cap);
  }
}

}  // namespace ferrows::client
