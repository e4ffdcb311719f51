#include "main/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "commands/dispatcher.hpp"

namespace ferrows::desktop {

void setup_logging() {
  const char* style = std::getenv("FEROWS_LOG_STYLE");
  log::init(log::color_style_from(style ? style : ""));
}

std::shared_ptr<AppState> load_and_register(shell::Shell& shell, const std::filesystem::path& path,
                                            RunSettings settings) {
  config::Configuration config = config::Configuration::defaults();
  std::optional<std::string> config_error;
  if (auto loaded = config::Configuration::load(path); !loaded) {
    config_error = loaded.error().full_text();
    log::get("ferows_desktop::state")->error("config at {} could not be loaded: {}", path.string(), *config_error);
  } else if (*loaded) {
    config = std::move(**loaded);
  }

  auto app = shell.handle();
  auto state = std::make_shared<AppState>(path, std::move(config), std::move(config_error), std::move(settings));
  app->state().manage(state);
  app->state().manage(std::make_shared<UpdaterState>());
  shell.set_invoke_handler(
      [dispatcher = commands::make_dispatcher(app)](shell::InvokeCall& call) { return dispatcher(call); });
  return state;
}

int app_main(const ShellFactory& make_shell, RunSettings settings) {
  setup_logging();
  std::expected<std::unique_ptr<shell::Shell>, std::string> shell = std::unexpected(std::string("no window in this build"));
  if (make_shell) shell = make_shell();
  if (shell && !*shell) shell = std::unexpected(std::string("no window in this build"));
  if (!shell) {
    std::fprintf(stderr, "error running Ferrows: %s\n", shell.error().c_str());
    return 1;
  }
  load_and_register(**shell, config_path(), std::move(settings));
  return (*shell)->run();
}

}  // namespace ferrows::desktop
