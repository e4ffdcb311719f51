/*
 * Supervises the registered run in the engine slot. stop_engine and engine_exited each take the
 * run out under engine_lock, so only the first acts; waiting for the tasks happens after the lock
 * is released. The watcher and send_run_state both send through the run's RunEnd, so nothing is
 * sent once the run is ended. plan_inspector checks the Inspector address before the run's state
 * exists, and start_inspector then binds it, moving on to later ports only for a busy default
 * address.
 */
#include "state/run.hpp"

#include <charconv>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "conn/cloexec.hpp"
#include "conn/happy/happy.hpp"
#include "state/events.hpp"

namespace ferrows::desktop {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

auto logger() { return log::get("ferows_desktop::commands"); }

// The usual text of a socket address: "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const tcp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

// listener is set only on success; in_use reports whether the last failure was "address in use".
struct BindOutcome {
  std::optional<tcp::acceptor> listener;
  bool in_use = false;
  std::string error;  // the reason, without the address
};

// Binds a listener on "host:port" (a bracketed IPv6 host allowed), resolving
// the host without the passive flag: an empty host never means every
// interface, it fails to resolve. Tries each resolved address in turn.
asio::awaitable<BindOutcome> bind_text(const std::string& text) {
  // The listener serves the Inspector's connections: on the runtime, never
  // on the strand of the command that binds it.
  const auto ex = rt::runtime_executor(co_await asio::this_coro::executor);
  // The last colon is used, so "[::1]:4040" splits into "[::1]" and "4040".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) co_return BindOutcome{std::nullopt, false, "invalid socket address"};
  std::string host = text.substr(0, colon);
  while (host.starts_with('[')) host.erase(0, 1);
  while (host.ends_with(']')) host.pop_back();
  // ":4040" and "[]:4040" both end here.
  if (host.empty()) co_return BindOutcome{std::nullopt, false, "could not resolve to any address"};
  // The port by the address rules, never by the resolver (which would take
  // blanks and wrap numbers above 65535 onto other ports).
  const auto number = conn::parse_port(std::string_view(text).substr(colon + 1));
  if (!number) co_return BindOutcome{std::nullopt, false, "invalid port value"};
  // The parsed number is written back as plain digits. numeric_service keeps the resolver from
  // looking the port up as a service name.
  const std::string port = std::to_string(*number);

  tcp::resolver resolver(ex);
  // as_tuple returns a resolve error as a value instead of throwing it.
  auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return BindOutcome{std::nullopt, false, rec.message()};
  // Keeps the "could not resolve" reason when the resolver returns no entries.
  BindOutcome last{std::nullopt, false, "could not resolve to any address"};
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    conn::open_cloexec(acceptor, entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // The first address that binds and listens is used, and the rest are not tried.
    if (!ec) co_return BindOutcome{std::move(acceptor), false, {}};
    // Each failure overwrites the previous one, so the reason and in_use reported are those of the
    // last address tried.
    last = BindOutcome{std::nullopt, ec == asio::error::address_in_use, ec.message()};
  }
  co_return last;
}

bool host_passes(std::string host) {
  while (host.starts_with('[')) host.erase(0, 1);
  while (host.ends_with(']')) host.pop_back();
  if (host.empty()) return true;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
    return ip.to_v6() == asio::ip::address_v6::loopback() && ip.to_v6().scope_id() == 0;
  }
  return host == "localhost";
}

}  // namespace

