// Machine facts reported in Auth, and the client id file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "client/client_id.hpp"
#include "client/facts.hpp"
#include "log_capture.hpp"
#include "rt/blocking.hpp"
#include "slow_disk.hpp"

namespace ferrows::client {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) one environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EngineFacts, HostNameRespectsTelemetryOptOut) {
  {
    EnvVar off("FEROWS_NO_TELEMETRY", "");  // set, even empty: no host name
    EnvVar host("HOSTNAME", "box");
    EXPECT_EQ(host_name(), "");
    const MachineFacts f = gather_machine_facts();
    EXPECT_EQ(f.hostname, "");
    EXPECT_EQ(f.os, "linux");
    EXPECT_FALSE(f.os_version.empty());
    EXPECT_FALSE(f.timezone.empty());
  }
  EnvVar on("FEROWS_NO_TELEMETRY", std::nullopt);
  {
    EnvVar host("HOSTNAME", "box");
    EXPECT_EQ(host_name(), "box");
  }
  EnvVar empty("HOSTNAME", "");
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(host_name(), buf);
}

TEST(EngineFacts, TimeZoneAndArchitecture) {
  {
    EnvVar tz("TZ", "Europe/Paris");
    EXPECT_EQ(time_zone_name(), "Europe/Paris");
  }
  EnvVar tz("TZ", "");
  EXPECT_FALSE(time_zone_name().empty());  // from /etc, else "UTC"

  EXPECT_EQ(arch_name("x86_64"), "amd64");
  EXPECT_EQ(arch_name("aarch64"), "arm64");
  EXPECT_EQ(arch_name("riscv64"), "riscv64");
}

TEST(EngineFacts, ClientIdPathFollowsXdgConfigHome) {
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(client_id_path(), fs::path("/cfg/ferrows/client_id"));
  }
  EnvVar xdg("XDG_CONFIG_HOME", "");
  EnvVar home("HOME", "/home/u");
  EXPECT_EQ(client_id_path(), fs::path("/home/u/.config/ferrows/client_id"));
  EnvVar no_home("HOME", std::nullopt);
  EXPECT_EQ(client_id_path(), std::nullopt);
}

TEST(EngineFacts, ClientIdFileReadAndWrite) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("client_id_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path file = dir / "a" / "b" / "client_id";

  EXPECT_EQ(load_client_id(file), "");  // missing: empty, silently
  save_client_id(file, "abc");          // creates the folders
  EXPECT_EQ(load_client_id(file), "abc");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  save_client_id(file, "");  // rewritten on every accepted Auth, even when empty
  EXPECT_EQ(load_client_id(file), "");

  std::ofstream(file, std::ios::trunc) << "\t xyz \r\n";
  EXPECT_EQ(load_client_id(file), "xyz");
  std::ofstream(file, std::ios::trunc) << "bad\xff";
  EXPECT_EQ(load_client_id(file), "");  // not UTF-8: a warning, no identifier

  // A folder that cannot be made (a file stands in its way): a warning only.
  const fs::path blocked = dir / "a" / "b" / "client_id" / "ferrows" / "client_id";
  save_client_id(blocked, "x");
  EXPECT_FALSE(fs::exists(blocked));
  // No temporary file is left beside the identifier.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

// With the file's flush held, later saves wait aside instead of on the
// blocking pool: other blocking work still runs at once, a reader gets the
// newest identifier given, and the file ends holding it. A save for another
// file is written too.
TEST(EngineFacts, ClientIdSavesWaitAsideWhileOneIsOnTheDisk) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("client_id_aside_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path file = dir / "ferrows" / "client_id";
  const fs::path other = dir / "other" / "client_id";
  test::fsync_held = true;
  for (const char* id : {"id-1", "id-2", "id-3", "id-4"}) save_client_id_soon(file, id);
  save_client_id_soon(other, "other-id");
  EXPECT_EQ(latest_client_id(file), "id-4");
  EXPECT_EQ(latest_client_id(other), "other-id");
  std::promise<bool> ran;
  rt::run_blocking_detached([&ran] { ran.set_value(test::fsync_held.exchange(false)); });
  EXPECT_TRUE(ran.get_future().get()) << "the other job waited for the held flush";
  wait_for_client_id_saves();
  EXPECT_EQ(load_client_id(file), "id-4");
  EXPECT_EQ(load_client_id(other), "other-id");
  EXPECT_EQ(latest_client_id(file), "id-4");
  fs::remove_all(dir);
}

// A save that throws is logged and ends nothing; the next save is written.
TEST(EngineFacts, AClientIdSaveThatThrowsIsLogged) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("client_id_throws_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path file = dir / "ferrows" / "client_id";
  {
    test::LogCapture logs("ferows_core::client::model", spdlog::level::warn);
    test::fsync_throws = true;
    save_client_id_soon(file, "lost");
    wait_for_client_id_saves();
    EXPECT_FALSE(test::fsync_throws);
    EXPECT_THAT(logs.lines(), ::testing::Contains("error could not save client_id to " + file.string() + ": the disk broke"));
  }
  save_client_id_soon(file, "kept");
  wait_for_client_id_saves();
  EXPECT_EQ(load_client_id(file), "kept");
  fs::remove_all(dir);  // with the temporary file the thrown save left
}

}  // namespace
}  // namespace ferrows::client
