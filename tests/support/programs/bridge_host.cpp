// bridge_host: the desktop program with its page carried over a WebSocket on
// 127.0.0.1 instead of a window, so a browser or a script drives the real
// page and every command against a local service. A test tool; never
// installed.
//
//   bridge_host [--home DIR] [--api-base URL] [--token-check-base URL]
//               [--trust-anchors FILE] [--port N] [--ping-interval-ms N]
//
//   --home DIR              the home folder: HOME, and XDG_CONFIG_HOME,
//                           XDG_DATA_HOME, XDG_CACHE_HOME and
//                           XDG_RUNTIME_DIR beneath it (DIR/.config,
//                           DIR/.local/share, DIR/.cache, DIR/.runtime);
//                           the configuration file is
//                           DIR/.ferrows, and its server_addr points the
//                           engine at an edge server
//   --api-base URL          the service API base (FEROWS_API_BASE_URL)
//   --token-check-base URL  the built-in API base validate_token asks
//   --trust-anchors FILE    PEM certificates trusted in place of the public
//                           roots, for the API and the edge alike
//   --port N                the loopback port (default: any free port)
//   --ping-interval-ms N    the engine's keep-alive interval (default the
//                           program's); every answered ping is a change of
//                           the run's state, so a "state-changed" event
//
// Standard output: the page URL on the first line, the WebSocket URL on the
// second, then one line per thing done in place of the desktop ("open URL",
// "restart"). It runs until SIGINT/SIGTERM or until standard input closes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "bridge_shell.hpp"
#include "local_service_options.hpp"
#include "main/startup.hpp"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "bridge_host: " << why << "\n"
            << "usage: bridge_host [--home DIR] [--api-base URL] [--token-check-base URL] "
               "[--trust-anchors FILE] [--port N] [--ping-interval-ms N]\n";
  std::exit(2);
}

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using ferrows::test::bridge::BridgeShell;
  ferrows::desktop::RunSettings settings;
  ferrows::test::bridge::BridgeOptions options;
  options.report = print_line;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (ferrows::test::take_local_service_option(a, value, settings, usage)) continue;
    if (a == "--port") {
      const std::string text = value();
      char* end = nullptr;
      const long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port < 0 || port > 65535) usage("not a port: " + text);
      options.port = static_cast<std::uint16_t>(port);
    } else if (a == "--ping-interval-ms") {
      const std::string text = value();
      char* end = nullptr;
      const long ms = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || ms < 1) usage("not a number of milliseconds: " + text);
      settings.engine.timings.session.ping_interval = std::chrono::milliseconds(ms);
    } else {
      usage("unknown argument " + a);
    }
  }

  return ferrows::desktop::app_main(
      [&]() -> std::expected<std::unique_ptr<ferrows::shell::Shell>, std::string> {
        auto shell = BridgeShell::create(std::move(options));
        if (!shell) return std::unexpected(shell.error());
        print_line((*shell)->page_url());
        print_line((*shell)->ws_url());
        // Standard input closing ends the host, so a harness that dies takes
        // it along.
        std::thread([stop = (*shell)->stopper()] {
          char buf[256];
          while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
          }
          stop();
        }).detach();
        return std::unique_ptr<ferrows::shell::Shell>(std::move(*shell));
      },
      std::move(settings));
}
