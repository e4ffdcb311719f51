/*
 * Runs one control session over TLS: connect, send Auth, read AuthResp, request every configured
 * ferrow, then loop until something ends the session. A reader task owns the read half and
 * forwards decoded messages through a channel. The loop owns the write half and multiplexes those
 * messages with ping and staleness timers and the report and command channels. Pending ids, names
 * and definitions let NewFerrow answers find their requests, and each ReqProxy spawns a data
 * connection. finish stops the reader and closes the channels, and end() turns a recorded shutdown
 * notice into a server_shutdown end.
 */
#include "client/session.hpp"

#include <array>
#include <deque>
#include <random>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/version.hpp"
#include "client/client_id.hpp"
#include "client/data_conn.hpp"
#include "client/facts.hpp"
#include "conn/connect.hpp"
#include "conn/timeout.hpp"
#include "protocol/frames.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "state/model.hpp"
#include "state/state.hpp"

namespace ferrows::client {
namespace asio = boost::asio;
using namespace protocol;
using Clock = std::chrono::steady_clock;

namespace {

auto logger() { return log::get("ferows_core::client::model"); }

// One side of the TLS stream. The stream allows one reader and one writer at
// a time; the reader task holds the read side and the loop the write side.
// Both share ownership, so an aborted reader can never outlive the stream.
struct TlsHalf {
  std::shared_ptr<conn::TlsStream> stream;

  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return stream->get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return stream->async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return stream->async_write_some(b, std::forward<Token>(t));
  }
};

// Joins names with '+' in map key order, so {http, https} gives "http+https"; an empty map gives
// an empty string.
std::string join_protocols(const std::map<std::string, std::string>& proto) {
  std::string out;
  for (const auto& [name, addr] : proto) {
    if (!out.empty()) out += '+';
    out += name;
  }
  return out;
}

// The local address for the protocol the server opened: its own entry, then
// http and https standing in for each other, then a single entry whatever it
// is named.
std::string local_address_for(const config::FerrowConfiguration* def, const std::string& protocol) {
  if (def == nullptr) return {};
  const auto& proto = def->proto;
  if (auto it = proto.find(protocol); it != proto.end()) return it->second;
  // For example, if the server opened "https" and only "http" is configured, the http address is
  // used; with two unrelated entries and no match, the result is empty.
  const char* twin = protocol == "https" ? "http" : protocol == "http" ? "https" : nullptr;
  if (twin != nullptr) {
    if (auto it = proto.find(twin); it != proto.end()) return it->second;
  }
  if (proto.size() == 1) return proto.begin()->second;
  return {};
}

class Session {
 public:
  // Holds references to the inputs, the configuration and the caller's client id, so it must not
  // outlive run_session's arguments. The client id is updated in place and carries over to the
  // next session.
  Session(const SessionInputs& in, std::string& client_id) : in_(in), cfg_(*in.config), client_id_(client_id) {}

  // The typed end of a session that ended with `e`.
  SessionEnd end(Error e) const {
    // shutdown_in_seconds_ is set only by a ServerShutdown message; any other end is failed with
    // zero seconds.
    if (shutdown_in_seconds_) return SessionEnd{SessionEnd::Reason::server_shutdown, std::move(e), *shutdown_in_seconds_};
    return SessionEnd{SessionEnd::Reason::failed, std::move(e), 0};
  }

  asio::awaitable<Error> run() {
    Error e = co_await set_up();
    // finish runs after either path, and its null checks cover channels that set_up never created.
    if (!ended_early_) e = co_await loop();
    co_return co_await finish(std::move(e));
  }

 private:
  asio::awaitable<Result<void>> write(const ControlMessage& m) { co_return co_await write_frame(writer_, m); }

