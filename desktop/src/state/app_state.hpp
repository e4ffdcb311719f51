#pragma once
// The application state every command shares, and the handles of one engine
// run.
//
// AppState is made once at start-up, registered with the shell and never
// replaced. Each part that changes sits behind its own FIFO async mutex
// (rt::AsyncMutex: awaited without blocking a thread, may be held across
// co_await, waiters served in arrival order). The locks are taken one at a
// time, with exactly two nestings, never in the other order:
//   - `config` held while `config_error` is taken (the configuration view,
//     every save and reload_config);
//   - `engine` held while the Inspector state of the registered (or pending)
//     run is read (inspector_status).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/base_url.hpp"
#include "api/http_client.hpp"
#include "api/sign_in.hpp"
#include "api/subscription.hpp"
#include "client/engine.hpp"
#include "config/config.hpp"
#include "inspect/server.hpp"
#include "rt/async_mutex.hpp"
#include "rt/notifier.hpp"
#include "rt/task.hpp"
#include "state/state.hpp"
#include "updater/updater.hpp"

namespace ferrows::desktop {

// Ends a run's status watcher: after end() returns, the watcher sends
// nothing more. The watcher holds the same lock while it checks and sends,
// so no event of the run can follow end(). Safe from any thread.
class RunEnd {
 public:
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  // Runs `send` unless the run has ended; true when it ran.
  template <class F>
  bool unless_ended(F&& send) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    send();
    return true;
  }

 private:
  std::mutex mutex_;
  bool ended_ = false;
};

// The handles of one engine run, held in AppState's engine slot.
struct RunningEngine {
  std::shared_ptr<ferrows::state::ClientState> shared;  // also held by the run's tasks
  rt::Task engine_handle;                       // aborting it ends the run
  std::uint64_t engine_id = 0;                  // the run's number, from 1
  rt::Task inspector_handle;                    // empty when no Inspector was started
  rt::Task watcher;                             // the status watcher
  std::shared_ptr<RunEnd> run_end = std::make_shared<RunEnd>();

  // Ends the watcher (it sends nothing after this) and aborts the Inspector
  // and, unless `keep_engine`, the engine task. Returns at once.
  void stop(bool keep_engine);
  // Waits until the engine, Inspector and watcher tasks have ended (after
  // `stop`, or once the engine has ended on its own).
  boost::asio::awaitable<void> join();
};

// A connect that has not registered its run yet (from its check until it
// registers or fails). Its fields are written under the engine lock.
// stop_engine cancels it: connect wakes on `cancel`, stops and awaits every
// task it started, registers nothing and then notifies `ended`.
struct PendingRun {
  std::shared_ptr<ferrows::state::ClientState> shared;  // set once the run's state exists
  rt::ChangeNotifier cancel;                            // notified once, by stop_engine
  rt::ChangeNotifier ended;                             // notified once, by connect, at its end
  // A page started listening to "state-changed" during the wait: connect
  // sends it the run's state when it registers the run.
  bool page_waits = false;
  bool cancelled() const noexcept { return cancel.version() > 0; }
};

// The engine slot: the registered run, or the run a connect is still
// starting (never both), so that two connects cannot both start a run.
struct EngineSlot {
  std::optional<RunningEngine> run;
  std::shared_ptr<PendingRun> pending;
};

// The browser sign-ins under way, each with its cancel notifier. Sign-out
// and clearing the token cancel them all while they hold the configuration
// lock, and a sign-in saves its token under that lock only when it was not
// cancelled: a sign-out is never undone by a sign-in that began before it.
// Safe from any thread.
class PendingSignIns {
 public:
  // Registers a sign-in; its notifier, which cancel_all() notifies.
  std::shared_ptr<rt::ChangeNotifier> add();
  void remove(const std::shared_ptr<rt::ChangeNotifier>& sign_in);
  void cancel_all();
  // Cancels every sign-in and waits, at most `limit`, until each has let go
  // of all it holds; false when one has not by then. For the window's close,
  // while the runtime still runs: a sign-in parked on its notifier when the
  // runtime stops would keep its command, and the application it holds, for
  // good.
  bool end_all(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<rt::ChangeNotifier>> pending_;
};

// Fixed at start-up; tests shrink the limits and point the engine and the
// service API calls at their own service and CA.
struct RunSettings {
  std::chrono::milliseconds connect_wait{30'000};  // connect's wait for online
  client::EngineOptions engine;
  inspect::InspectorOptions inspector;
  api::ClientOptions api;        // every service API call
  api::SignInTimings sign_in;    // browser sign-in's wait for the callback
  // Where validate_token asks: always the service's own address in the
  // program (never the environment's), a local service in tests.
  std::string token_check_base{api::kBuiltinApiBaseUrl};
  api::SubscriptionTimings subscriptions;  // live subscriptions' handshake limit and back-off
  updater::Settings updater;     // the update feed, key and limits (none: updates off)
  // The Inspector's address when the configuration names none, searched on
  // from the next port when busy. Always 127.0.0.1:4040 in the program;
  // tests that must not need a machine-wide port free give another.
  std::string default_inspect_addr{"127.0.0.1:4040"};
};

struct AppState {
  AppState(std::filesystem::path config_path, config::Configuration config, std::optional<std::string> config_error,
           RunSettings settings = {})
      : config_path(std::move(config_path)),
        config(std::move(config)),
        config_error(std::move(config_error)),
        settings(std::move(settings)) {}

  const std::filesystem::path config_path;

  rt::AsyncMutex config_lock;
  config::Configuration config;

  rt::AsyncMutex config_error_lock;
  std::optional<std::string> config_error;  // the load error's long form

  rt::AsyncMutex engine_lock;
  EngineSlot engine;

  PendingSignIns sign_ins;

  // Live subscriptions by id. Only the subscribe and unsubscribe commands
  // touch it; nothing else (sign-out, reload, disconnect) ends a subscription.
  rt::AsyncMutex subscriptions_lock;
  std::map<std::string, rt::Task> subscriptions;

  const RunSettings settings;
};

// The updates' own state: one install at a time, and the settings of the
// update component.
struct UpdaterState {
  explicit UpdaterState(updater::Settings settings = {}) : settings(std::move(settings)) {}
  std::atomic<bool> installing{false};  // set for the whole of an update_install call
  const updater::Settings settings;
};

// The next run number of this process: 1, 2, ... (atomic, never reused).
std::uint64_t next_run_number();

// Where the configuration file lives: $HOME/.ferrows; else the home folder of
// the password database's entry for this user; else ".ferrows" in the working
// directory.
std::filesystem::path config_path();
// The same rule with its inputs given (an unset or empty value counts as none).
std::filesystem::path config_path_from(const char* home_env, std::optional<std::string> passwd_home);

}  // namespace ferrows::desktop
