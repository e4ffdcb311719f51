// The desktop program's entry. It has no options: each argument that is an
// absolute URL is a deep link (the desktop entry passes the opened link). The
// arguments are also kept to start the program again after an update (deep
// links left out).
#include <string>
#include <vector>

#include "deep_link/links.hpp"
#include "main/startup.hpp"
#include "shell/webkit/webkit_shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return ferrows::desktop::app_main(
      [&]() -> std::expected<std::unique_ptr<ferrows::shell::Shell>, std::string> {
        auto shell = ferrows::shell::webkit::WebKitShell::create(args);
        if (!shell) return std::unexpected(shell.error());
        return std::unique_ptr<ferrows::shell::Shell>(std::move(*shell));
      },
      {}, ferrows::deep_link::links_from_args(args));
}