asio::awaitable<bool> stop_engine(AppState& app_state) {
  std::optional<RunningEngine> run;
  std::shared_ptr<PendingRun> pending;
  {
    auto guard = co_await app_state.engine_lock.lock();
    // Moving from an optional leaves it engaged, so the reset is what empties the slot.
    run = std::move(app_state.engine.run);
    app_state.engine.run.reset();
    if (!run) {
      pending = app_state.engine.pending;
      if (!pending) co_return false;
      // Only the first stop notifies; a second stop_engine during the same wait only joins the
      // wait for ended.
      if (!pending->cancelled()) pending->cancel.notify();
    } else {
      // The run is stopped while the lock is still held, so the watcher has ended before another
      // run can be registered.
      run->stop(false);
      logger()->info("engine disconnected");
    }
  }
  if (pending) {
    // Connect stops and awaits what it started, then tells.
    auto ended = pending->ended.listener();
    co_await ended.changed();
    logger()->info("engine disconnected");
    co_return true;
  }
  // Joining outside the lock lets an aborted engine finish an engine_exited that is waiting for
  // the lock.
  co_await run->join();
  co_return true;
}

asio::awaitable<void> engine_exited(std::shared_ptr<shell::AppHandle> app, AppState& app_state,
                                    std::uint64_t engine_id, std::string message) {
  std::optional<RunningEngine> run;
  {
    auto guard = co_await app_state.engine_lock.lock();
    // The id check makes a late exit of an older run do nothing: run 3 exiting after run 4 is
    // registered leaves run 4 in place.
    if (app_state.engine.run && app_state.engine.run->engine_id == engine_id) {
      run = std::move(app_state.engine.run);
      app_state.engine.run.reset();
    }
  }
  if (!run) co_return;
  // The engine is the caller or has ended: its handle must not abort it.
  run->engine_handle.detach();
  // The watcher ends first, so the "error" event below is the run's last. There is no join,
  // because the engine may be the one awaiting this.
  run->stop(true);
  logger()->info("engine stopped by itself: {}", message);
  // Sent directly, not through RunEnd, which stop has just ended.
  emit_state_changed(*app, StateChangedPayload{"error", std::move(message), std::nullopt, std::nullopt});
}

asio::awaitable<void> status_watcher_task(std::shared_ptr<shell::AppHandle> app,
                                          std::shared_ptr<ferrows::state::ClientState> state,
                                          std::shared_ptr<RunEnd> run_end) {
  // The listener is made before the loop, so each notification from then on wakes it.
  auto changes = state->change_listener();
  for (;;) {
    co_await changes.changed();
    const StateChangedPayload p = read_state_changed(*state);
    // Checking and sending share RunEnd's lock, so after end() returns the task only returns.
    if (!run_end->unless_ended([&] { emit_state_changed(*app, p); })) co_return;
  }
}

asio::awaitable<void> send_run_state(std::shared_ptr<shell::AppHandle> app, AppState& app_state) {
  std::shared_ptr<ferrows::state::ClientState> state;
  std::shared_ptr<RunEnd> run_end;
  {
    auto guard = co_await app_state.engine_lock.lock();
    if (!app_state.engine.run) {
      // A run connect is still starting is sent once connect registers it.
      if (app_state.engine.pending) app_state.engine.pending->page_waits = true;
      co_return;
    }
    // Copies of the pointers keep the state and guard alive after the lock is released, even if
    // the run is removed.
    state = app_state.engine.run->shared;
    run_end = app_state.engine.run->run_end;
  }
  // Read under the run's end guard, as the watcher sends: nothing of a run
  // that stopped meanwhile reaches the page.
  run_end->unless_ended([&] { emit_state_changed(*app, read_state_changed(*state)); });
}

void resend_run_state_to_new_pages(const std::shared_ptr<shell::AppHandle>& app,
                                   std::shared_ptr<AppState> app_state) {
  // A weak capture keeps the handler, which the shell stores, from holding the application alive;
  // app_state is held strongly.
  app->on_page_listens("state-changed", [weak = std::weak_ptr<shell::AppHandle>(app), app_state] {
    auto app = weak.lock();
    if (!app) return;
    // The handler cannot await, so the send runs as a detached coroutine on the application's
    // executor.
    rt::spawn_detached(app->executor(),
                       [](std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> app_state)
                           -> asio::awaitable<void> { co_await send_run_state(app, *app_state); }(app, app_state));
  });
}

