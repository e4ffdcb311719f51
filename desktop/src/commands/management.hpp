#pragma once
// The account, team and domain commands. All but two are one request to the
// service's REST API each, described as rows of one table (`endpoints()`):
// the command's name, whose token it carries, the method, the path with its
// arguments, and how the body is written and the reply read. One runner
// serves every row:
//   1. read the path's arguments in order (each a text, put into the path
//      percent-encoded as one segment), then the query's and the body's;
//   2. copy the bearer token under the configuration lock and release it:
//      the team's own token, else the active team's, else the account token
//      (`team`); the active team's, else the account token (`active_team`);
//      or the account token alone (`account`);
//   3. send the request to api_base_url() + path (+ query) with a fresh
//      client and answer what the row's reader makes of the reply, or null
//      when the reply is not read; any failure is the request helpers' text;
//   4. after a success, run the row's follow-up step, if any (the active team
//      after deleting, leaving or joining a team).
// `team_switch` and `team_clear_active` make no request; they are written
// out in active_team.cpp with the follow-up steps.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "commands/dispatcher.hpp"
#include "commands/frontend.hpp"

namespace ferrows::desktop::commands {

enum class TokenRule { team, active_team, account };

// The path arguments of one call, in path order.
using PathArgs = std::vector<std::pair<std::string_view, std::string>>;

// Reads further arguments and writes the request body (compact JSON) or the
// query ("" or "?..."); fails with the argument error.
using ArgWriter = std::expected<std::string, std::string> (*)(Call& call);
// Turns a 2xx reply body into the page's answer, or the command's failure text.
using ReplyReader = Answer (*)(std::string_view body);
// Runs after a successful request with its path arguments and answer.
using FollowUp = boost::asio::awaitable<void> (*)(AppState& state, const PathArgs& args,
                                                  const nlohmann::ordered_json& answer);

struct Endpoint {
  std::string_view name;
  TokenRule token;
  api::Method method;
  // Literal pieces and "{key}" arguments, e.g. "/api/v1/teams/{teamId}/members".
  std::string_view path;
  ArgWriter body = nullptr;     // none: no body
  ReplyReader reply = nullptr;  // none: the reply is not read and null is answered
  ArgWriter query = nullptr;
  FollowUp then = nullptr;
  // Fetched as text (a 2xx body that cannot be read is ""), the reader's own
  // failure text going to the page.
  bool text_reply = false;
  // The body or the query holds a secret (an invitation token): the request
  // goes over plain http only to this machine, with or without a bearer.
  bool secret = false;
};

// Every request command, one row each.
std::span<const Endpoint> endpoints();

// The commands of this group as dispatcher rows.
std::vector<Command> management_commands();

// The hand-written pieces the table names (active_team.cpp).
boost::asio::awaitable<Answer> team_switch(Call& call);
boost::asio::awaitable<Answer> team_clear_active(Call& call);
// Forgets the active team when it is `team_id` (compared exactly) and saves;
// a failed save is only logged.
boost::asio::awaitable<void> drop_active_team(AppState& state, std::string_view team_id);
boost::asio::awaitable<void> drop_active_team_after(AppState& state, const PathArgs& args,
                                                    const nlohmann::ordered_json& answer);
// Makes the joined team (the answer's id and slug) the active team and saves;
// a failed save is only logged.
boost::asio::awaitable<void> activate_joined_team(AppState& state, const PathArgs& args,
                                                  const nlohmann::ordered_json& answer);
std::expected<std::string, std::string> audit_from_query(Call& call);
std::expected<std::string, std::string> seats_body(Call& call);
std::expected<std::string, std::string> personal_token_body(Call& call);
Answer team_subdomains_text(std::string_view text);
Answer team_custom_domains_text(std::string_view text);

// `since` for the audit query: A-Z a-z 0-9 "-" "." "_" "~" ":" as they are,
// every other byte as "%XX" (upper-case hex), so a timestamp keeps its colons
// and "+02:00" becomes "%2B02:00".
std::string encode_audit_from(std::string_view since);

}  // namespace ferrows::desktop::commands
