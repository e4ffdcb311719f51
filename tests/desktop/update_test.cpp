// In-app updates through the dispatcher: update_check and update_install
// against an update feed served over HTTPS with the test CA, packages signed
// with a throw-away minisign key made at test time (Debian's minisign), the
// program file standing in a temporary folder.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "desktop_fixture.hpp"
#include "tls_server.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

// Runs the updater end to end through the app's update_check and update_install calls, and tests
// its version order and progress throttle directly as units. UpdateRig builds a temporary home,
// starts a FeedServer on the service thread, makes a minisign key pair, writes an old program
// script and builds the App with settings aimed at that feed. publish signs a package and serves
// both the feed JSON and the package. Served records let each test shape a reply: status, a
// missing Content-Length, piece size, gaps, and holds or stalls that wait for release(). The tests
// then check the answer text, the program file, the files in its folder, restart counts and the
// emitted events.
extern char** environ;

namespace ferrows::test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, because the iterator over the failed
// stream is at its end at once.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is closed at the end of the statement, so a read that follows sees all the
// bytes.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Runs a program by argv (no shell); true when it exits with status 0.
bool run_program(std::vector<std::string> args) {
  // The pointers come from the by-value copy `args`, so they stay valid until the child is
  // spawned; posix_spawnp needs the trailing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's standard output goes to /dev/null; its standard error is inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]; a nonzero rc means no child was started, so there is
  // nothing to wait for.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Standard Base64 with padding: every three bytes become four characters, so a 4-byte input gives
// one full group plus a one-byte tail, 8 characters in all.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing the test as `i + 2 < size` instead of `i < size - 2` avoids unsigned wrap-around when
  // the input is shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // The tail has one or two leftover bytes, or none. One byte gives two characters and "==", two
  // bytes give three and "=", and none adds nothing, so an empty input gives an empty string.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// A minisign key pair in `dir`, made with `minisign -G`.
struct SigningKey {
  fs::path pub, sec;
  // -G makes the pair, -f lets it overwrite files from an earlier run and -W leaves the secret key
  // without a password, so signing needs no prompt. EXPECT, not ASSERT, because a constructor
  // cannot return early from a test.
  SigningKey(const fs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    EXPECT_TRUE(run_program({"minisign", "-G", "-f", "-W", "-p", pub.string(), "-s", sec.string()}));
  }
  // The setting form: the Base64 of the public key file.
  std::string setting() const { return base64(read_file(pub)); }
  // The signature file of `bytes`, as the feed carries it (Base64).
  std::string sign(const fs::path& dir, const std::string& bytes, bool legacy = false) const {
    // Every call reuses the same file names in `dir`, so each signature overwrites the one before.
    // The result is the raw signature file; publish and the trusted-comment case turn it into
    // Base64 before placing it in the feed.
    const fs::path file = dir / "to-sign";
    write_file(file, bytes);
    std::vector<std::string> args{"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x",
                                  (dir / "to-sign.minisig").string(), "-t", "ferrows test package"};
    // -l makes the legacy signature form instead of the prehashed default.
    if (legacy) args.push_back("-l");
    EXPECT_TRUE(run_program(args));
    return read_file(dir / "to-sign.minisig");
  }
};

// One served file: its bytes and how they are sent.
struct Served {
  std::string body;
  // Sent in the status line; the reason phrase is " OK" only for 200 and " Other" for every other
  // code.
  unsigned status = 200;
  // When false, no length header is sent, and the client can only find the end of the body when
  // the stream closes.
  bool content_length = true;
  // Must be above zero, because the send loop advances by it.
  std::size_t piece = 16 * 1024;  // bytes per write
  bool hold = false;              // wait for release() before sending
  std::chrono::milliseconds gap{0};        // pause between pieces
  std::optional<std::size_t> stall_after;  // body bytes sent before waiting for release()
};

// The update feed and its packages over HTTPS on a loopback port.
class FeedServer {
 public:
  // The TLS server runs serve as a coroutine for each accepted connection, using the shared test
  // PKI's server certificate.
  explicit FeedServer(asio::any_io_executor ex)
      : server_(ex, TestPki::shared().server, [this](ServerStream& s) { return serve(s); }) {}

  // Replaces any earlier reply for the path. It takes effect on the next request, because serve
  // copies the entry when a request arrives.
  void put(const std::string& path, Served f) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(f);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server_.port()) + path; }
  // Counts every request for the path, including those answered 404.
  int requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(requested_.begin(), requested_.end(), path));
  }
  // The flag is never cleared, so after one release every later hold or stall passes within one 5
  // ms poll.
  void release() { released_ = true; }

 private:
  awaitable<void> serve(ServerStream& s) {
    const std::string head = co_await read_request_head(s);
    const auto sp1 = head.find(' ');
    // Takes the path between the first two spaces of the request line, e.g. "GET /pkg HTTP/1.1"
    // gives "/pkg".
    const std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
    // Reply for any path that was never put.
    Served f{.body = "not here", .status = 404};
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(path);
      // Copied under the lock, so a put from the test thread cannot change a reply while it is
      // being sent.
      if (auto it = files_.find(path); it != files_.end()) f = it->second;
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    // as_tuple hands a timer error back as a value instead of throwing it inside the coroutine.
    auto pause = [&](std::chrono::milliseconds d) -> awaitable<void> {
      t.expires_after(d);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    auto until_released = [&]() -> awaitable<void> {
      while (!released_) co_await pause(5ms);
    };
    // A held reply sends not even the status line until release.
    if (f.hold) co_await until_released();
    std::string out = "HTTP/1.1 " + std::to_string(f.status) + (f.status == 200 ? " OK" : " Other") + "\r\n";
    if (f.content_length) out += "Content-Length: " + std::to_string(f.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    // Stops at the first write error, such as the client hanging up. For example, a 4000-byte body
    // with 50-byte pieces takes 80 writes.
    for (std::size_t at = 0; !ec && at < f.body.size(); at += f.piece) {
      // The check runs only at piece boundaries. With 500-byte pieces and stall_after 1000, the
      // pieces at 0 and 500 are sent, then the send waits before offset 1000.
      if (f.stall_after && at >= *f.stall_after) co_await until_released();
      // No gap comes before the first piece, only between pieces.
      if (at > 0 && f.gap.count() > 0) co_await pause(f.gap);
      std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(f.body.data() + at, std::min(f.piece, f.body.size() - at)),
                                                   asio::as_tuple(asio::use_awaitable));
    }
    // Without a length, the end of the stream ends the body.
    co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  // Guards files_ and requested_; it is mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Served> files_;
  std::vector<std::string> requested_;
  // Atomic because the test thread sets it while serve coroutines on the service thread read it.
  std::atomic<bool> released_{false};
  // Declared last, so it is built after the members its handler uses and is destroyed before them.
  TlsTestServer server_;
};

// ordered_json keeps the keys in the order given. notes and date are JSON values, so a case can
// pass a number or leave out text.
std::string feed_json(const std::string& version, const ojson& platforms, const ojson& notes = "Fixes.\nFaster start.",
                      const ojson& date = "2026-11-30T12:00:00Z") {
  return ojson{{"version", version}, {"notes", notes}, {"pub_date", date}, {"platforms", platforms}}.dump();
}

// The tests compare the program file against this to show that a failed install left it untouched.
const std::string kOldProgram = "#!/bin/sh\necho old\n";

// The program with its file in a temporary folder, a feed server and a key.
struct UpdateRig {
  TempHome home;
  // Runs the I/O for the feed server and for any FakeEdge a test creates.
  ServiceThread service;
  std::unique_ptr<FeedServer> feed;
  std::unique_ptr<SigningKey> key;
  std::unique_ptr<App> app;
  fs::path program;

  // Order matters here. The feed server is built on the service executor before start, and the key
  // exists before the settings, which read its public file. adjust runs last, so it can override
  // any updater setting written above.
  explicit UpdateRig(std::function<void(desktop::RunSettings&)> adjust = {}) {
    feed = std::make_unique<FeedServer>(service.io.get_executor());
    service.start();
    key = std::make_unique<SigningKey>(home.dir, "release");
    fs::create_directories(home.dir / "bin");
    program = home.dir / "bin" / "ferrows";
    write_file(program, kOldProgram);
    // 0755 is also the mode a successful install is expected to keep.
    fs::permissions(program, fs::perms(0755));
    desktop::RunSettings settings = test_run_settings(home);
    settings.updater.feed_url = feed->url("/latest.json");
    settings.updater.public_key = key->setting();
    settings.updater.trust_anchors_pem = TestPki::shared().ca_pem;
    if (adjust) adjust(settings);
    app = std::make_unique<App>(home, std::move(settings));
    // Set after the App is built; tests may change it again later, for example to an empty path.
    app->shell->set_program_path(program.string());
  }
  // release first lets held and stalled replies finish; the app is destroyed while the service
  // thread still runs, and the thread is stopped last.
  ~UpdateRig() {
    feed->release();
    app.reset();
    service.stop();
  }
  // Publishes version `version` whose package is `bytes`, signed by `signer`.
  void publish(const std::string& version, const std::string& bytes, const SigningKey* signer = nullptr,
               bool legacy = false) {
    // Signs with the rig's own key unless another signer is given. The feed lists only
    // linux-x86_64, and every other Served field keeps its default.
    const std::string sig = base64((signer ? *signer : *key).sign(home.dir, bytes, legacy));
    feed->put("/latest.json", {.body = feed_json(version, {{"linux-x86_64", {{"url", feed->url("/pkg")}, {"signature", sig}}}})});
    feed->put("/pkg", {.body = bytes});
  }
  std::vector<ojson> progress() const {
    std::vector<ojson> out;
    // Each payload is parsed in the order it was sent, so back() is the latest phase.
    for (const auto& e : app->shell->events("update-progress")) out.push_back(ojson::parse(e.payload));
    return out;
  }
  // The install flag is clear again: a check is not refused as "being installed".
  bool installing_cleared() { return app->call("update_check").text != "An update is being installed."; }
};

// resize pads with `fill` or cuts the text short. The header is 19 bytes, so package_of(10) keeps
// only its first line, while package_of(3000) adds 2981 fill bytes.
std::string package_of(std::size_t size, char fill = 'p') {
  std::string p = "#!/bin/sh\necho new\n";
  p.resize(size, fill);
  return p;
}

// One rig serves every case, and each case replaces the feed. The current version reported is
// 0.0.77.
TEST(UpdateCheck, AnswersTheStatusRecord) {
  UpdateRig rig;
  struct Case {
    const char* what;
    std::string feed;
    std::string expected;
  };
  // The signature here is never checked, because update_check is expected to succeed with it; only
  // update_install downloads and verifies.
  const ojson linux_entry{{"linux-x86_64", {{"url", rig.feed->url("/pkg")}, {"signature", "c2ln"}}}};
  // Blank or whitespace-only notes and dates, and a date that is not a string, come back as null.
  // Text that is not blank is kept exactly as sent, spaces included. A pre-release of 0.0.77 is
  // older than 0.0.77, and a feed with only another platform gives unsupported true.
  const std::vector<Case> cases = {
      {"newer version", feed_json("0.1.0", linux_entry),
       R"({"currentVersion":"0.0.77","available":true,"version":"0.1.0","notes":"Fixes.\nFaster start.","date":"2026-11-30T12:00:00Z","unsupported":false})"},
      {"blank notes, numeric date", feed_json("0.0.78-beta.1", linux_entry, "  \n ", 20261130),
       R"({"currentVersion":"0.0.77","available":true,"version":"0.0.78-beta.1","notes":null,"date":null,"unsupported":false})"},
      {"notes and date of Unicode white space only", feed_json("0.1.0", linux_entry, "\u00a0\u3000\n", "\u2003\u0085"),
       R"({"currentVersion":"0.0.77","available":true,"version":"0.1.0","notes":null,"date":null,"unsupported":false})"},
      {"text kept untrimmed, no notes", ojson{{"version", "1.0.0"}, {"pub_date", " 2026 "}, {"platforms", linux_entry}}.dump(),
       R"({"currentVersion":"0.0.77","available":true,"version":"1.0.0","notes":null,"date":" 2026 ","unsupported":false})"},
      {"same version", feed_json("0.0.77", linux_entry),
       R"({"currentVersion":"0.0.77","available":false,"version":null,"notes":null,"date":null,"unsupported":false})"},
      {"older, and a pre-release of ours", feed_json("0.0.77-rc.1", linux_entry),
       R"({"currentVersion":"0.0.77","available":false,"version":null,"notes":null,"date":null,"unsupported":false})"},
      {"no package for this platform", feed_json("0.2.0", {{"windows-x86_64", {{"url", "https://x/y"}, {"signature", "c2ln"}}}}),
       R"({"currentVersion":"0.0.77","available":false,"version":null,"notes":null,"date":null,"unsupported":true})"},
  };
  for (const auto& c : cases) {
    rig.feed->put("/latest.json", {.body = c.feed});
    const Answer a = rig.app->call("update_check");
    EXPECT_TRUE(a.ok) << c.what << ": " << a.text;
    EXPECT_EQ(a.text, c.expected) << c.what;
  }
}

TEST(UpdateCheck, FailsWithTheFeedsProblem) {
  UpdateRig rig;
  // A server error, a JSON array, a version without three numbers, and an entry without a url each
  // give their own message after the common prefix.
  const std::vector<std::pair<Served, std::string>> cases = {
      {{.body = "oops", .status = 500}, "Could not check for updates: the update feed answered 500 Internal Server Error"},
      {{.body = "[1,2]"}, "Could not check for updates: the update feed is not a JSON object"},
      {{.body = feed_json("v1", {})}, "Could not check for updates: the update feed's version v1 is not a semantic version"},
      {{.body = feed_json("9.0.0", {{"linux-x86_64", {{"signature", "c2ln"}}}})},
       "Could not check for updates: the update feed's entry for linux-x86_64 has no url"},
  };
  for (const auto& [served, expected] : cases) {
    rig.feed->put("/latest.json", served);
    EXPECT_EQ(rig.app->call("update_check").text, expected);
  }
  // A server whose certificate the trust anchors do not vouch for.
  UpdateRig untrusted([](desktop::RunSettings& s) { s.updater.trust_anchors_pem = TestPki::untrusted().ca_pem; });
  untrusted.publish("1.0.0", package_of(10));
  const Answer a = untrusted.app->call("update_check");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.text.starts_with("Could not check for updates: error sending request for url (https://127.0.0.1:"))
      << a.text;
}

