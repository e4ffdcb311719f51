#pragma once
// Start-up of the desktop program, in order: logging, the shell, the
// configuration, the application state, the command dispatcher, the run.
// The steps are separate so that a shell implementation (or a test) can run
// them around its own set-up.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "state/app_state.hpp"

namespace ferrows::desktop {

// One process-wide logger set-up: SPDLOG_LEVEL holds the filter (unset or
// empty: errors only), FEROWS_LOG_STYLE the colour style ("auto", "always",
// "never"; anything else counts as "auto"). Records go to standard error.
void setup_logging();

// Loads the configuration at `path`: no file gives the defaults; an error is
// logged ("config at {} could not be loaded: {}", target
// ferows_desktop::state) and kept as the configuration error, with the
// defaults in use. Registers AppState and UpdaterState (with
// `settings.updater`) with `app` and installs the dispatcher on `shell`.
std::shared_ptr<AppState> load_and_register(shell::Shell& shell, const std::filesystem::path& path,
                                            RunSettings settings = {});

// Builds the program's shell, or says in a short reason why it cannot (no
// display, ...).
using ShellFactory = std::function<std::expected<std::unique_ptr<shell::Shell>, std::string>()>;

// The program's own run settings: the defaults plus the update feed and key
// of the manifest (a test host leaves updates off).
RunSettings program_settings();

// The program: every step above (after logging, the soft limit on open files
// goes up to the hard one, shell/process.hpp), then the shell's event loop. When the shell
// cannot be built it writes "error running Ferrows: {reason}" to standard
// error and returns 1. `settings` are program_settings() in the program, a
// test host's own (pointing at its local service) otherwise. `links` are the deep links of the
// command line: when an instance of the program already runs they are handed
// to it and this one returns 0 before building a shell (so it does when none
// of them is one a message can carry: each is logged); otherwise this
// instance takes links (its own and later instances') to its page.
int app_main(const ShellFactory& make_shell, RunSettings settings = {}, std::vector<std::string> links = {});

}  // namespace ferrows::desktop
