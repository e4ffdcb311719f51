#include "shell/webkit/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/log.hpp"
#include "shell/process.hpp"

namespace ferrows::shell::webkit {
namespace {

// The program's own descriptors are all close-on-exec, but GLib and
// JavaScriptCore open theirs (random bytes, /proc and cgroup files) without
// the flag; the new program must get none of them. Only the standard streams
// pass. Where the kernel lacks close_range's flag, the open descriptors are
// walked instead: that takes a descriptor of its own, so it runs before the
// limit on open files is lowered for the exec. A failure to mark is logged.
void keep_only_standard_streams() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const int range_error = errno;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) {
    const int error = errno;
    log::get("ferows_desktop::shell")
        ->error("restart: descriptors not marked close-on-exec: close_range: {}; /proc/self/fd: {}",
                std::strerror(range_error), std::strerror(error));
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(int(fd), F_GETFD);
    if (flags >= 0) ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);  // itself opened close-on-exec
}

}  // namespace

std::string read_self_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    bool link = false;
    for (const auto& s : schemes) {
      const auto& a = argv[i];
      if (a.size() > s.size() && a[s.size()] == ':' &&
          std::equal(s.begin(), s.end(), a.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); }))
        link = true;
    }
    if (!link) out.push_back(argv[i]);
  }
  return out;
}

std::string restart_program(const std::string& exe, const std::vector<std::string>& args) {
  if (exe.empty()) return "the program's path is not known";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  keep_only_standard_streams();
  // The new program starts from the original soft limit on open files and
  // raises it again at start-up, so it too knows the original to give its
  // browser; exec would otherwise pass on the raised one as if it were the
  // user's own.
  rlimit raised{};
  const auto original = original_open_file_limit();
  bool lowered = false;
  if (original && ::getrlimit(RLIMIT_NOFILE, &raised) == 0) {
    const rlimit start{static_cast<rlim_t>(*original), raised.rlim_max};
    lowered = ::setrlimit(RLIMIT_NOFILE, &start) == 0;
  }
  ::execv(exe.c_str(), argv.data());
  const int error = errno;
  if (lowered) ::setrlimit(RLIMIT_NOFILE, &raised);
  return std::strerror(error);
}

}  // namespace ferrows::shell::webkit