TEST(UpdateCheck, AnUnconfiguredBuildNeverChecksNorInstalls) {
  // The loop uses a member pointer to blank each of the two settings in turn, with the other left
  // set.
  for (auto blank : {&updater::Settings::feed_url, &updater::Settings::public_key}) {
    UpdateRig rig([blank](desktop::RunSettings& s) { s.updater.*blank = ""; });
    rig.publish("1.0.0", package_of(1000));
    EXPECT_EQ(rig.app->call("update_check").text, "Could not check for updates: updates are not configured in this build");
    EXPECT_EQ(rig.app->call("update_install").text,
              "Could not check for updates: updates are not configured in this build");
    // The feed is served, so zero requests shows that neither call went to the network.
    EXPECT_EQ(rig.feed->requests("/latest.json"), 0);
    EXPECT_EQ(read_file(rig.program), kOldProgram);
  }
}

// invoke returns a future for the answer; wait_restarts blocks until the shell has recorded one
// restart.
TEST(UpdateInstall, InstallsAVerifiedPackageAndRestarts) {
  // Both signature forms: prehashed (minisign's default) and legacy.
  for (bool legacy : {false, true}) {
    UpdateRig rig;
    const std::string package = package_of(300 * 1024);
    rig.publish("0.1.0", package, nullptr, legacy);
    auto pending = rig.app->shell->invoke("update_install");
    ASSERT_TRUE(rig.app->shell->wait_restarts(1)) << "legacy " << legacy;
    EXPECT_EQ(read_file(rig.program), package);
    // The new file keeps mode 0755.
    EXPECT_EQ(fs::status(rig.program).permissions() & fs::perms::all, fs::perms(0755));
    // Nothing is left beside the program.
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.program.parent_path()), fs::directory_iterator()), 1);
    // The call is never answered (the program is starting anew): its answer
    // channel goes away unused.
    EXPECT_THROW(pending.get(), std::future_error);
    const auto progress = rig.progress();
    ASSERT_FALSE(progress.empty());
    // The last progress event is the install phase, carrying the full size as both counts.
    EXPECT_EQ(progress.back().dump(),
              ojson({{"phase", "installing"}, {"downloaded", package.size()}, {"total", package.size()}}).dump());
    // Still installing (the program is being replaced): a check is refused,
    // and so is a second install.
    EXPECT_EQ(rig.app->call("update_check").text, "An update is being installed.");
    EXPECT_EQ(rig.app->call("update_install").text, "An update is already being installed.");
  }
}

