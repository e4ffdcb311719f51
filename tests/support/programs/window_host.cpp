// window_host: the desktop program in its window, pointed at a local service
// (the fake REST API and the fake edge server) instead of the real one: the
// same start-up, state and commands as `ferrows`, with the API base, the
// token check's base and the trusted certificates given on the command line.
// A tool for trying the program by hand (scripts/demo); never installed.
//
//   window_host [--home DIR] [--api-base URL] [--token-check-base URL]
//               [--trust-anchors FILE]
//
// The options mean what they mean for bridge_host (docs/bridge-host.md).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "crash_stack.hpp"
#include "local_service_options.hpp"
#include "main/startup.hpp"
#include "shell/webkit/webkit_shell.hpp"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "window_host: " << why << "\n"
            << "usage: window_host [--home DIR] [--api-base URL] [--token-check-base URL] [--trust-anchors FILE]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  ferrows::test::keep_crash_stacks();
  ferrows::desktop::RunSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (!ferrows::test::take_local_service_option(a, value, settings, usage)) usage("unknown argument " + a);
  }
  std::vector<std::string> args(argv, argv + argc);
  return ferrows::desktop::app_main(
      [&]() -> std::expected<std::unique_ptr<ferrows::shell::Shell>, std::string> {
        auto shell = ferrows::shell::webkit::WebKitShell::create(args);
        if (!shell) return std::unexpected(shell.error());
        return std::unique_ptr<ferrows::shell::Shell>(std::move(*shell));
      },
      std::move(settings));
}
