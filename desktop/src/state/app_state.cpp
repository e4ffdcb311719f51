#include "state/app_state.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace ferrows::desktop {

namespace fs = std::filesystem;

void RunningEngine::stop(bool keep_engine) {
  run_end->end();
  watcher.abort();
  inspector_handle.abort();
  if (!keep_engine) engine_handle.abort();
}

std::uint64_t next_run_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

fs::path config_path_from(const char* home_env, std::optional<std::string> passwd_home) {
  if (home_env != nullptr && *home_env != '\0') return fs::path(home_env) / ".ferrows";
  if (passwd_home && !passwd_home->empty()) return fs::path(*passwd_home) / ".ferrows";
  return fs::path(".") / ".ferrows";
}

fs::path config_path() {
  std::optional<std::string> passwd_home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir) {
    passwd_home = found->pw_dir;
  }
  return config_path_from(std::getenv("HOME"), std::move(passwd_home));
}

}  // namespace ferrows::desktop