// The program file is replaced but the program cannot start itself again:
// the call is answered, the flag is clear, and the page learns that the
// engine it stopped is gone.
TEST(UpdateInstall, AFailedRestartIsAnsweredAndLeavesTheProgramUsable) {
  // Each pass runs with and without a running engine. With one, stopping it gives exactly one
  // error event; without one, there is none.
  for (bool connected : {true, false}) {
    UpdateRig rig;
    std::optional<FakeEdge> edge;
    if (connected) {
      // Sets up a fake edge, writes a config that points at it and connects one ferrow, so that an
      // engine is running.
      edge.emplace(rig.service.io.get_executor(), StandardScript{}.script());
      rig.home.write_config("server_addr: " + edge->address() + "\nauth_token: tok\ninspect_addr: \"127.0.0.1:0\"\n");
      ASSERT_TRUE(rig.app->call("reload_config").ok);
      const std::string ferrow = ojson{{"name", "web"}, {"proto", "https"}, {"addr", "127.0.0.1:9"}, {"subdomain", "w"}}.dump();
      ASSERT_TRUE(rig.app->call("connect", "{\"ferrows\":[" + ferrow + "]}").ok);
    }
    const std::string package = package_of(3000);
    rig.publish("0.1.0", package);
    // Makes the shell's restart fail with this text, which the answer quotes back.
    rig.app->shell->fail_restart("Exec format error");
    EXPECT_EQ(rig.app->call("update_install").text,
              "The update is installed, but the program could not restart (Exec format error). Close it and start it "
              "again.")
        << connected;
    // The failed attempt still counts as a restart.
    EXPECT_EQ(rig.app->shell->restarts(), 1);
    EXPECT_EQ(read_file(rig.program), package);
    EXPECT_EQ(rig.app->call("inspector_status").text, R"({"url":null,"detail":"Not connected"})");
    const auto events = rig.app->shell->events("state-changed");
    const auto errors = std::count_if(events.begin(), events.end(), [](const SentEvent& e) {
      return e.json()["status"] == "error";
    });
    EXPECT_EQ(errors, connected ? 1 : 0);
    if (connected) {
      EXPECT_EQ(events.back().payload,
                R"({"status":"error","message":"The ferrow engine stopped.","ferrows":null,"stopAlert":null})");
    }
    EXPECT_TRUE(rig.installing_cleared()) << connected;
  }
}

