/*
 * Holds the desktop's run state: a running engine is stopped and then joined, sign-ins in progress
 * are registered so they can be cancelled and awaited, each run gets a number, and the config
 * directory is found from the environment.
 */
#include "state/app_state.hpp"

#include <algorithm>
#include <cstdlib>

#include "shell/process.hpp"

namespace ferrows::desktop {

namespace fs = std::filesystem;

// With keep_engine the engine task keeps running; only the run end, watcher and inspector are
// stopped.
void RunningEngine::stop(bool keep_engine) {
  run_end->end();
  watcher.abort();
  inspector_handle.abort();
  if (!keep_engine) engine_handle.abort();
}

boost::asio::awaitable<void> RunningEngine::join() {
  co_await engine_handle.join();
  co_await inspector_handle.join();
  co_await watcher.join();
}

std::shared_ptr<rt::ChangeNotifier> PendingSignIns::add() {
  auto sign_in = std::make_shared<rt::ChangeNotifier>();
  std::lock_guard lock(mutex_);
  pending_.push_back(sign_in);
  return sign_in;
}

void PendingSignIns::remove(const std::shared_ptr<rt::ChangeNotifier>& sign_in) {
  {
    std::lock_guard lock(mutex_);
    std::erase(pending_, sign_in);
  }
  ended_.notify_all();
}

void PendingSignIns::cancel_all() {
  std::lock_guard lock(mutex_);
  for (const auto& sign_in : pending_) sign_in->notify();
}

// Returns false if not every sign-in has called remove() within `limit`; remove() wakes this wait.
bool PendingSignIns::end_all(std::chrono::milliseconds limit) {
  cancel_all();
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [this] { return pending_.empty(); });
}

std::uint64_t next_run_number() {
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add returns the old value, so the first run is number 1.
  return counter.fetch_add(1) + 1;
}

// A non-empty HOME wins, then the passwd home, then the working directory.
fs::path config_path_from(const char* home_env, std::optional<std::string> passwd_home) {
  if (home_env != nullptr && *home_env != '\0') return fs::path(home_env) / ".ferrows";
  if (passwd_home && !passwd_home->empty()) return fs::path(*passwd_home) / ".ferrows";
  return fs::path(".") / ".ferrows";
}

fs::path config_path() { return config_path_from(std::getenv("HOME"), shell::passwd_home()); }

}  // namespace ferrows::desktop
