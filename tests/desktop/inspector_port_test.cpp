// The default Inspector port taken by someone else: the run's Inspector moves
// to the next free port after it.
//
// No test here may need a port of the whole machine free (the user's own
// Ferrows may hold 4040). Where the machine lets an unprivileged process make
// a private network namespace (`unshare -rn`), the test of the busy default
// runs this program again inside one, with the real 127.0.0.1:4040; where it
// does not, the same case runs on the machine with another default address
// (RunSettings::default_inspect_addr). One test keeps to the real 4040..4049
// on the machine and is skipped when those ports are not free.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_fixture.hpp"

extern char** environ;

namespace ferrows::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Set in the environment of this program run again inside a private
// network namespace.
constexpr const char* kInPrivateNet = "FERROWS_TEST_IN_PRIVATE_NET";

// Runs `argv` (with `env_extra` added to the environment) and returns its
// exit status, -1 when it could not be started. `quiet` sends its output to
// /dev/null.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& e : env_extra) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether this machine lets us make a network namespace of our own with its
// loopback interface up (some container profiles forbid it).
bool private_net_available() {
  return run_program({"unshare", "-rn", "ip", "link", "set", "lo", "up"}, {}, true) == 0;
}

// Listens on 127.0.0.1:`port` (0: a port the system picks) as "someone
// else". Connections of earlier tests may linger there in TIME_WAIT.
std::optional<tcp::acceptor> hold(asio::io_context& io, unsigned short port) {
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return a;
}

bool port_free(unsigned short port) {
  asio::io_context io;
  return hold(io, port).has_value();
}

// Connects a run with no inspect_addr in the configuration (so the default
// address, `default_addr` when given) and returns inspector_status's answer.
std::string inspector_status_of_default_run(std::optional<std::string> default_addr) {
  TempHome home;
  ServiceThread service;
  FakeEdge edge(service.io.get_executor(), StandardScript{}.script());
  service.start();
  home.write_config("server_addr: " + edge.address() + "\nauth_token: tok\n");
  desktop::RunSettings settings = test_run_settings(home);
  if (default_addr) settings.default_inspect_addr = *default_addr;
  std::string status;
  {
    App app(home, std::move(settings));
    const Answer a = app.call("connect", R"({"ferrows":[{"name":"w","proto":"https","addr":"127.0.0.1:9","subdomain":"w"}]})");
    EXPECT_TRUE(a.ok) << a.text;
    status = app.call("inspector_status").text;
    EXPECT_EQ(app.call("disconnect").text, "null");
  }
  service.stop();
  return status;
}

constexpr const char* kMovedTo4041 = R"({"url":"http://127.0.0.1:4041","detail":"Serving on 127.0.0.1:4041"})";

TEST(InspectorPorts, DefaultPortBusyMovesToTheNextFreeOne) {
  if (std::getenv(kInPrivateNet)) {
    // This program run again in its own network namespace: every port is
    // ours, the real default included.
    asio::io_context io;
    auto busy = hold(io, 4040);
    ASSERT_TRUE(busy) << "4040 is busy in a private network namespace";
    EXPECT_EQ(inspector_status_of_default_run(std::nullopt), kMovedTo4041);
    return;
  }
  if (private_net_available()) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const int status = run_program(
        {"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self,
         "--gtest_filter=InspectorPorts.DefaultPortBusyMovesToTheNextFreeOne"},
        {std::string(kInPrivateNet) + "=1"}, false);
    EXPECT_EQ(status, 0) << "the test failed in its private network namespace (its output is above)";
    return;
  }
  // No namespace here: the same rule from a default address whose port we
  // hold, with the port after it free.
  asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto busy = hold(io, 0);
    ASSERT_TRUE(busy);
    const unsigned short port = busy->local_endpoint().port();
    if (port > 65535 - 9 || !port_free(static_cast<unsigned short>(port + 1))) continue;
    const std::string next = "127.0.0.1:" + std::to_string(port + 1);
    EXPECT_EQ(inspector_status_of_default_run("127.0.0.1:" + std::to_string(port)),
              R"({"url":"http://)" + next + R"(","detail":"Serving on )" + next + R"("})");
    return;
  }
  FAIL() << "found no free port followed by a free port";
}

// The program's own default, on this machine.
TEST(InspectorPorts, TheDefaultRangeIs4040To4049) {
  std::string busy_ports;
  for (unsigned short p = 4040; p <= 4049; ++p) {
    if (!port_free(p)) busy_ports += " " + std::to_string(p);
  }
  if (!busy_ports.empty()) GTEST_SKIP() << "ports of 127.0.0.1:4040-4049 are in use on this machine:" << busy_ports;
  asio::io_context io;
  auto busy = hold(io, 4040);
  ASSERT_TRUE(busy);
  EXPECT_EQ(inspector_status_of_default_run(std::nullopt), kMovedTo4041);
}

}  // namespace
}  // namespace ferrows::test