// Every case gets a fresh rig. Each checks that the program and its folder are unchanged, that no
// restart happened, that progress never reached the install phase and that the flag is clear.
TEST(UpdateInstall, RefusesBadPackagesAndLeavesTheProgramAlone) {
  const std::string package = package_of(100 * 1024);
  struct Case {
    const char* what;
    std::function<void(UpdateRig&)> publish;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"tampered package",
       [&](UpdateRig& r) {
         r.publish("0.1.0", package);
         std::string bad = package;
         // One bit is flipped after signing, so the served bytes no longer match the published
         // signature.
         bad[5000] ^= 1;
         r.feed->put("/pkg", {.body = bad});
       },
       "The update could not be downloaded: the package signature does not verify"},
      {"signed by another key",
       [&](UpdateRig& r) {
         // Only the prefix is compared, because the message goes on to name the key.
         SigningKey other(r.home.dir, "other");
         r.publish("0.1.0", package, &other);
       },
       "The update could not be downloaded: the package is signed with key "},
      {"trusted comment changed",
       [&](UpdateRig& r) {
         std::string sig = r.key->sign(r.home.dir, package);
         // Swaps seven characters of the trusted comment for seven others. The signature bytes
         // stay as they were, so only the check over the comment can fail.
         sig.replace(sig.find("ferrows test package"), 7, "altered");
         r.feed->put("/latest.json", {.body = feed_json("0.1.0", {{"linux-x86_64", {{"url", r.feed->url("/pkg")}, {"signature", base64(sig)}}}})});
         r.feed->put("/pkg", {.body = package});
       },
       "The update could not be downloaded: the package signature's trusted comment does not verify"},
      {"missing signature",
       [&](UpdateRig& r) {
         r.feed->put("/latest.json", {.body = feed_json("0.1.0", {{"linux-x86_64", {{"url", r.feed->url("/pkg")}}}})});
         r.feed->put("/pkg", {.body = package});
       },
       "The update could not be downloaded: the update feed gives no signature for the package"},
      {"package not found",
       [&](UpdateRig& r) {
         r.publish("0.1.0", package);
         r.feed->put("/pkg", {.body = "gone", .status = 404});
       },
       "The update could not be downloaded: the package download answered 404 Not Found"},
      {"no update", [&](UpdateRig& r) { r.publish("0.0.77", package); }, "No update is available."},
      {"unsupported platform",
       [&](UpdateRig& r) {
         // The install is refused with the check's prefix, so it checks the feed before
         // downloading.
         r.feed->put("/latest.json", {.body = feed_json("0.1.0", {{"darwin-aarch64", {{"url", "https://x/y"}}}})});
       },
       "Could not check for updates: the update feed has no package for linux-x86_64"},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    c.publish(rig);
    const Answer a = rig.app->call("update_install");
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_TRUE(a.text.starts_with(c.expected_prefix)) << c.what << ": " << a.text;
    EXPECT_EQ(read_file(rig.program), kOldProgram) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.program.parent_path()), fs::directory_iterator()), 1) << c.what;
    EXPECT_EQ(rig.app->shell->restarts(), 0) << c.what;
    // A failure either comes before any progress event or while still downloading.
    EXPECT_TRUE(rig.app->shell->events("update-progress").empty() ||
                rig.progress().back()["phase"] == "downloading")
        << c.what;
    EXPECT_TRUE(rig.installing_cleared()) << c.what;
  }
}

