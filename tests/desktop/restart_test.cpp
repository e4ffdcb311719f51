// What the program hands on when it restarts: the exec replaces it with the
// new program, which must get no socket of the old one (nothing there owns
// them; a live subscription would stay open to the service). The probe holds
// a subscription to the fake events server, the deep-link and Inspector
// listeners, each serving a connection, and files opened without
// close-on-exec as the window's libraries open theirs, then restarts into a
// lister.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_api.hpp"
#include "fake_events.hpp"
#include "socket_dir.hpp"

extern char** environ;

namespace ferrows::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// The descriptor numbers of a listing ("{fd} {target}" lines).
std::vector<int> numbers(const std::string& listing) {
  std::vector<int> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) out.push_back(std::stoi(line));
  std::sort(out.begin(), out.end());
  return out;
}

// Both ways of marking the descriptors: close_range, and (where the kernel
// lacks its flag) the walk of /proc/self/fd with more descriptors open than
// the original limit on open files that the new program gets.
TEST(Restart, TheNewProgramGetsOnlyTheStandardStreams) {
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk of /proc/self/fd" : "close_range");
    auto events = std::make_shared<FakeEvents>();
    FakeApi fake(FakeApi::Scheme::http);
    fake.events(events);
    const fs::path dir = make_socket_dir("ferrows-restart");
    const std::string url = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/api/v1/teams/t1/ferrows/f-1/events";

    std::vector<std::string> args = {FERROWS_RESTART_PROBE, "hold", url, dir.string(), dir.string()};
    if (walk) args.push_back("walk");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only the standard streams pass from this test into the probe.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, FERROWS_RESTART_PROBE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    const std::string before = read_text(dir / "before");
    const std::string after = read_text(dir / "after");
    EXPECT_EQ(events->handshakes().size(), 1u);
    std::size_t sockets = 0;
    for (std::size_t at = 0; (at = before.find(" socket:", at)) != std::string::npos; ++at) ++sockets;
    EXPECT_GE(sockets, 7u) << before;  // what it held
    EXPECT_NE(before.find(" /dev/urandom"), std::string::npos) << before;
    if (walk) EXPECT_GT(numbers(before).size(), 64u) << before;
    EXPECT_EQ(numbers(after), (std::vector<int>{0, 1, 2})) << after;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace ferrows::test
