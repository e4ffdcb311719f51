#pragma once
// The command bodies this program serves, one group per file:
//   config_commands.cpp  get_config, reload_config, save_settings, save_ferrow, delete_ferrow
//   connect.cpp          connect
//   engine_commands.cpp  disconnect, inspector_status
//   auth_commands.cpp    save_token, clear_token, auth_logout, auth_whoami,
//                        validate_token, auth_login_browser
//   management.cpp       the 40 request commands of teams, members, tokens,
//                        billing, domains and the personal account (one table)
//   active_team.cpp      team_switch, team_clear_active and the table's
//                        hand-written pieces (management.hpp)
// Each reads its arguments through its Call and answers JSON or one text.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/dispatcher.hpp"
#include "commands/frontend.hpp"

namespace ferrows::desktop::commands {

boost::asio::awaitable<Answer> get_config(Call& call);
boost::asio::awaitable<Answer> reload_config(Call& call);
boost::asio::awaitable<Answer> save_settings(Call& call);
boost::asio::awaitable<Answer> save_ferrow(Call& call);
boost::asio::awaitable<Answer> delete_ferrow(Call& call);
boost::asio::awaitable<Answer> connect(Call& call);
boost::asio::awaitable<Answer> disconnect(Call& call);
boost::asio::awaitable<Answer> inspector_status(Call& call);
boost::asio::awaitable<Answer> save_token(Call& call);
boost::asio::awaitable<Answer> clear_token(Call& call);
boost::asio::awaitable<Answer> auth_logout(Call& call);
boost::asio::awaitable<Answer> auth_whoami(Call& call);
boost::asio::awaitable<Answer> validate_token(Call& call);
boost::asio::awaitable<Answer> auth_login_browser(Call& call);

// The run's definition of one requested ferrow (the domain checked and turned
// into its subdomain label; protocol and address as given).
std::expected<config::FerrowConfiguration, std::string> run_definition(const FrontendFerrow& f);

}  // namespace ferrows::desktop::commands