  // Connection, Auth, ReqFerrow, channels and reader. Sets ended_early_ and
  // returns the error when a step fails.
  asio::awaitable<Error> set_up() {
    auto failed = [this](Error e) {
      ended_early_ = true;
      return e;
    };
    auto connected = co_await conn::connect_server(cfg_.http_proxy, cfg_.server_addr, in_.server_name, *in_.tls,
                                                   in_.connect);
    if (!connected) co_return failed(std::move(connected.error()));
    auto stream = std::make_shared<conn::TlsStream>(std::move(*connected));
    TlsHalf reader{stream};
    writer_ = TlsHalf{stream};

    // Auth is sent before the reader task exists, so AuthResp is read directly from the read half
    // under auth_wait.
    if (auto w = co_await write(build_auth()); !w) co_return failed(std::move(w.error()));

    // An empty result means the timeout fired; a present result may still hold a read error.
    auto answer = co_await conn::with_timeout(in_.timings.auth_wait, read_message(reader));
    if (!answer) {
      co_return failed(Error(fmt::format("timed out after {}s waiting for the auth response from {}",
                                         conn::whole_seconds(in_.timings.auth_wait), cfg_.server_addr),
                             ErrorKind::timed_out));
    }
    if (!*answer) co_return failed(std::move(answer->error()));
    const auto* resp = std::get_if<AuthResp>(&**answer);
    if (resp == nullptr) co_return failed(Error("unexpected response to Auth"));
    if (!resp->error.empty()) co_return failed(Error(fmt::format("authentication failed: {}", resp->error)));

    // Overwrites the caller's id, so later sessions of the run present the id the server assigned.
    client_id_ = resp->client_id;
    // Kept for the next run; the ferrows are requested without waiting for the disk.
    if (in_.client_id_file) save_client_id_soon(*in_.client_id_file, client_id_);
    in_.state->set_server_version(resp->mm_version);
    in_.state->set_features(resp->features);
    logger()->info("authenticated, client id: {}", client_id_);
    in_.state->clear_ferrows();
    control_uuid_ = resp->control_uuid;

    for (const auto& [name, def] : cfg_.ferrows) {
      // Each request gets a fresh random id. The id is queued in pending_ in send order and mapped
      // to its name and definition, so answers can be matched even when they carry no id.
      ReqFerrow req{state::random_hex_id(), join_protocols(def.proto), def.hostname, def.subdomain, def.auth,
                    def.remote_port};
      if (auto w = co_await write(req); !w) co_return failed(std::move(w.error()));
      pending_.push_back(req.req_id);
      names_[req.req_id] = name;
      definitions_[req.req_id] = def;
    }

    last_pong_ = Clock::now();
    team_run_ = cfg_.active_team_id.has_value();
    reports_ = std::make_shared<rt::Channel<ControlMessage>>(kReportChannelSize);
    commands_ = std::make_shared<state::CommandChannel>(kCommandChannelSize);
    in_.state->set_control_sender(commands_);
    last_ping_sent_ = Clock::now();
    messages_ = std::make_shared<MessageChannel>(kMessageChannelSize);
    // The reader task and every data connection spawned by handle run on this executor.
    runtime_ = rt::runtime_executor(co_await asio::this_coro::executor);
    reader_ = rt::Task::spawn(runtime_, control_reader_task(std::move(reader), messages_));
    co_return Error{};
  }

  Auth build_auth() const {
    const MachineFacts facts = gather_machine_facts();
    Auth a;
    a.version = "2.1";
    a.mm_version = std::string(kVersion);
    // user and auth_token both carry the configured token. Team fields are empty strings outside a
    // team run, and principal_kind is set only when there is a team id.
    a.user = cfg_.auth_token;
    a.os = facts.os;
    a.arch = facts.arch;
    a.client_id = client_id_;
    a.auth_token = cfg_.auth_token;
    a.client_version = std::string(kVersion);
    a.os_version = facts.os_version;
    a.hostname = facts.hostname;
    a.timezone = facts.timezone;
    a.local_ip = facts.local_ip;
    a.team_id = cfg_.active_team_id.value_or("");
    a.team_slug = cfg_.active_team_slug.value_or("");
    if (cfg_.active_team_id) a.principal_kind = "team_member";
    return a;
  }

  asio::awaitable<Error> loop() {
    const auto ex = co_await asio::this_coro::executor;
    // Both timers start due now, so the first Ping and the first staleness check happen on the
    // first pass.
    asio::steady_timer ping(ex, Clock::now());
    asio::steady_timer check(ex, Clock::now());
    std::minstd_rand rng(std::random_device{}());
    for (;;) {
      auto [msg, ping_tick, check_tick, report, command] =
          co_await rt::select(std::uniform_int_distribution<std::size_t>(0, 4)(rng), rt::recv(*messages_),
                              rt::tick(ping), rt::tick(check), rt::recv_open(*reports_), rt::recv_open(*commands_));
      // Several sources may have delivered at once; each is handled, none dropped.
      if (msg) {
        // closed() means the reader's channel ended; a delivered ReaderResult that holds an error
        // ends the session with that error.
        if (msg->closed()) co_return Error("control channel reader task ended unexpectedly");
        ReaderResult& r = *msg->item;
        if (!r) co_return std::move(r.error());
        if (auto end = co_await handle(std::move(*r))) co_return std::move(*end);
      }
      if (ping_tick) {
        // Rescheduled from the previous expiry rather than from now, so Pings keep a fixed cadence
        // even when the loop runs late.
        ping.expires_at(ping.expiry() + in_.timings.ping_interval);
        if (auto w = co_await write(Ping{}); !w) co_return std::move(w.error());
        last_ping_sent_ = Clock::now();
      }
      if (check_tick) {
        // A tick counts at the instant it was due, not when it was handled:
        // the tick due exactly stale_after after the Ping is not later than
        // it, however late its timer fired, so the session ends on the next.
        const auto due = check.expiry();
        check.expires_at(due + in_.timings.check_interval);
        const auto silent = due - last_ping_sent_;
        // Only an unanswered Ping counts. With stale_after 60 s, a check due 61 s after the Ping,
        // with no Pong since, ends the session; a Pong after the Ping clears it.
        if (last_pong_ < last_ping_sent_ && silent > in_.timings.stale_after) {
          logger()->info("connection stale, no pong in {}s",
                         std::chrono::duration_cast<std::chrono::seconds>(silent).count());
          co_return Error("connection stale");
        }
      }
      // Report and command write failures are only logged and do not end the session.
      if (report && report->item) {
        if (auto w = co_await write(*report->item); !w) {
          logger()->debug("inspector report write failed: {}", w.error().full_text());
        }
      }
      if (command && command->item) {
        if (auto w = co_await write(*command->item); !w) {
          logger()->warn("control message write failed: {}", w.error().full_text());
        }
      }
    }
  }

