// restart_probe: what a restart hands the new program. It holds the sockets
// the program keeps while it runs (a live subscription, the deep-link
// listener and a connection it is serving, the Inspector's listener and a
// connection it is serving) and files opened the way the window's libraries
// open theirs (without close-on-exec), then restarts into itself the way the
// program does (restart_program), as a lister that writes down the
// descriptors it was given.
//
//   restart_probe hold <events-url> <runtime-dir> <out-dir> [walk]
//   restart_probe list <file>
//
// With `walk`, close_range fails with EINVAL (as on kernels without its
// close-on-exec flag), so the restart walks /proc/self/fd instead; the probe
// starts from a soft limit of 64 open files, raised as the program raises it
// at start-up, and holds more descriptors than that when it restarts.
//
// `hold` writes <out-dir>/before (its descriptors just before the exec); the
// lister writes <out-dir>/after. One line per descriptor: "{fd} {target}".
// Exit status 3: a step did not happen in time; 4: the exec failed.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/subscription.hpp"
#include "deep_link/instance.hpp"
#include "inspect/server.hpp"
#include "rt/task.hpp"
#include "shell/process.hpp"
#include "shell/webkit/restart.hpp"
#include "state/state.hpp"

namespace {
bool close_range_fails = false;
constexpr rlim_t kWalkSoftLimit = 64;
}  // namespace

// Stands in for the C library's close_range in this program.
extern "C" int close_range(unsigned int first, unsigned int last, int flags) noexcept {
  if (close_range_fails) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// "{fd} {target}" for each open descriptor but the one reading the folder.
std::string descriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::stoi(name) == ::dirfd(dir)) continue;
    char target[256] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    out += name + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  ::closedir(dir);
  return out;
}

std::size_t sockets_open() {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = descriptors().find(" socket:", at)) != std::string::npos; ++at) ++n;
  return n;
}

[[noreturn]] void give_up(const std::string& what) {
  std::cerr << "restart_probe: " << what << "\n";
  std::exit(3);
}

// A client end, close-on-exec: it must not be what the listing finds.
int connect_stream(int family, const sockaddr* addr, socklen_t len) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, addr, len) != 0) give_up("cannot connect to a listener of its own");
  return fd;
}

int hold(const std::string& events_url, const fs::path& runtime, const fs::path& out) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  const auto ex = io.get_executor();

  // A live subscription: on once its connection marker arrives.
  std::promise<void> connected;
  auto marker = std::make_shared<std::once_flag>();
  auto subscription = ferrows::rt::Task::spawn(
      ex, ferrows::api::run_ws_subscription(events_url, "probe-token", "inspector-event",
                                            [&connected, marker](std::string, ferrows::api::Delivered delivered) {
                                              if (delivered) delivered();
                                              std::call_once(*marker, [&] { connected.set_value(); });
                                            },
                                            {}));
  if (connected.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    give_up("the subscription did not connect");

  // The deep-link listener, serving a connection whose message is not
  // complete yet.
  const fs::path sock = runtime / "ferrows" / "deep-link.sock";
  auto claim = ferrows::deep_link::claim_instance(sock, {});
  if (!claim.socket) give_up("no deep-link socket: " + claim.failure);
  auto listener =
      ferrows::deep_link::Listener::start(ex, std::move(claim.socket), [](std::vector<std::string>) { return true; });
  sockaddr_un unix_addr{};
  unix_addr.sun_family = AF_UNIX;
  std::snprintf(unix_addr.sun_path, sizeof unix_addr.sun_path, "%s", sock.c_str());
  const int link_client = connect_stream(AF_UNIX, reinterpret_cast<sockaddr*>(&unix_addr), sizeof unix_addr);
  (void)::send(link_client, "\0\0", 2, MSG_NOSIGNAL);

  // The Inspector, serving a connection that has not sent its request yet.
  auto state = std::make_shared<ferrows::state::ClientState>("127.0.0.1:0");
  auto bound = ferrows::inspect::bind_listener(ex, {asio::ip::address_v4::loopback(), 0});
  if (!bound) give_up("no Inspector listener");
  const auto port = bound->local_endpoint().port();
  auto inspector = ferrows::inspect::spawn_inspector(ex, std::move(*bound), state);
  sockaddr_in inet_addr{};
  inet_addr.sin_family = AF_INET;
  inet_addr.sin_port = htons(port);
  inet_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int inspector_client = connect_stream(AF_INET, reinterpret_cast<sockaddr*>(&inet_addr), sizeof inet_addr);

  // Seven sockets: the subscription; the deep-link listener, its connection
  // and the client end; the Inspector's listener, its connection and the
  // client end. Wait until both connections were accepted.
  for (int i = 0; i < 2000 && sockets_open() < 7; ++i) ::usleep(10'000);
  if (sockets_open() < 7) give_up("the listeners did not accept:\n" + descriptors());

  // GLib and JavaScriptCore open such files without close-on-exec (random
  // bytes, memory and cgroup facts) and keep them; one sits above the rest.
  const int library_file = ::open("/dev/urandom", O_RDONLY);
  const int library_high = library_file < 0 ? -1 : ::fcntl(library_file, F_DUPFD, 200);
  if (library_file < 0 || library_high < 0) give_up("cannot open /dev/urandom");
  // More of them than the original limit allows: every number below it taken.
  if (close_range_fails) {
    for (int fd = 0; fd >= 0 && fd <= int(kWalkSoftLimit) + 16;) fd = ::dup(library_file);
  }

  std::ofstream(out / "before") << descriptors();
  const std::string reason =
      ferrows::shell::webkit::restart_program(ferrows::shell::webkit::read_self_exe(), {"list", (out / "after").string()});
  std::cerr << "restart_probe: exec failed: " << reason << "\n";
  (void)link_client;
  (void)inspector_client;
  (void)library_high;
  std::_Exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "list") {
    const std::string listing = descriptors();
    std::ofstream(args[1] + ".part") << listing;
    fs::rename(args[1] + ".part", args[1]);
    return 0;
  }
  if ((args.size() == 4 || (args.size() == 5 && args[4] == "walk")) && args[0] == "hold") {
    if (args.size() == 5) {
      close_range_fails = true;
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = kWalkSoftLimit;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) give_up("cannot lower the open-file limit");
      const auto raised = ferrows::shell::raise_open_file_limit();
      if (!raised || raised->soft < 4 * kWalkSoftLimit) give_up("cannot raise the open-file limit");
    }
    return hold(args[1], args[2], args[3]);
  }
  std::cerr << "usage: restart_probe hold <events-url> <runtime-dir> <out-dir> [walk] | restart_probe list <file>\n";
  return 2;
}
