// The open-file limit: raised for the program at start-up, the original
// given back to the programs it starts for the user (the system browser,
// found through a desktop entry registered in a private XDG tree).
#include "shell/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/webkit/restart.hpp"
#include "shell/webkit/system_open.hpp"

// getrlimit as seen from this test: calls made in a child of this process
// (between its fork and exec, where a call not safe there may hang or worse)
// each write a byte to `child_getrlimit_pipe` (write() is safe there).
namespace {
int child_getrlimit_pipe = -1;
pid_t test_pid = 0;
}  // namespace

extern "C" int getrlimit(__rlimit_resource_t resource, struct rlimit* rl) noexcept {
  if (child_getrlimit_pipe >= 0 && ::getpid() != test_pid) (void)!::write(child_getrlimit_pipe, "g", 1);
  return ::prlimit(0, static_cast<__rlimit_resource>(resource), nullptr, rl);
}

namespace ferrows::shell {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Each test starts from a desktop session's usual low soft limit, 256.
class OpenFileLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 512) GTEST_SKIP() << "hard limit " << rl.rlim_max;
    rl.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  rlimit rl{};
};

TEST_F(OpenFileLimit, RaisedForTheProgramAndGivenBackToTheBrowser) {

  const auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised);
  const std::uint64_t expected = std::min<std::uint64_t>(rl.rlim_max, kOpenFileCeiling);
  EXPECT_EQ(raised->original_soft, 256u);
  EXPECT_EQ(raised->hard, static_cast<std::uint64_t>(rl.rlim_max));
  EXPECT_EQ(raised->soft, expected);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, expected);
  EXPECT_EQ(original_open_file_limit(), std::optional<std::uint64_t>(256));

  // The user's default handler of https: a script that writes down its soft
  // limit and its argument.
  std::string tmpl = (fs::temp_directory_path() / "ferrows-open-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path out = dir / "browser-saw";
  const fs::path script = dir / "browser";
  write_file(script, "#!/bin/sh\n{ ulimit -Sn; echo \"$1\"; } > " + out.string() + ".part && mv " + out.string() +
                         ".part " + out.string() + "\n");
  fs::permissions(script, fs::perms(0755));
  write_file(dir / "data/applications/ferrows-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_file(dir / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=ferrows-test-browser.desktop\n");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"})
    ::unsetenv(name);

  // The child that starts the browser only sets the limit made ready for it.
  int calls[2];
  ASSERT_EQ(::pipe2(calls, O_CLOEXEC | O_NONBLOCK), 0);
  test_pid = ::getpid();
  child_getrlimit_pipe = calls[1];
  std::string error;
  ASSERT_TRUE(webkit::open_with_default_handler("https://ferrows.io/account", &error)) << error;
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) ::usleep(10'000);
  child_getrlimit_pipe = -1;
  std::stringstream saw;
  saw << std::ifstream(out).rdbuf();
  EXPECT_EQ(saw.str(), "256\nhttps://ferrows.io/account\n");
  char byte;
  EXPECT_EQ(::read(calls[0], &byte, 1), -1) << "getrlimit was called between fork and exec";
  ::close(calls[0]);
  ::close(calls[1]);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A restart hands the new program the limit the user gave this one (it raises
// it again at start-up and so knows what its own browser gets); an exec that
// fails leaves the raised limit in place.
TEST_F(OpenFileLimit, ARestartStartsFromTheOriginalLimit) {
  const auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised);
  ASSERT_GT(raised->soft, 256u);

  std::string tmpl = (fs::temp_directory_path() / "ferrows-restart-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path out = dir / "restarted-saw";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    webkit::restart_program("/bin/sh", {"-c", "ulimit -Sn > " + out.string()});
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::stringstream saw;
  saw << std::ifstream(out).rdbuf();
  EXPECT_EQ(saw.str(), "256\n");

  EXPECT_FALSE(webkit::restart_program((dir / "no-such-program").string(), {}).empty());
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, raised->soft);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ferrows::shell
