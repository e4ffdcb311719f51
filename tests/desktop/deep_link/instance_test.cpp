// Deep links in the running program over real Unix sockets: a second
// process (the real `ferrows`) handing its links to the first, the stale
// socket, refused messages, the hold until the page listens, and the
// listener's invites and log lines.
#include "deep_link/instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deep_link/framing.hpp"
#include "deep_link/invite.hpp"
#include "deep_link/links.hpp"
#include "deep_link/setup.hpp"
#include "log_capture.hpp"
#include "main/startup.hpp"
#include "recording_shell.hpp"
#include "socket_dir.hpp"

extern char** environ;

namespace ferrows::deep_link {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() : path(test::make_socket_dir("ferrows-deep-link")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<std::string> tokens_sent(const test::RecordingShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events(std::string(kInviteEvent))) out.push_back(e.json().get<std::string>());
  return out;
}

// Runs the real program with `args`, the runtime folder `runtime` and no
// display (and `extra_env`); its exit status, and its standard error in `err`.
int run_ferrows(const fs::path& home, const std::vector<std::string>& args, std::string& err,
                const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string(),
                                       "XDG_DATA_HOME=" + (home / "data").string()};
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  if (const char* path = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
  std::vector<std::string> argv_text = {FERROWS_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const fs::path err_file = home / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, FERROWS_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(err_file);
  std::stringstream text;
  text << in.rdbuf();
  err = text.str();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int connect_raw(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class DeepLinkInstance : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path sock = dir.path / "ferrows" / "deep-link.sock";
  std::shared_ptr<test::RecordingShell> shell = test::RecordingShell::make(2);
  std::unique_ptr<DeepLinks> links;

  // This test process is the first instance, and its page listens.
  void start_first(std::vector<std::string> startup = {}) {
    auto claim = claim_instance(sock, startup);
    ASSERT_FALSE(claim.forwarded);
    ASSERT_TRUE(claim.socket) << claim.failure;
    links = setup_deep_link(shell, std::move(startup), std::move(claim));
    shell->page_listen(std::string(kInviteEvent));
  }
};

TEST_F(DeepLinkInstance, SecondProcessHandsItsLinksToTheFirst) {
  ASSERT_NO_FATAL_FAILURE(start_first({"ferrows://invite/first-own"}));
  struct stat st{};
  ASSERT_EQ(::stat(sock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Started from links: they reach the running instance, this one exits 0
  // (before any window: there is no display here).
  std::string err;
  EXPECT_EQ(run_ferrows(dir.path, {"FEROWS://invite/TOKEN-1", "--not-a-link", "https://FERROWS.io:443/invite/TOKEN-2"},
                        err),
            0)
      << err;
  ASSERT_TRUE(shell->wait_events(std::string(kInviteEvent), 3));
  EXPECT_EQ(tokens_sent(*shell), (std::vector<std::string>{"first-own", "TOKEN-1", "TOKEN-2"}));

  {
    // Started without links: it starts normally (and fails for want of a
    // display). Its look whether an instance runs is no refused message.
    test::LogCapture log("ferows_desktop::deep_link", spdlog::level::debug);
    EXPECT_EQ(run_ferrows(dir.path, {}, err), 1);
    EXPECT_NE(err.find("error running Ferrows"), std::string::npos) << err;
    const std::string probe =
        "debug deep-link: a connection closed without a message (an instance looked whether one runs)";
    for (int i = 0; i < 500 && log.lines().empty(); ++i) ::usleep(10'000);
    EXPECT_EQ(log.lines(), std::vector<std::string>{probe});
  }

  // Started only with links no message can carry: each is logged (scheme and
  // host only) and it ends without a window of its own.
  const std::string oversize = "ferrows://invite/" + std::string(kMaxLinkBytes, 's');
  EXPECT_EQ(run_ferrows(dir.path, {oversize, oversize + "t"}, err, {"SPDLOG_LEVEL=warn"}), 0) << err;
  EXPECT_NE(err.find("deep-link dropped: ferrows://invite (8209 bytes, at most 8192)"), std::string::npos) << err;
  EXPECT_NE(err.find("deep-link dropped: ferrows://invite (8210 bytes, at most 8192)"), std::string::npos) << err;
  EXPECT_EQ(err.find("sss"), std::string::npos);
  EXPECT_EQ(err.find("error running Ferrows"), std::string::npos) << err;
  EXPECT_EQ(tokens_sent(*shell).size(), 3u);

  // A restart that fails leaves the listener serving (a successful exec
  // closes its close-on-exec socket by itself).
  shell->fail_restart("Exec format error");
  EXPECT_FALSE(shell->restart());
  EXPECT_TRUE(fs::is_socket(sock));
  EXPECT_TRUE(claim_instance(sock, {"ferrows://invite/after-failed-restart"}).forwarded);
  ASSERT_TRUE(shell->wait_events(std::string(kInviteEvent), 4));
  EXPECT_EQ(tokens_sent(*shell).back(), "after-failed-restart");
}

// A shell whose page listens for invites as soon as it runs, and which ends
// once `expected` invites were sent.
struct ListeningShell : shell::Shell {
  std::shared_ptr<test::RecordingShell> page;
  std::size_t expected;
  ListeningShell(std::shared_ptr<test::RecordingShell> p, std::size_t n) : page(std::move(p)), expected(n) {}
  std::shared_ptr<shell::AppHandle> handle() override { return page; }
  void set_invoke_handler(shell::InvokeHandler handler) override { page->set_invoke_handler(std::move(handler)); }
  int run() override {
    page->page_listen(std::string(kInviteEvent));
    return page->wait_events(std::string(kInviteEvent), expected) ? 0 : 7;
  }
};

// The first instance's window takes longer to appear than a later instance
// waits for an answer: the later one is still answered at once and exits 0
// (it opens no window of its own), and its link reaches the first one's
// page once.
TEST(DeepLinkStartup, ASlowStartStillAnswersLaterInstances) {
  TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  ::setenv("HOME", dir.path.c_str(), 1);
  const fs::path sock = dir.path / "ferrows" / "deep-link.sock";
  auto page = test::RecordingShell::make(2);
  std::promise<void> window;
  std::shared_future<void> window_made = window.get_future().share();
  int status = -1;
  std::thread first([&] {
    status = desktop::app_main(
        [&]() -> std::expected<std::unique_ptr<shell::Shell>, std::string> {
          window_made.wait();
          return std::make_unique<ListeningShell>(page, 2);
        },
        {}, {"ferrows://invite/first-own"});
  });
  for (int i = 0; i < 1000 && !fs::is_socket(sock); ++i) ::usleep(10'000);
  ASSERT_TRUE(fs::is_socket(sock));

  std::string err;
  const int second = run_ferrows(dir.path, {"ferrows://invite/TOKEN-1"}, err);
  window.set_value();
  first.join();
  EXPECT_EQ(second, 0) << err;
  EXPECT_EQ(err.find("error running Ferrows"), std::string::npos) << err;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tokens_sent(*page), (std::vector<std::string>{"first-own", "TOKEN-1"}));
  page->stop();
}

// A shell whose window closes once the page has its first invite. Its
// close (closed(): what the program does when the window goes, which a
// pending browser sign-in can hold for seconds) is followed by
// `while_closing`, before run() returns; `before_close` runs just before it.
struct ClosingShell : shell::Shell {
  std::shared_ptr<test::RecordingShell> page;
  std::function<void()> before_close, while_closing;
  std::shared_ptr<shell::AppHandle> handle() override { return page; }
  void set_invoke_handler(shell::InvokeHandler handler) override { page->set_invoke_handler(std::move(handler)); }
  int run() override {
    page->page_listen(std::string(kInviteEvent));
    if (!page->wait_events(std::string(kInviteEvent), 1)) return 7;
    before_close();
    closed();
    while_closing();
    return 0;
  }
};

// Once the window starts to close, no link is taken: a later instance finds
// no listener and starts as a program of its own (it does not exit 0 with
// its link dropped), and a connection accepted before the close gets no
// answer for its message, so its sender keeps the link.
TEST(DeepLinkStartup, LinksArrivingWhileTheWindowClosesAreNotTaken) {
  TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  ::setenv("HOME", dir.path.c_str(), 1);
  const fs::path sock = dir.path / "ferrows" / "deep-link.sock";
  auto page = test::RecordingShell::make(2);
  int in_flight = -1;
  int late_status = -1;
  std::string late_err;
  ssize_t answered = -2;
  unsigned char answer = 0;
  auto make = [&]() -> std::expected<std::unique_ptr<shell::Shell>, std::string> {
    auto s = std::make_unique<ClosingShell>();
    s->page = page;
    s->before_close = [&] {
      in_flight = connect_raw(sock);
      timeval guard{20, 0};
      ::setsockopt(in_flight, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
      // Connections are accepted in order: once a later one is answered,
      // the first is accepted and waits for its message.
      EXPECT_TRUE(claim_instance(sock, {"ferrows://invite/before"}).forwarded);
    };
    s->while_closing = [&] {
      const std::string message = encode_message({"ferrows://invite/in-flight"});
      ::send(in_flight, message.data(), message.size(), MSG_NOSIGNAL);
      ::shutdown(in_flight, SHUT_WR);
      answered = ::recv(in_flight, &answer, 1, 0);
      late_status = run_ferrows(dir.path, {"ferrows://invite/late"}, late_err);
    };
    return s;
  };
  const int status = desktop::app_main(make, {}, {"ferrows://invite/first-own"});
  EXPECT_EQ(status, 0);
  ASSERT_GE(in_flight, 0);
  EXPECT_FALSE(answered == 1 && answer == kAccepted) << "a link taken while the window closed";
  ::close(in_flight);
  // Not forwarded: it started as a program of its own (and, without a
  // display here, said why).
  EXPECT_NE(late_status, 0) << late_err;
  EXPECT_NE(late_err.find("error running Ferrows"), std::string::npos) << late_err;
  ASSERT_TRUE(page->wait_events(std::string(kInviteEvent), 2));
  EXPECT_EQ(tokens_sent(*page), (std::vector<std::string>{"first-own", "before"}));
  EXPECT_FALSE(fs::exists(sock));
  page->stop();
}

// A forwarded message the inbox has no room for is refused whole, not taken
// and dropped: its sender keeps its links. Once the page has taken the held
// ones, the next message is taken.
TEST_F(DeepLinkInstance, AMessageWithoutRoomIsNotTaken) {
  std::vector<std::string> startup;
  for (int i = 1; i <= 15; ++i) startup.push_back("ferrows://invite/held-" + std::to_string(i));
  auto claim = claim_instance(sock, startup);
  ASSERT_TRUE(claim.socket) << claim.failure;
  links = setup_deep_link(shell, startup, std::move(claim));

  auto two = claim_instance(sock, {"ferrows://invite/a", "ferrows://invite/b"});
  EXPECT_FALSE(two.forwarded);
  EXPECT_NE(two.failure.find("did not take the links"), std::string::npos) << two.failure;
  EXPECT_TRUE(claim_instance(sock, {"ferrows://invite/sixteenth"}).forwarded);
  EXPECT_FALSE(claim_instance(sock, {"ferrows://invite/seventeenth"}).forwarded);

  shell->page_listen(std::string(kInviteEvent));
  ASSERT_TRUE(shell->wait_events(std::string(kInviteEvent), 16));
  EXPECT_TRUE(claim_instance(sock, {"ferrows://invite/after"}).forwarded);
  ASSERT_TRUE(shell->wait_events(std::string(kInviteEvent), 17));
  const auto tokens = tokens_sent(*shell);
  EXPECT_EQ(tokens[15], "sixteenth");
  EXPECT_EQ(tokens.back(), "after");
  EXPECT_EQ(tokens.size(), 17u);
}

// Leaves at `path` the socket file of an instance that died: bound, never
// listening, so a connect is refused.
void leave_stale_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Instances started together: exactly one of them becomes the first, in
// every round (the others find it listening), whether the folder is new or
// holds the socket of an instance that died (all find it refusing, and only
// one may replace it). Each claimant is a process of its own that keeps what
// it claimed until every one has claimed.
TEST(DeepLinkClaim, InstancesStartedTogetherHaveOneFirst) {
  constexpr int kRounds = 50;
  constexpr int kClaimants = 6;
  for (int round = 0; round < 2 * kRounds; ++round) {
    const bool stale = round % 2 == 1;
    TempDir dir;
    const fs::path sock = dir.path / "ferrows" / "deep-link.sock";
    if (stale) leave_stale_socket(sock);
    int go[2], results[2], release[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kClaimants; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        char c;
        ::close(go[1]);
        ::close(release[1]);
        (void)::read(go[0], &c, 1);  // all start at once: when the parent closes `go`
        auto claim = claim_instance(sock, {});
        const char verdict = claim.socket ? 'F' : claim.failure.empty() ? 'o' : 'x';
        (void)::write(results[1], &verdict, 1);
        (void)::read(release[0], &c, 1);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(results[1]);
    ::close(release[0]);
    std::string verdicts;
    char buf[16];
    for (ssize_t n; verdicts.size() < kClaimants && (n = ::read(results[0], buf, sizeof buf)) > 0;) verdicts.append(buf, n);
    ::close(release[1]);
    ::close(results[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(verdicts.size(), static_cast<std::size_t>(kClaimants)) << "round " << round;
    const std::string where = "round " + std::to_string(round) + (stale ? " (stale socket)" : "");
    ASSERT_EQ(std::count(verdicts.begin(), verdicts.end(), 'F'), 1) << where << ": " << verdicts;
    ASSERT_EQ(std::count(verdicts.begin(), verdicts.end(), 'o'), kClaimants - 1) << where << ": " << verdicts;
    // Only the socket and the claim lock are left in the folder (no name a
    // socket was bound under).
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sock.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"deep-link.lock", "deep-link.sock"})) << "round " << round;
  }
}

// An instance that finds a stale socket replaces it only under the folder's
// claim lock: while another holds the lock (the first instance, between its
// own refused connect and its socket in place) it leaves the stale socket
// alone, and then forwards to the socket the first put there. A lock held
// past the exchange limit fails the claim.
TEST(DeepLinkClaim, AStaleSocketIsReplacedOnlyUnderTheClaimLock) {
  TempDir dir;
  const fs::path sock = dir.path / "ferrows" / "deep-link.sock";
  leave_stale_socket(sock);
  const int lock = ::open((sock.parent_path() / "deep-link.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  struct stat stale{};
  ASSERT_EQ(::lstat(sock.c_str(), &stale), 0);

  Timings short_wait;
  short_wait.exchange = std::chrono::milliseconds(300);
  const Claim refused = claim_instance(sock, {"ferrows://accept/too-late"}, short_wait);
  EXPECT_FALSE(refused.socket);
  EXPECT_FALSE(refused.forwarded);
  EXPECT_TRUE(refused.failure.starts_with("another instance holds " + (sock.parent_path() / "deep-link.lock").string()))
      << refused.failure;

  auto second = std::async(std::launch::async, [&] { return claim_instance(sock, {"ferrows://accept/held"}); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  struct stat now{};
  ASSERT_EQ(::lstat(sock.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, stale.st_ino) << "the stale socket was replaced while another instance held the lock";

  // The first instance puts its socket in place and lets the lock go.
  ::unlink(sock.c_str());
  const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(first, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(first, 4), 0);
  ::flock(lock, LOCK_UN);
  const int conn = ::accept(first, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char buf[4096];
  std::string message;
  for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) message.append(buf, n);
  (void)::write(conn, &kAccepted, 1);
  const Claim claim = second.get();
  EXPECT_TRUE(claim.forwarded) << claim.failure;
  EXPECT_FALSE(claim.socket);
  EXPECT_NE(message.find("ferrows://accept/held"), std::string::npos);
  ::close(conn);
  ::close(first);
  ::close(lock);
}

// The runtime folder is made private when it lets others in; the socket is
// 0600 whatever the umask; a folder that is not this user's is refused.
TEST(DeepLinkRuntimeFolder, ModesAreMadePrivate) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> prepare;  // the folder does not exist yet
    mode_t umask;
    std::optional<mode_t> folder_mode;  // none: refused
    bool logged;                        // the info line about the folder
  };
  const std::vector<Case> cases = {
      {"folder 0777", [](const fs::path& f) { fs::create_directory(f); ::chmod(f.c_str(), 0777); }, 022, 0700, true},
      {"folder 0750", [](const fs::path& f) { fs::create_directory(f); ::chmod(f.c_str(), 0750); }, 022, 0700, true},
      {"folder 0700", [](const fs::path& f) { fs::create_directory(f); ::chmod(f.c_str(), 0700); }, 022, 0700, false},
      {"new folder, umask 000", [](const fs::path&) {}, 0, 0700, false},
      {"symlink to a folder",
       [](const fs::path& f) {
         fs::create_directory(f.parent_path() / "elsewhere");
         ::chmod((f.parent_path() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
       },
       022, std::nullopt, false},
      {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, 022, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path folder = dir.path / "ferrows";
    c.prepare(folder);
    test::LogCapture log("ferows_desktop::deep_link", spdlog::level::info);
    const mode_t old_umask = ::umask(c.umask);
    auto claim = claim_instance(folder / "deep-link.sock", {});
    ::umask(old_umask);
    if (!c.folder_mode) {
      EXPECT_FALSE(claim.socket) << c.what;
      EXPECT_EQ(claim.failure, folder.string() + " is not a folder of this user") << c.what;
      continue;
    }
    ASSERT_TRUE(claim.socket) << c.what << ": " << claim.failure;
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, *c.folder_mode) << c.what;
    ASSERT_EQ(::lstat((folder / "deep-link.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u) << c.what;
    if (c.logged && !log.lines().empty()) {
      EXPECT_TRUE(log.lines()[0].starts_with("info deep-link: " + folder.string() + " was open to others"));
    }
  }
  // Another user's folder (needs root to make one).
  if (::geteuid() == 0) {
    TempDir dir;
    const fs::path folder = dir.path / "ferrows";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0777);
    auto claim = claim_instance(folder / "deep-link.sock", {});
    EXPECT_FALSE(claim.socket);
    EXPECT_EQ(claim.failure, folder.string() + " is not a folder of this user");
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);  // not ours to change
  }
}

// Running out of descriptors makes accept fail for a while; the listener
// waits, accepts again once descriptors are free, and warns once.
TEST_F(DeepLinkInstance, TheListenerOutlivesRunningOutOfDescriptors) {
  ASSERT_NO_FATAL_FAILURE(start_first());
  test::LogCapture log("ferows_desktop::deep_link", spdlog::level::warn);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Lower the limit near what is open now, then take every descriptor but
  // one, which the client's socket gets: the listener then has none.
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ::close(taken.back());
  taken.pop_back();
  const int client = connect_raw(sock);
  ASSERT_GE(client, 0);
  const timeval guard{20, 0};  // a listener that gave up never answers
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  const std::string message = encode_message({"ferrows://invite/after-emfile"});
  ASSERT_EQ(::send(client, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  ::shutdown(client, SHUT_WR);
  // Several failed accepts (the pauses grow from 100 ms), then free them.
  for (int i = 0; i < 300 && log.lines().empty(); ++i) ::usleep(10'000);
  ::usleep(400'000);
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &original);

  char answer = 0;
  EXPECT_EQ(::recv(client, &answer, 1, 0), 1);
  EXPECT_EQ(answer, static_cast<char>(kAccepted));
  ::close(client);
  ASSERT_TRUE(shell->wait_events(std::string(kInviteEvent), 1));
  EXPECT_EQ(tokens_sent(*shell), std::vector<std::string>{"after-emfile"});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0], "warning deep-link: accepting failed, trying again: Too many open files");
}

TEST_F(DeepLinkInstance, StaleSocketIsReplaced) {
  // A socket file whose instance is gone refuses connections.
  fs::create_directories(sock.parent_path());
  ::chmod(sock.parent_path().c_str(), 0700);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(sock));
  ASSERT_NO_FATAL_FAILURE(start_first());

  auto second = claim_instance(sock, {"ferrows://accept/after-stale"});
  EXPECT_TRUE(second.forwarded) << second.failure;
  ASSERT_TRUE(shell->wait_events(std::string(kInviteEvent), 1));
  EXPECT_EQ(tokens_sent(*shell), std::vector<std::string>{"after-stale"});

  // The first instance ending removes its socket file.
  links.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}

TEST_F(DeepLinkInstance, BadMessagesAreRefusedWithoutHarm) {
  ASSERT_NO_FATAL_FAILURE(start_first());
  test::LogCapture log("ferows_desktop::deep_link", spdlog::level::warn);
  const std::string big_header("\x00\x00\x10\x00", 4);  // 1 MiB
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"empty length", std::string(4, '\0')},
      {"oversize, header only", std::string("\x01\x20\x00\x00", 4)},
      {"oversize with a body", big_header + std::string(256 * 1024, 'a')},
      {"truncated", encode_message({"ferrows://invite/cut"}).substr(0, 12)},
      {"not a URL", encode_message({"ferrows://invite/ok", "no url"})},
      {"17 links", encode_message(std::vector<std::string>(17, "ferrows://invite/many"))},
      {"nothing", ""},
  };
  for (const auto& [name, bytes] : bad) {
    const int fd = connect_raw(sock);
    ASSERT_GE(fd, 0) << name;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // refused while still sending
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    EXPECT_NE(::recv(fd, &answer, 1, 0), 1) << name << ": refused without an answer";
    ::close(fd);
  }
  // Nothing of them reached the page, and the listener still takes links.
  auto good = claim_instance(sock, {"ferrows://invite/still-works"});
  EXPECT_TRUE(good.forwarded) << good.failure;
  ASSERT_TRUE(shell->wait_events(std::string(kInviteEvent), 1));
  EXPECT_EQ(tokens_sent(*shell), std::vector<std::string>{"still-works"});
  EXPECT_NE(log.text().find("deep-link: refused a forwarded message: a link of 0 bytes"), std::string::npos)
      << log.text();
}

// Another user who reaches the socket gets no answer, and its links go nowhere.
TEST_F(DeepLinkInstance, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_NO_FATAL_FAILURE(start_first());
  ::chmod(dir.path.c_str(), 0711);  // let the other user reach it
  ::chmod(sock.parent_path().c_str(), 0777);
  ::chmod(sock.c_str(), 0777);
  const std::string message = encode_message({"ferrows://invite/from-nobody"});
  const std::string path = sock.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    ::_exit(::recv(fd, &answer, 1, 0) == 1 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 2: setuid failed; 3: could not connect";
  // The same user still gets through, and only its link arrives.
  EXPECT_TRUE(claim_instance(sock, {"ferrows://invite/from-me"}).forwarded);
  ASSERT_TRUE(shell->wait_events(std::string(kInviteEvent), 1));
  EXPECT_EQ(tokens_sent(*shell), std::vector<std::string>{"from-me"});
}

TEST(DeepLinkHold, LinksWaitForThePageAndTheSeventeenthIsDropped) {
  auto shell = test::RecordingShell::make(2);
  test::LogCapture link_log("ferows_desktop::deep_link", spdlog::level::warn);
  test::LogCapture setup_log("ferows_desktop", spdlog::level::warn);

  std::vector<std::string> startup = {"ferrows://invite/" + std::string(kMaxLinkBytes, 'x')};
  for (int i = 1; i <= 17; ++i) startup.push_back("ferrows://invite/held-" + std::to_string(i));
  // Without XDG_RUNTIME_DIR nothing is forwarded and nothing listens.
  auto claim = claim_instance(fs::path(), startup);
  EXPECT_FALSE(claim.forwarded);
  EXPECT_FALSE(claim.socket);
  auto links = setup_deep_link(shell, startup, std::move(claim));
  EXPECT_EQ(setup_log.lines(), std::vector<std::string>{"warning deep-link setup failed: XDG_RUNTIME_DIR is not set"});

  EXPECT_TRUE(tokens_sent(*shell).empty());
  shell->page_listen(std::string(kInviteEvent));
  std::vector<std::string> expected;
  for (int i = 1; i <= 16; ++i) expected.push_back("held-" + std::to_string(i));
  EXPECT_EQ(tokens_sent(*shell), expected);
  const auto warned = link_log.lines();
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0], "warning deep-link dropped: ferrows://invite (8209 bytes, at most 8192)");
  EXPECT_EQ(warned[1], "warning deep-link dropped: ferrows://invite (16 links already wait for the page)");

  // Once the page listens, links pass at once.
  links->inbox->push("ferrows://invite/later");
  EXPECT_EQ(tokens_sent(*shell).back(), "later");
}

TEST(DeepLinkListener, InvitesInOrderAndNoTokenInTheLog) {
  auto shell = test::RecordingShell::make(2);
  auto links = setup_deep_link(shell, {}, Claim{});  // another instance listens: silent
  test::LogCapture log("ferows_desktop::deep_link", spdlog::level::debug);
  const std::string event(kNewUrlEvent);

  shell->deliver_native(event, R"(["ferrows://invite/abcdefgh-secret-1","https://example.com/x?secret","ferows://accept?token=zyxwvuts-secret-2"])");
  EXPECT_EQ(tokens_sent(*shell), (std::vector<std::string>{"abcdefgh-secret-1", "zyxwvuts-secret-2"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info deep-link received: ferrows://invite",
                             "debug deep-link: parsed invite token (prefix=abcdefgh\u2026)",
                             "info deep-link received: https://example.com",
                             "debug deep-link: URL doesn't match any known invite shape",
                             "info deep-link received: ferows://accept",
                             "debug deep-link: parsed invite token (prefix=zyxwvuts\u2026)",
                         }));

  // A malformed event is ignored whole, without a log line.
  for (const char* payload : {R"({"url":"ferrows://invite/a"})", R"("ferrows://invite/a")",
                              R"(["ferrows://invite/a", 5])", R"(["ferrows://invite/a", "not a url"])", "not json"}) {
    shell->deliver_native(event, payload);
  }
  EXPECT_EQ(tokens_sent(*shell).size(), 2u);
  EXPECT_EQ(log.lines().size(), 6u);

  // A page that cannot receive: a warning, and the next link is still handled.
  shell->set_emit_result(false);
  shell->deliver_native(event, R"(["ferrows://invite/short","ferrows://invite/second"])");
  EXPECT_EQ(tokens_sent(*shell).size(), 4u);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "warning deep-link: failed to emit event to frontend: the page could not receive it"),
            2);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "debug deep-link: parsed invite token (prefix=short\u2026)"),
            lines.end());
}

}  // namespace
}  // namespace ferrows::deep_link
