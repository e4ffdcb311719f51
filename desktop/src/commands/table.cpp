// The command table in dispatch order. Each group of commands adds its rows
// here when it is built; a name without a row is answered "Command {} not
// found" by the shell.
#include "base/version.hpp"
#include "commands/commands.hpp"
#include "commands/management.hpp"

namespace ferrows::desktop::commands {

std::vector<Command> command_table() {
  std::vector<Command> table{
      {"get_config", &get_config},
      {"reload_config", &reload_config},
      {"connect", &connect},
      {"disconnect", &disconnect},
      {"inspector_status", &inspector_status},
      {"save_settings", &save_settings},
      {"save_ferrow", &save_ferrow},
      {"delete_ferrow", &delete_ferrow},
      {"save_token", &save_token},
      {"clear_token", &clear_token},
      {"auth_logout", &auth_logout},
      {"auth_whoami", &auth_whoami},
      {"validate_token", &validate_token},
      {"auth_login_browser", &auth_login_browser},
  };
  // Teams, members, tokens, billing, domains and the personal account.
  for (Command c : management_commands()) table.push_back(c);
  return table;
}

Dispatcher make_dispatcher(std::shared_ptr<shell::AppHandle> app) {
  return Dispatcher(std::move(app), command_table(), std::string(kVersion));
}

}  // namespace ferrows::desktop::commands