  // Handles one server message; an error ends the session.
  asio::awaitable<std::optional<Error>> handle(ControlMessage m) {
    if (auto* nf = std::get_if<NewFerrow>(&m)) co_return on_new_ferrow(*nf);
    if (std::holds_alternative<ReqProxy>(m)) {
      // Each connection gets this session's client id and ControlUUID, and the report channel only
      // in a team run, otherwise null.
      in_.data->spawn(runtime_, DataConnectionInputs{cfg_.server_addr, in_.server_name, client_id_, control_uuid_,
                                                      cfg_.http_proxy, in_.tls, in_.state,
                                                      team_run_ ? reports_ : nullptr, in_.connect});
      co_return std::nullopt;
    }
    if (auto* p = std::get_if<Ping>(&m)) {
      if (auto w = co_await write(Pong{p->timestamp_ns}); !w) co_return std::move(w.error());
      co_return std::nullopt;
    }
    if (std::holds_alternative<Pong>(m)) {
      last_pong_ = Clock::now();
      in_.state->notify_changed();
      co_return std::nullopt;
    }
    if (auto* sd = std::get_if<ServerShutdown>(&m)) {
      // Values below one become one, so 0 or -5 become 1; the recorded seconds make end() report a
      // server_shutdown.
      const std::int64_t s = sd->reconnect_in_seconds >= 1 ? sd->reconnect_in_seconds : 1;
      logger()->info("server shutting down: {} (reconnect in {}s)", sd->reason, s);
      in_.state->set_status(state::ConnStatus::Reconnecting);
      shutdown_in_seconds_ = static_cast<std::uint64_t>(s);
      co_return Error(fmt::format("server_shutdown:{}", s));
    }
    if (auto* sf = std::get_if<StopFerrow>(&m)) {
      const std::string display(stop_reason_display(sf->reason));
      logger()->warn("ferrow {} closed by server: {}", sf->url, display);
      // The alert shows display text, so "session_expired" appears as "session expired"; unknown
      // codes appear as themselves.
      in_.state->remove_ferrow(sf->url);
      in_.state->set_stop_alert(state::StopAlert{sf->url, sf->reason, display, std::chrono::system_clock::now()});
      in_.state->notify_changed();
      co_return std::nullopt;
    }
    logger()->debug("ignoring message: {}", debug_text(m));
    co_return std::nullopt;
  }

