#include "client/client_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "state/model.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace ferrows::client {
namespace fs = std::filesystem;
namespace {

auto logger() { return log::get("ferows_core::client::model"); }

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes the whole text to a fresh 0600 file beside `path`, flushes it to
// disk and renames it over `path`; the old file stays whole on any failure.
std::optional<std::string> replace_file(const fs::path& path, const std::string& text) {
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = path;
    temp += "." + state::random_hex_id() + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return os_error_text(errno);
  }
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error_text(err);
  };
  for (std::size_t done = 0; done < text.size();) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
  ::close(fd);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> client_id_path() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "ferrows" / "client_id";
}

std::string load_client_id(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return {};
    logger()->warn("could not read client_id from {}: {}", path.string(), os_error_text(err));
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    logger()->warn("could not read client_id from {}: {}", path.string(), "read error");
    return {};
  }
  const std::string bytes = text.str();
  if (!text::is_valid_utf8(bytes)) {
    logger()->warn("could not read client_id from {}: {}", path.string(), "stream did not contain valid UTF-8");
    return {};
  }
  return std::string(text::trim_white_space(bytes));
}

void save_client_id(const fs::path& path, const std::string& id) {
  const fs::path folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) {
    logger()->warn("could not create {}: {}", folder.string(), ec.message());
    return;
  }
  if (auto err = replace_file(path, id)) {
    logger()->warn("could not save client_id to {}: {}", path.string(), *err);
  }
}

namespace {

// The identifiers not yet on disk, per file: the newest one given for each,
// kept until it is written (so a reader sees it meanwhile). One job at a time
// writes them on the blocking pool; the others wait here, not on a worker
// thread. Never destroyed: a save may still run at exit.
struct PendingSaves {
  struct Unwritten {
    std::string id;
    std::uint64_t given = 0;  // which call gave it
  };
  std::mutex mutex;
  std::condition_variable done;
  std::map<fs::path, Unwritten> unwritten;
  std::uint64_t calls = 0;
  bool job_running = false;
};

PendingSaves& pending_saves() {
  static auto* pending = new PendingSaves;
  return *pending;
}

// Writes one unwritten identifier, then hands the pool back: when more wait,
// it posts one more job behind whatever else the pool has queued.
void save_one(PendingSaves& pending) {
  fs::path path;
  PendingSaves::Unwritten taken;
  {
    std::lock_guard lock(pending.mutex);
    const auto first = pending.unwritten.begin();
    path = first->first;
    taken = first->second;
  }
  try {
    save_client_id(path, taken.id);
  } catch (const std::exception& e) {
    logger()->error("could not save client_id to {}: {}", path.string(), e.what());
  } catch (...) {
    logger()->error("could not save client_id to {}: unknown exception", path.string());
  }
  std::lock_guard lock(pending.mutex);
  // A newer identifier given meanwhile stays for the next job.
  if (auto it = pending.unwritten.find(path); it != pending.unwritten.end() && it->second.given == taken.given)
    pending.unwritten.erase(it);
  if (pending.unwritten.empty()) {
    pending.job_running = false;
    pending.done.notify_all();
  } else {
    rt::run_blocking_detached([&pending] { save_one(pending); });
  }
}

}  // namespace

void save_client_id_soon(const fs::path& path, std::string id) {
  PendingSaves& pending = pending_saves();
  std::lock_guard lock(pending.mutex);
  pending.unwritten.insert_or_assign(path, PendingSaves::Unwritten{std::move(id), ++pending.calls});
  if (pending.job_running) return;
  pending.job_running = true;
  rt::run_blocking_detached([&pending] { save_one(pending); });
}

std::string latest_client_id(const fs::path& path) {
  PendingSaves& pending = pending_saves();
  {
    std::lock_guard lock(pending.mutex);
    if (auto it = pending.unwritten.find(path); it != pending.unwritten.end()) return it->second.id;
  }
  return load_client_id(path);
}

void wait_for_client_id_saves() {
  PendingSaves& pending = pending_saves();
  std::unique_lock lock(pending.mutex);
  pending.done.wait(lock, [&] { return !pending.job_running; });
}

}  // namespace ferrows::client
