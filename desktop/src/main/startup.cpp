#include "main/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "client/client_id.hpp"
#include "commands/dispatcher.hpp"
#include "deep_link/setup.hpp"
#include "manifest/manifest.hpp"
#include "rt/loop_pool.hpp"
#include "shell/process.hpp"
#include "state/run.hpp"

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
  updater::Settings update_settings = settings.updater;
  auto state = std::make_shared<AppState>(path, std::move(config), std::move(config_error), std::move(settings));
  app->state().manage(state);
  app->state().manage(std::make_shared<UpdaterState>(std::move(update_settings)));
  resend_run_state_to_new_pages(app, state);
  shell.set_invoke_handler(
      [dispatcher = commands::make_dispatcher(app)](shell::InvokeCall& call) { return dispatcher(call); });
  return state;
}

RunSettings program_settings() {
  RunSettings settings;
  settings.updater.feed_url = std::string(manifest::kUpdateEndpoint);
  settings.updater.public_key = std::string(manifest::kUpdatePublicKey);
  return settings;
}

int app_main(const ShellFactory& make_shell, RunSettings settings, std::vector<std::string> links) {
  setup_logging();
  shell::raise_open_file_limit();
  auto claim = deep_link::claim_instance(deep_link::socket_path_from_env(), links);
  if (claim.forwarded || claim.unusable) return 0;
  // Later instances are answered from now on, however long the window and
  // the configuration take; their links wait in the inbox for the page.
  auto deep_links = deep_link::listen_for_links(std::move(links), std::move(claim));
  std::expected<std::unique_ptr<shell::Shell>, std::string> shell = std::unexpected(std::string("no window in this build"));
  if (make_shell) shell = make_shell();
  if (shell && !*shell) shell = std::unexpected(std::string("no window in this build"));
  if (!shell) {
    std::fprintf(stderr, "error running Ferrows: %s\n", shell.error().c_str());
    return 1;
  }
  // Data connections run pinned to event loops of their own, one thread each.
  if (!settings.engine.data_loops) settings.engine.data_loops = std::make_shared<rt::LoopPool>();
  auto state = load_and_register(**shell, config_path(), std::move(settings));
  // Once the window closes no link is taken any more (the page that would
  // receive it is gone; its sender keeps it). A browser sign-in still
  // waiting for the browser then ends while the runtime runs, so that all it
  // holds is let go.
  (*shell)->on_closed([state, links = deep_links.get()] {
    links->stop();
    state->sign_ins.end_all(std::chrono::seconds(2));
  });
  deep_links->attach((*shell)->handle());
  const int status = (*shell)->run();
  // The listener's loop ends (it stopped taking links when the window closed).
  deep_links.reset();
  // The client id the last session learned reaches the disk.
  client::wait_for_client_id_saves();
  return status;
}

}  // namespace ferrows::desktop