// The writability check comes before the download: the package is never requested and no progress
// event is sent.
TEST(UpdateInstall, AFolderItCannotWriteFailsBeforeTheDownload) {
  UpdateRig rig;
  rig.publish("0.1.0", package_of(1000));
  // A folder that does not exist stands in for one the user may not write
  // (the tests may run as root, who writes everywhere).
  rig.app->shell->set_program_path((rig.home.dir / "gone" / "ferrows").string());
  const Answer a = rig.app->call("update_install");
  EXPECT_TRUE(a.text.starts_with("The update could not be installed: the folder ")) << a.text;
  EXPECT_NE(a.text.find("is not writable"), std::string::npos) << a.text;
  EXPECT_EQ(rig.feed->requests("/pkg"), 0);
  EXPECT_TRUE(rig.app->shell->events("update-progress").empty());
  EXPECT_TRUE(rig.installing_cleared());

  // An empty program path is refused with its own message.
  rig.app->shell->set_program_path("");
  EXPECT_EQ(rig.app->call("update_install").text, "The update could not be installed: the program's path is not known");
}

// The package may take far longer than a request's limit while bytes keep
// coming; it fails when they stop for the idle limit, or at the total limit.
// (The limits are shrunk; a stall that the idle limit did not end would run
// into the total limit of a minute and the test's own time limit.)
TEST(UpdateInstall, ADownloadFailsOnlyWhenItsBytesStop) {
  // All three limits are shrunk to one second, except the total limit of each case.
  const std::string package = package_of(4000);
  struct Case {
    const char* what;
    Served served;
    std::chrono::milliseconds total;
    bool installs;
  };
  // The first trickle sends 80 pieces of 50 bytes with 50 ms gaps, about 4 s, yet no gap reaches
  // the 1 s idle limit, so it installs. The second sends 1000 bytes, then stalls until release.
  // The third never sends a head. The fourth needs 40 pieces, about 2 s, past a 1 s total limit.
  const std::vector<Case> cases = {
      {"a trickle outlasting the idle and request limits", {.body = package, .piece = 50, .gap = 50ms}, 60s, true},
      {"a stall inside the body", {.body = package, .piece = 500, .stall_after = 1000}, 60s, false},
      {"no reply head", {.body = package, .hold = true}, 60s, false},
      {"a trickle beyond the total limit", {.body = package, .piece = 100, .gap = 50ms}, 1s, false},
  };
  for (const auto& c : cases) {
    UpdateRig rig([&](desktop::RunSettings& s) {
      s.updater.timings.request_limit = 1s;
      s.updater.timings.download_idle = 1s;
      s.updater.timings.download_limit = c.total;
    });
    rig.publish("0.1.0", package);
    rig.feed->put("/pkg", c.served);
    auto pending = rig.app->shell->invoke("update_install");
    if (c.installs) {
      ASSERT_TRUE(rig.app->shell->wait_restarts(1)) << c.what;
      EXPECT_EQ(read_file(rig.program), package) << c.what;
      continue;
    }
    // Only the failing cases get here; each must be answered within a minute.
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << c.what;
    EXPECT_EQ(pending.get().text, "The update could not be downloaded: timed out") << c.what;
    EXPECT_EQ(read_file(rig.program), kOldProgram) << c.what;
    EXPECT_TRUE(rig.installing_cleared()) << c.what;
  }
}

