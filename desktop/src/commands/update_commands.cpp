// update_check and update_install: the update component driven for the page.
// One install at a time (UpdaterState::installing); the install reports its
// download through "update-progress", stops the engine only once the package
// has verified, replaces the program file and restarts. A restart that fails
// answers the call and clears the flag, so the program stays usable.
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/version.hpp"
#include "commands/commands.hpp"
#include "rt/blocking.hpp"
#include "state/events.hpp"
#include "state/run.hpp"
#include "text/unicode.hpp"

namespace ferrows::desktop::commands {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

namespace {

auto logger() { return log::get("ferows_desktop::updater"); }

// A text value, or null when absent or only (Unicode) white space; sent
// untrimmed.
ojson text_or_null(const std::optional<std::string>& v) {
  if (!v || text::trim_white_space(*v).empty()) return nullptr;
  return *v;
}

ojson update_status(bool available, const updater::Update* u, bool unsupported) {
  ojson date = nullptr;
  if (u) {
    auto it = u->feed.find("pub_date");
    if (it != u->feed.end() && it->is_string()) date = text_or_null(it->get<std::string>());
  }
  return ojson{
      {"currentVersion", std::string(kVersion)},
      {"available", available},
      {"version", u ? ojson(u->version) : ojson(nullptr)},
      {"notes", u ? text_or_null(u->notes) : ojson(nullptr)},
      {"date", date},
      {"unsupported", unsupported},
  };
}

// Builds the update component from the settings and runs its check.
asio::awaitable<updater::CheckResult> app_updater(const UpdaterState& s) {
  co_return co_await updater::check(s.settings, std::string(kVersion));
}

void emit_update_progress(shell::AppHandle& app, std::string_view phase, std::uint64_t downloaded,
                          std::optional<std::uint64_t> total) {
  ojson p{{"phase", phase}, {"downloaded", downloaded}, {"total", total ? ojson(*total) : ojson(nullptr)}};
  (void)app.emit("update-progress", p.dump());
}

// Clears `installing` when the call ends without restarting.
struct InstallingFlag {
  std::atomic<bool>& flag;
  bool keep = false;
  ~InstallingFlag() {
    if (!keep) flag.store(false);
  }
};

}  // namespace

asio::awaitable<Answer> update_check(Call& call) {
  auto up = call.state<UpdaterState>("updater");
  if (!up) co_return refuse(up.error());
  if ((*up)->installing.load()) co_return refuse("An update is being installed.");
  auto found = co_await app_updater(**up);
  if (!found) {
    if (found.error().kind == updater::CheckError::Kind::platform_not_found) co_return update_status(false, nullptr, true);
    co_return refuse("Could not check for updates: " + found.error().text);
  }
  if (!*found) co_return update_status(false, nullptr, false);
  co_return update_status(true, &**found, false);
}

asio::awaitable<Answer> update_install(Call& call) {
  auto up = call.state<UpdaterState>("updater");
  if (!up) co_return refuse(up.error());
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  UpdaterState& u = **up;
  shell::AppHandle& app = *call.app();

  if (u.installing.exchange(true)) co_return refuse("An update is already being installed.");
  InstallingFlag flag{u.installing};

  auto found = co_await app_updater(u);
  if (!found) co_return refuse("Could not check for updates: " + found.error().text);
  if (!*found) co_return refuse("No update is available.");
  const updater::Update& update = **found;

  // Refused before the download so that the engine is not stopped for nothing.
  const std::string program = app.program_path();
  if (auto target = updater::check_install_target(program); !target)
    co_return refuse("The update could not be installed: " + target.error().full_text());

  logger()->info("update: downloading {} (current {})", update.version, update.current_version);
  updater::ProgressThrottle throttle;
  auto package = co_await updater::download(
      u.settings, update, [&](std::size_t piece, std::optional<std::uint64_t> total) {
        if (throttle.add(piece, total)) emit_update_progress(app, "downloading", throttle.downloaded(), total);
      });
  if (!package) co_return refuse("The update could not be downloaded: " + package.error().full_text());

  const bool stopped = co_await stop_engine(**sp);
  // The page still shows the stopped run's ferrows: when the program goes on
  // without restarting, tell it the engine is gone.
  auto engine_gone = [&] {
    if (stopped) emit_state_changed(app, StateChangedPayload{"error", "The ferrow engine stopped.", std::nullopt, std::nullopt});
  };
  emit_update_progress(app, "installing", package->size(), package->size());
  logger()->info("update: installing {}", update.version);
  // The program file is written and flushed to disk off the commands' strand.
  if (auto installed = co_await rt::run_blocking([&] { return updater::install(program, *package); }); !installed) {
    engine_gone();
    co_return refuse("The update could not be installed: " + installed.error().full_text());
  }

  logger()->info("update: installed, restarting");
  auto restarted = app.restart();
  if (!restarted) {
    engine_gone();
    co_return refuse("The update is installed, but the program could not restart (" + restarted.error() +
                     "). Close it and start it again.");
  }
  // Only a stand-in shell gets here: the program itself is starting anew.
  flag.keep = true;
  call.leave_unanswered();
  co_return nullptr;
}

}  // namespace ferrows::desktop::commands