  std::optional<Error> on_new_ferrow(const NewFerrow& nf) {
    // The request this answers: its own id while pending, else the oldest
    // pending request when the server left the id out.
    std::optional<std::string> matched;
    if (!nf.req_id.empty()) {
      if (auto it = std::find(pending_.begin(), pending_.end(), nf.req_id); it != pending_.end()) {
        matched = *it;
        pending_.erase(it);
      }
    } else if (!pending_.empty()) {
      matched = pending_.front();
      pending_.pop_front();
    }

    if (!nf.error.empty()) {
      std::string name = "?";
      if (matched) {
        if (auto it = names_.find(*matched); it != names_.end()) name = it->second;
      }
      logger()->error("server refused ferrow '{}': {}", name, nf.error);
      last_refusal_ = nf.error;
      // A refusal ends the session only when nothing is established and no request is still
      // pending; otherwise it becomes a stop alert and the other ferrows stay up.
      if (in_.state->established_ferrows().empty() && pending_.empty()) {
        return Error(fmt::format("ferrow creation failed: {}", nf.error));
      }
      in_.state->set_stop_alert(state::StopAlert{name, "ferrow_creation_failed",
                                          fmt::format("Ferrow '{}' was refused: {}", name, nf.error),
                                          std::chrono::system_clock::now()});
      return std::nullopt;
    }

    // An id in the message is the key even if nothing pending matched it. Without an id, the
    // oldest pending request is used, or there is no key, which leaves local and name empty.
    const std::string& key = nf.req_id.empty() ? matched.value_or(std::string()) : nf.req_id;
    const config::FerrowConfiguration* def = nullptr;
    if (auto it = definitions_.find(key); !key.empty() && it != definitions_.end()) def = &it->second;
    const std::string local = local_address_for(def, nf.protocol);
    if (local.empty()) {
      logger()->error("no local address configured for ferrow {} (server protocol {}); public requests will fail",
                      nf.url, nf.protocol);
    }
    std::string name;
    if (auto it = names_.find(key); !key.empty() && it != names_.end()) name = it->second;
    in_.state->insert_ferrow(nf.url, state::EstablishedFerrow{nf.url, local, nf.protocol, std::move(name)});
    // Any established ferrow sets Online, which the engine reads for its retry base and
    // was_online.
    in_.state->set_status(state::ConnStatus::Online);
    // A refusal stays visible beside the ferrows that did open.
    if (auto alert = in_.state->stop_alert(); !alert || alert->reason_code != "ferrow_creation_failed") {
      in_.state->set_stop_alert(std::nullopt);
    }
    logger()->info("ferrow established at {}", nf.url);
    return std::nullopt;
  }

  asio::awaitable<Error> finish(Error e) {
    // The reader is aborted and joined before the channels close, so it no longer uses the stream
    // or messages_.
    reader_.abort();
    co_await reader_.join();
    // Suppose one request was refused, another was still pending and then the connection went
    // stale with nothing established. The stale error is replaced by the refusal, so
    // classify_failure judges it as a creation failure. Shutdowns and texts that already name a
    // creation failure are kept as they are.
    if (last_refusal_ && in_.state->established_ferrows().empty()) {
      const std::string text = e.full_text();
      if (!shutdown_in_seconds_ && text.find("ferrow creation failed") == std::string::npos) {
        e = Error(fmt::format("ferrow creation failed: {}", *last_refusal_));
      }
    }
    if (messages_) messages_->close();
    if (reports_) reports_->close();
    if (commands_) commands_->close();
    co_return e;
  }

  const SessionInputs& in_;
  const config::Configuration& cfg_;
  std::string& client_id_;
  bool ended_early_ = false;

  TlsHalf writer_;
  std::string control_uuid_;
  bool team_run_ = false;
  // Ids sent but not yet answered, oldest first; names_ and definitions_ keep entries for every
  // request, answered or not.
  std::deque<std::string> pending_;
  std::unordered_map<std::string, std::string> names_;
  std::unordered_map<std::string, config::FerrowConfiguration> definitions_;
  std::optional<std::string> last_refusal_;
  // Set when the server announced a shutdown: the session ends with it.
  std::optional<std::uint64_t> shutdown_in_seconds_;
  Clock::time_point last_ping_sent_{};
  Clock::time_point last_pong_{};
  std::shared_ptr<rt::Channel<ControlMessage>> reports_;
  std::shared_ptr<state::CommandChannel> commands_;
  std::shared_ptr<MessageChannel> messages_;
  asio::any_io_executor runtime_;
  rt::Task reader_;
};

}  // namespace

// Linear search over eight fixed codes. An unknown code is returned as is, so the result then
// refers to the caller's string.
std::string_view stop_reason_display(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTexts{{
      {"bandwidth_exceeded", "monthly bandwidth limit exceeded"},
      {"session_timeout", "session time limit reached"},
      {"session_expired", "session expired"},
      {"rps_exceeded", "RPS rate limit exceeded — reduce request rate or upgrade plan"},
      {"tcp_connection_limit", "TCP connection limit exceeded"},
      {"download_limit_exceeded", "download bandwidth limit exceeded"},
      {"upload_limit_exceeded", "upload bandwidth limit exceeded"},
      {"ownership_revoked", "subdomain or domain ownership was revoked"},
  }};
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return code;
}

// end() is computed after run, so it sees a shutdown recorded while messages were handled.
asio::awaitable<SessionEnd> run_session(const SessionInputs& inputs, std::string& client_id) {
  Session session(inputs, client_id);
  Error error = co_await session.run();
  co_return session.end(std::move(error));
}

}  // namespace ferrows::client