// The package is held, so the first install waits in its download.
TEST(UpdateInstall, OneAtATime) {
  UpdateRig rig;
  const std::string package = package_of(2000);
  rig.publish("0.1.0", package);
  rig.feed->put("/pkg", {.body = package, .hold = true});
  auto first = rig.app->shell->invoke("update_install");
  // Once the first call waits for its package, a second one is refused at
  // once and the first goes on undisturbed.
  ASSERT_TRUE(rig.service.run<bool>([&]() -> awaitable<bool> {
    co_return co_await eventually([&] { return rig.feed->requests("/pkg") == 1; });
  }));
  EXPECT_EQ(rig.app->call("update_install").text, "An update is already being installed.");
  EXPECT_EQ(rig.app->call("update_check").text, "An update is being installed.");
  rig.feed->release();
  ASSERT_TRUE(rig.app->shell->wait_restarts(1));
  EXPECT_EQ(read_file(rig.program), package);
  // The refused second install never requested the package.
  EXPECT_EQ(rig.feed->requests("/pkg"), 1);
}

// The download's "downloading" events: with a known size, the first piece and
// every change of the whole percentage up to 100; without, one each time the
// count has grown by 256 KiB or more.
TEST(UpdateInstall, ProgressEventsAreThrottled) {
  struct Case {
    std::size_t size;
    bool content_length;
  };
  // 3 MiB + 17 bytes with a length. 1 MiB + 5 bytes without one, which crosses the 256 KiB mark
  // four times at most. 262143 bytes, one short of a single mark, so no event is expected.
  for (const Case c : {Case{3 * 1024 * 1024 + 17, true}, Case{1024 * 1024 + 5, false}, Case{262143, false}}) {
    UpdateRig rig;
    const std::string package = package_of(c.size);
    rig.publish("0.1.0", package);
    rig.feed->put("/pkg", {.body = package, .content_length = c.content_length, .piece = 4096});
    rig.app->shell->invoke("update_install");
    ASSERT_TRUE(rig.app->shell->wait_restarts(1));
    auto events = rig.progress();
    ASSERT_EQ(events.back()["phase"], "installing");
    // The install event is removed, so only download events are checked below.
    events.pop_back();
    std::uint64_t last = 0;
    std::int64_t last_percent = -1;
    for (const auto& e : events) {
      EXPECT_EQ(e["phase"], "downloading");
      const std::uint64_t d = e["downloaded"];
      EXPECT_GT(d, last);
      if (c.content_length) {
        EXPECT_EQ(e["total"], c.size);
        const std::int64_t pct = static_cast<std::int64_t>(d * 100 / c.size);
        EXPECT_GT(pct, last_percent) << e.dump();
        last_percent = pct;
      } else {
        EXPECT_TRUE(e["total"].is_null());
        EXPECT_GE(d - last, 262144u) << e.dump();
      }
      last = d;
    }
    if (c.content_length) {
      ASSERT_FALSE(events.empty());
      EXPECT_LE(events.size(), 101u);
      EXPECT_EQ(last_percent, 100);
      // The first event must come soon: 3145745 / 100 is 31457 bytes, plus 64 KiB of slack for
      // read sizes.
      EXPECT_LT(events.front()["downloaded"].get<std::uint64_t>(), c.size / 100 + 64 * 1024);
    } else if (c.size < 262144) {
      EXPECT_TRUE(events.empty());
    } else {
      // The first once 256 KiB have arrived; pieces may overshoot each mark.
      ASSERT_GE(events.size(), 3u);
      EXPECT_LE(events.size(), 4u);
      EXPECT_LT(events.front()["downloaded"].get<std::uint64_t>(), 262144u + 64 * 1024);
    }
  }
}

