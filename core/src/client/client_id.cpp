#include "client/client_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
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

// The identifiers still to write, per file; each queued save writes whatever
// is latest when its turn comes (or nothing, when an earlier turn already
// wrote it). Never destroyed: a save may still run at exit.
struct PendingSaves {
  std::mutex mutex;
  std::condition_variable done;
  std::map<fs::path, std::string> ids;
  int queued = 0;
  std::mutex write;  // one save at a time
};

PendingSaves& pending_saves() {
  static auto* pending = new PendingSaves;
  return *pending;
}

}  // namespace

void save_client_id_soon(const fs::path& path, std::string id) {
  PendingSaves& pending = pending_saves();
  {
    std::lock_guard lock(pending.mutex);
    pending.ids.insert_or_assign(path, std::move(id));
    ++pending.queued;
  }
  rt::run_blocking_detached([path, &pending] {
    {
      std::lock_guard turn(pending.write);
      std::optional<std::string> latest;
      {
        std::lock_guard lock(pending.mutex);
        if (auto it = pending.ids.find(path); it != pending.ids.end()) {
          latest = std::move(it->second);
          pending.ids.erase(it);
        }
      }
      if (latest) save_client_id(path, *latest);
    }
    std::lock_guard lock(pending.mutex);
    if (--pending.queued == 0) pending.done.notify_all();
  });
}

void wait_for_client_id_saves() {
  PendingSaves& pending = pending_saves();
  std::unique_lock lock(pending.mutex);
  pending.done.wait(lock, [&] { return pending.queued == 0; });
}

}  // namespace ferrows::client
