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
  // Every argument that is an absolute URL is a deep link; the shell gets the
  // rest, so a restart after an update never replays a link.
  std::vector<std::string> shell_args;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i == 0 || !ferrows::deep_link::is_absolute_url(args[i])) shell_args.push_back(args[i]);
  return ferrows::desktop::app_main(
      [&]() -> std::expected<std::unique_ptr<ferrows::shell::Shell>, std::string> {
        auto shell = ferrows::shell::webkit::WebKitShell::create(shell_args);
        if (!shell) return std::unexpected(shell.error());
        return std::unique_ptr<ferrows::shell::Shell>(std::move(*shell));
      },
      ferrows::desktop::program_settings(), ferrows::deep_link::links_from_args(args));
}