// Feeds piece sizes to ProgressThrottle and records downloaded() each time add() says to report.
TEST(UpdateProgress, ThrottleTable) {
  struct Case {
    const char* what;
    std::vector<std::size_t> pieces;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> reported;  // the counts reported
  };
  // With pieces 1, 1, 1, 1, 1000 of 1000, the first byte is reported, bytes 2 to 4 stay at 0%, and
  // 1004 reaches 100%. With 600 ×3, 1200 is capped at 100% and reported, and 1800 is not, since it
  // is still 100%. With no total, 262143 is not reported and 262144 is; later, 524287 is only
  // 262143 past that mark, so 524288 is the next report.
  const std::vector<Case> cases = {
      {"first piece, then each whole percent", std::vector<std::size_t>(20, 10), 200,
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200}},
      {"pieces within one percent report once", {1, 1, 1, 1, 1000}, 1000, {1, 1004}},
      {"more than announced stops at 100", {600, 600, 600}, 1000, {600, 1200}},
      {"zero total counts as unknown", {262143, 1, 1}, 0, {262144}},
      {"unknown: more than 262143 since the last", {100000, 100000, 62143, 1, 262143, 1}, std::nullopt, {262144, 524288}},
  };
  for (const auto& c : cases) {
    updater::ProgressThrottle t;
    std::vector<std::uint64_t> got;
    for (auto p : c.pieces)
      if (t.add(p, c.total)) got.push_back(t.downloaded());
    EXPECT_EQ(got, c.reported) << c.what;
  }
}

