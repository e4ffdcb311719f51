// connect: starts one engine run for the requested definitions and answers
// once the engine is online with every requested ferrow open (or at the
// deadline while online).
//
// Two connects at once: the first puts its pending run in the engine slot at
// its check, so the second is refused as if a run were registered. The
// pending run leaves the slot when the run is registered (success) or
// dropped (failure). Meanwhile inspector_status answers from its state and
// disconnect cancels it: connect then stops and awaits everything it started,
// registers nothing and answers "Connection cancelled.".
#include <chrono>
#include <exception>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/commands.hpp"
#include "state/events.hpp"
#include "state/run.hpp"

namespace ferrows::desktop::commands {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

auto logger() { return log::get("ferows_desktop::commands"); }

// The answer's list: one entry per request entry whose ferrow opened, in
// request order and named by the definition; ferrows that match no request
// entry come last, named by their local address.
std::vector<ActiveFerrow> answer_list(const std::vector<FrontendFerrow>& request,
                                      std::vector<ferrows::state::EstablishedFerrow> open) {
  std::vector<ActiveFerrow> out;
  std::vector<bool> used(open.size(), false);
  for (const auto& entry : request) {
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (!used[i] && !open[i].name.empty() && open[i].name == entry.name) {
        used[i] = true;
        out.push_back(ActiveFerrow{entry.name, open[i].protocol, open[i].local_addr, open[i].url});
        break;
      }
    }
  }
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (!used[i]) out.push_back(active_by_address(open[i]));
  }
  return out;
}

struct Started {
  Answer answer;
  std::optional<RunningEngine> run;  // set on success
};

constexpr const char* kCancelled = "Connection cancelled.";

// Steps after the check: builds the run, starts its tasks and waits.
asio::awaitable<Started> start_run(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> sp,
                                   const std::vector<FrontendFerrow>& request, PendingRun& pending) {
  AppState& s = *sp;

  config::FerrowMap map;
  for (const auto& entry : request) {
    auto def = run_definition(entry);
    if (!def) co_return Started{refuse(def.error()), std::nullopt};
    config::ferrow_map_insert(map, entry.name, std::move(*def));
  }

  config::Configuration run_config;
  std::optional<std::string> inspect_addr;
  {
    auto guard = co_await s.config_lock.lock();
    run_config = s.config;
    inspect_addr = s.config.inspect_addr;
  }
  run_config.ferrows = std::move(map);
  if (run_config.active_team_id) {
    if (auto it = run_config.workspace_tokens.find(*run_config.active_team_id);
        it != run_config.workspace_tokens.end() && !it->second.empty()) {
      run_config.auth_token = it->second;
    }
  }

  const InspectorPlan plan = plan_inspector(inspect_addr, s.settings.default_inspect_addr);
  auto state = std::make_shared<ferrows::state::ClientState>(plan.state_addr());
  {
    auto guard = co_await s.engine_lock.lock();
    pending.shared = state;
  }
  RunningEngine run;
  run.shared = state;
  run.inspector_handle = co_await start_inspector(plan, state, s.settings.inspector);

  // Stops what was started and answers `text`.
  auto failed = [&](std::string text) -> asio::awaitable<Started> {
    run.stop(false);
    co_await run.join();
    co_return Started{refuse(std::move(text)), std::nullopt};
  };
  if (pending.cancelled()) co_return co_await failed(kCancelled);

  const auto ex = rt::runtime_executor(co_await asio::this_coro::executor);
  const std::uint64_t id = next_run_number();
  run.engine_id = id;
  run.engine_handle = rt::Task::spawn(
      ex, [app, sp, cfg = std::move(run_config), state, opts = s.settings.engine, id]() -> asio::awaitable<void> {
        Error e = co_await client::engine_task(cfg, state, opts);
        const std::string text = e.full_text();
        logger()->error("engine error: {}", text);
        co_await engine_exited(app, *sp, id, text);
      });
  run.watcher = rt::Task::spawn(ex, status_watcher_task(app, state, run.run_end));

  auto changes = state->change_listener();
  auto cancel = pending.cancel.listener();  // wakes at once if already cancelled
  const auto deadline = std::chrono::steady_clock::now() + s.settings.connect_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    auto woke = co_await (changes.wait_ready() || timer.async_wait(asio::use_awaitable) || cancel.wait_ready());
    if (woke.index() == 2) co_return co_await failed(kCancelled);
    if (woke.index() == 0) {
      changes.mark_seen();
      if (auto err = state->last_error()) co_return co_await failed(*err);
      if (state->status() != ferrows::state::ConnStatus::Online) continue;
      if (state->established_ferrows().size() >= request.size()) break;
      continue;
    }
    if (state->status() == ferrows::state::ConnStatus::Online) break;
    co_return co_await failed(fmt::format(
        "Connection timed out after {} seconds",
        std::chrono::duration_cast<std::chrono::seconds>(s.settings.connect_wait).count()));
  }

  auto list = answer_list(request, state->established_ferrows());
  co_return Started{nlohmann::ordered_json{{"ferrows", write_active_ferrows(list)}}, std::move(run)};
}

}  // namespace

asio::awaitable<Answer> connect(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  auto request = call.arg<std::vector<FrontendFerrow>>("ferrows");
  if (!request) co_return refuse(request.error());
  std::shared_ptr<AppState> s = *sp;

  auto pending = std::make_shared<PendingRun>();
  {
    auto guard = co_await s->engine_lock.lock();
    if (s->engine.run || s->engine.pending) co_return refuse("Already connected. Disconnect first.");
    s->engine.pending = pending;
  }
  // However connect ends, a disconnect waiting for it learns so.
  struct Ended {
    PendingRun& p;
    ~Ended() { p.ended.notify(); }
  } ended{*pending};

  std::optional<Started> started;
  std::exception_ptr thrown;
  try {
    started.emplace(co_await start_run(call.app(), s, *request, *pending));
  } catch (...) {
    thrown = std::current_exception();
  }
  std::optional<std::uint64_t> registered;
  std::optional<RunningEngine> cancelled;
  bool page_waits = false;
  {
    auto guard = co_await s->engine_lock.lock();
    s->engine.pending.reset();
    // A cancel taken under this lock comes before the registration, so a
    // disconnect either finds the run registered or finds it cancelled here.
    if (pending->cancelled() && started) {
      cancelled = std::move(started->run);
      started->run.reset();
      started->answer = refuse(kCancelled);
    } else if (started && started->run) {
      registered = started->run->engine_id;
      s->engine.run = std::move(started->run);
      page_waits = pending->page_waits;
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  if (cancelled) {
    cancelled->stop(false);
    co_await cancelled->join();
  }
  if (registered) {
    bool ended_early = false;
    {
      auto guard = co_await s->engine_lock.lock();
      ended_early =
          s->engine.run && s->engine.run->engine_id == *registered && s->engine.run->engine_handle.finished();
    }
    if (ended_early) {
      co_await engine_exited(call.app(), *s, *registered, "The ferrow engine stopped.");
    } else if (page_waits) {
      // A page loaded during the wait was told nothing (no run was
      // registered), and registering is no change of the run's state.
      co_await send_run_state(call.app(), *s);
    }
  }
  co_return std::move(started->answer);
}

}  // namespace ferrows::desktop::commands