InspectorPlan plan_inspector(const std::optional<std::string>& inspect_addr, std::string_view default_addr) {
  InspectorPlan plan;
  plan.is_default = !inspect_addr.has_value();
  plan.addr = inspect_addr.value_or(std::string(default_addr));
  // "disabled" is tested before the host rule, so it is never refused.
  if (plan.addr == "disabled") {
    plan.kind = InspectorPlan::Kind::disabled;
    return plan;
  }
  const auto colon = plan.addr.rfind(':');
  if (!host_passes(colon == std::string::npos ? plan.addr : plan.addr.substr(0, colon))) {
    logger()->warn("inspector not started: inspect_addr {} is reachable from the network", plan.addr);
    plan.kind = InspectorPlan::Kind::refused;
    plan.refusal = fmt::format("{} is not loopback; the inspector has no authentication", plan.addr);
  }
  return plan;
}

asio::awaitable<rt::Task> start_inspector(const InspectorPlan& plan, std::shared_ptr<ferrows::state::ClientState> state,
                                          const inspect::InspectorOptions& options) {
  using Kind = InspectorPlan::Kind;
  // Nothing is set, so the state keeps what it was made with ("disabled").
  if (plan.kind == Kind::disabled) co_return rt::Task();
  if (plan.kind == Kind::refused) {
    // The refusal is recorded in the run's state, and the run goes on without an Inspector.
    state->set_inspector_state(ferrows::state::InspectorState::failed(plan.refusal));
    co_return rt::Task();
  }

  std::optional<tcp::acceptor> listener;
  std::string failure;
  BindOutcome first = co_await bind_text(plan.addr);
  if (first.listener) {
    listener = std::move(first.listener);
  } else if (first.in_use && plan.is_default) {
    std::string host = "127.0.0.1";
    unsigned base = 4040;
    if (const auto colon = plan.addr.rfind(':'); colon != std::string::npos) {
      const std::string port = plan.addr.substr(colon + 1);
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec == std::errc() && end == port.data() + port.size() && value <= 65535) {
        host = plan.addr.substr(0, colon);
        base = value;
      }
    }
    // Preset to the all-busy message, which is kept if every later port is busy; base 4040 tries
    // 4041 to 4049 and reports "4040-4049 all busy".
    failure = fmt::format("{}-{} all busy; use: ferrows start-all", base, base + 9);
    // Stops at 65535: base 65530 tries only 65531 to 65535.
    for (unsigned port = base + 1; port <= base + 9 && port <= 65535; ++port) {
      BindOutcome next = co_await bind_text(fmt::format("{}:{}", host, port));
      if (next.listener) {
        listener = std::move(next.listener);
        break;
      }
      // A failure other than "busy" ends the search and reports that port's reason.
      if (!next.in_use) {
        failure = fmt::format("{}:{}: {}", host, port, next.error);
        break;
      }
    }
  } else if (first.in_use) {
    failure = fmt::format("{} busy; use: ferrows start-all", plan.addr);
  } else {
    failure = fmt::format("{}: {}", plan.addr, first.error);
  }

  if (!listener) {
    state->set_inspector_state(ferrows::state::InspectorState::failed(failure));
    logger()->warn("inspector unavailable: {}", failure);
    co_return rt::Task();
  }
  boost::system::error_code ec;
  // When the local address cannot be read, the state is not set to serving, but the Inspector is
  // still spawned.
  const auto local = listener->local_endpoint(ec);
  if (!ec) {
    state->set_inspector_state(ferrows::state::InspectorState::serving(endpoint_text(local)));
    logger()->info("inspector serving on http://{}", endpoint_text(local));
  }
  // Spawned on the runtime executor like the listener, not on the command's strand.
  const auto ex = rt::runtime_executor(co_await asio::this_coro::executor);
  co_return inspect::spawn_inspector(ex, std::move(*listener), std::move(state), options);
}

}  // namespace ferrows::desktop