// Each version must sort strictly below the next, in both directions of compare. Numeric
// pre-release parts compare as numbers (beta.2 before beta.11), and a numeric part comes before a
// word (alpha.1 before alpha.beta). A pre-release comes before its release.
TEST(UpdateVersion, SemanticOrder) {
  const std::vector<std::string> ascending = {
      "0.0.9", "0.0.77", "0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta.2", "0.1.0-beta.11",
      "0.1.0-rc.1", "0.1.0", "1.0.0", "1.10.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = updater::parse_version(ascending[i]);
    auto b = updater::parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(updater::compare(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(updater::compare(*b, *a) > 0);
  }
  // Build metadata after "+" does not affect order.
  EXPECT_TRUE(updater::compare(*updater::parse_version("1.2.3+build.5"), *updater::parse_version("1.2.3")) == 0);
  // Refused forms: missing or extra parts, leading zeros, empty identifiers, a "v" prefix,
  // non-digits, an empty build, and a space.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "v1.2.3", "1.2.x",
                          "1.2.3+", "1.2.3-a b"})
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

// The engine is stopped only once the package has verified; a failed install
// after that leaves it stopped and tells the page so.
TEST(UpdateInstall, TheEngineStopsOnlyForAVerifiedPackage) {
  UpdateRig rig;
  FakeEdge edge(rig.service.io.get_executor(), StandardScript{}.script());
  rig.home.write_config("server_addr: " + edge.address() + "\nauth_token: tok\ninspect_addr: \"127.0.0.1:0\"\n");
  ASSERT_TRUE(rig.app->call("reload_config").ok);
  const std::string ferrow = ojson{{"name", "web"}, {"proto", "https"}, {"addr", "127.0.0.1:9"}, {"subdomain", "w"}}.dump();
  ASSERT_TRUE(rig.app->call("connect", "{\"ferrows\":[" + ferrow + "]}").ok);

  // A bad signature: the run goes on.
  const std::string package = package_of(5000);
  rig.publish("0.1.0", package);
  // The extra byte breaks the signature, so the install fails before the engine is touched.
  rig.feed->put("/pkg", {.body = package + "x"});
  EXPECT_TRUE(rig.app->call("update_install").text.starts_with("The update could not be downloaded: "));
  // rfind at position 0 is a starts-with test; the engine is still serving.
  EXPECT_EQ(ojson::parse(rig.app->call("inspector_status").text)["detail"].get<std::string>().rfind("Serving on ", 0), 0u);

  // A verified package that cannot replace the program (a folder stands
  // where the program file should be): the run is stopped, the page learns it.
  rig.publish("0.1.0", package);
  fs::remove(rig.program);
  // A folder now stands at the program's path, so the verified package cannot take its place.
  fs::create_directories(rig.program / "in-the-way");
  const Answer a = rig.app->call("update_install");
  EXPECT_TRUE(a.text.starts_with("The update could not be installed: could not replace ")) << a.text;
  EXPECT_EQ(rig.app->call("inspector_status").text, R"({"url":null,"detail":"Not connected"})");
  const auto events = rig.app->shell->events("state-changed");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload,
            R"({"status":"error","message":"The ferrow engine stopped.","ferrows":null,"stopAlert":null})");
  // Only the second install stopped the engine; the first failure sent no error event.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const SentEvent& e) { return e.json()["status"] == "error"; }), 1);
  EXPECT_EQ(rig.progress().back()["phase"], "installing");
  EXPECT_TRUE(rig.installing_cleared());
}

}  // namespace
}  // namespace ferrows::test
