// The request commands of teams, members, invitations, tokens, billing,
// domains and the personal account: one table row each, one runner for all.
#include "commands/management.hpp"

#include <array>
#include <optional>

#include "api/base_url.hpp"
#include "api/domain_records.hpp"
#include "api/personal_records.hpp"
#include "api/records.hpp"
#include "api/requests.hpp"
#include "api/team_records.hpp"
#include "commands/commands.hpp"
#include "text/ascii.hpp"

namespace ferrows::desktop::commands {
namespace {

namespace asio = boost::asio;
using api::Method;

// Every reply that cannot be decoded is refused with this one text, whatever type was expected.
std::string parse_failed() { return api::decode_failure().full_text(); }

// ---- bodies ---------------------------------------------------------------

std::expected<std::string, std::string> empty_object(Call&) { return std::string("{}"); }

// A request record whose every field is a text argument under the field's key.
template <class Req>
std::expected<std::string, std::string> body_of(Call& call) {
  Req req{};
  std::optional<std::string> failure;
  // Fields are read in Record<Req>::fields order; once `failure` is set, the remaining reads
  // return at once, so the page sees only the first unreadable argument's error.
  std::apply(
      [&](const auto&... f) {
        auto read = [&](const auto& field) {
          if (failure) return;
          auto v = call.arg<std::string>(field.key);
          if (!v) {
            failure = std::move(v.error());
          } else {
            req.*(field.member) = std::move(*v);
          }
        };
        (read(f), ...);
      },
      json::Record<Req>::fields);
  if (failure) return std::unexpected(std::move(*failure));
  // The body is written only after every field was read.
  return api::body_text(req);
}

// ---- replies --------------------------------------------------------------

template <class T>
Answer record(std::string_view body) {
  // The page gets the decoded record written back out by write_record, not the server's raw text.
  auto r = api::read_reply<T>(body);
  if (!r) return refuse(parse_failed());
  return api::write_record(*r);
}

// A list envelope: the page gets the list alone.
template <class Envelope, auto list>
Answer list_of(std::string_view body) {
  auto r = api::read_reply<Envelope>(body);
  if (!r) return refuse(parse_failed());
  // `list` is a member pointer given as a template argument; for team_list it selects
  // TeamListResp::teams.
  return api::write_record((*r).*list);
}

// Read to check the reply; its values are dropped.
template <class T>
Answer checked(std::string_view body) {
  // A reply that decodes still answers null, like a row with no reply reader.
  if (!api::read_reply<T>(body)) return refuse(parse_failed());
  return nullptr;
}

// For replies decoded by a dedicated api reader function instead of read_reply<T>; failures get
// the same text as in record.
template <auto reader>
Answer two_shaped(std::string_view body) {
  auto r = reader(body);
  if (!r) return refuse(parse_failed());
  return api::write_record(*r);
}

// ---- the table ------------------------------------------------------------

constexpr auto team = TokenRule::team;
// In perform, team resolves the token with the path's teamId, active_team with no team id, and
// account uses the personal token.
constexpr auto active_team = TokenRule::active_team;
constexpr auto account = TokenRule::account;

// After the path, a row may give a body writer, a reply reader, a query writer, a hook run after
// success and flags. Rows without a body writer send none; rows without a reply reader answer
// null. endpoint_command takes the first row whose name matches.
constexpr std::array kEndpoints{
    // Teams and the active team.
    Endpoint{"team_list", active_team, Method::get, "/api/v1/teams/mine",
             nullptr, &list_of<api::TeamListResp, &api::TeamListResp::teams>},
    Endpoint{"team_create", active_team, Method::post, "/api/v1/teams",
             &body_of<api::CreateTeamReq>, &record<api::Team>},
    Endpoint{"team_get", team, Method::get, "/api/v1/teams/{teamId}", nullptr, &record<api::Team>},
    Endpoint{"team_delete", team, Method::del, "/api/v1/teams/{teamId}",
             nullptr, nullptr, nullptr, &drop_active_team_after},
    Endpoint{"team_leave", team, Method::post, "/api/v1/teams/{teamId}/leave",
             &empty_object, nullptr, nullptr, &drop_active_team_after},
    Endpoint{.name = "team_accept_invitation_by_token", .token = active_team, .method = Method::post,
             .path = "/api/v1/teams/accept-invitation", .body = &body_of<api::AcceptInvitationReq>,
             .reply = &record<api::Team>, .then = &activate_joined_team, .secret = true},
    // Members and invitations.
    Endpoint{"team_members_list", team, Method::get, "/api/v1/teams/{teamId}/members",
             nullptr, &list_of<api::MembersListResp, &api::MembersListResp::members>},
    Endpoint{"team_member_remove", team, Method::del, "/api/v1/teams/{teamId}/members/{userId}"},
    Endpoint{"team_member_role_change", team, Method::patch, "/api/v1/teams/{teamId}/members/{userId}",
             &body_of<api::RoleChangeReq>, &checked<api::RoleChangeResp>},
    Endpoint{"team_member_revoke_sessions", team, Method::post,
             "/api/v1/teams/{teamId}/members/{userId}/sessions/revoke", &empty_object},
    Endpoint{"team_invitations_list", team, Method::get, "/api/v1/teams/{teamId}/invitations",
             nullptr, &list_of<api::InvitationsListResp, &api::InvitationsListResp::invitations>},
    Endpoint{"team_invitation_create", team, Method::post, "/api/v1/teams/{teamId}/invitations",
             &body_of<api::CreateInvitationReq>, &record<api::Invitation>},
    Endpoint{"team_invitation_revoke", team, Method::del, "/api/v1/teams/{teamId}/invitations/{inviteId}"},
    // Team tokens, audit and billing.
    Endpoint{"team_tokens_list", team, Method::get, "/api/v1/teams/{teamId}/tokens",
             nullptr, &list_of<api::TokensListResp, &api::TokensListResp::tokens>},
    Endpoint{"team_token_create", team, Method::post, "/api/v1/teams/{teamId}/tokens",
             &body_of<api::CreateTokenReq>, &record<api::CreatedToken>},
    Endpoint{"team_token_revoke", team, Method::del, "/api/v1/teams/{teamId}/tokens/{prefix}"},
    Endpoint{"team_token_rotate", team, Method::post, "/api/v1/teams/{teamId}/tokens/{prefix}/rotate",
             &empty_object, &record<api::CreatedToken>},
    Endpoint{"team_audit_query", team, Method::get, "/api/v1/teams/{teamId}/audit",
             nullptr, &list_of<api::AuditListResp, &api::AuditListResp::events>, &audit_from_query},
    Endpoint{"team_billing_status", team, Method::get, "/api/v1/teams/{teamId}/billing",
             nullptr, &record<api::BillingStatus>},
    Endpoint{"team_update_seats", team, Method::post, "/api/v1/teams/{teamId}/billing/seats",
             &seats_body, &record<api::SeatUpdateResult>},
    // Team domains and active ferrows.
    Endpoint{"team_subdomains_list", team, Method::get, "/api/v1/teams/{teamId}/subdomains",
             nullptr, &team_subdomains_text, nullptr, nullptr, true},
    Endpoint{"team_subdomain_claim", team, Method::post, "/api/v1/teams/{teamId}/subdomains",
             &body_of<api::ClaimSubdomainReq>, &record<api::Subdomain>},
    Endpoint{"team_subdomain_release", team, Method::del, "/api/v1/teams/{teamId}/subdomains/{subdomain}"},
    Endpoint{"team_custom_domains_list", team, Method::get, "/api/v1/teams/{teamId}/custom-domains",
             nullptr, &team_custom_domains_text, nullptr, nullptr, true},
    Endpoint{"team_custom_domain_add", team, Method::post, "/api/v1/teams/{teamId}/custom-domains",
             &body_of<api::AddCustomDomainReq>, &record<api::CustomDomain>},
    Endpoint{"team_custom_domain_verify", team, Method::post,
             "/api/v1/teams/{teamId}/custom-domains/{domainId}/verify", &empty_object, &record<api::CustomDomain>},
    Endpoint{"team_custom_domain_delete", team, Method::del, "/api/v1/teams/{teamId}/custom-domains/{domainId}"},
    Endpoint{"team_active_ferrows_list", team, Method::get, "/api/v1/teams/{teamId}/ferrows",
             nullptr, &list_of<api::TeamActiveFerrowsResp, &api::TeamActiveFerrowsResp::ferrows>},
    // Personal profile, usage and tokens.
    Endpoint{"personal_profile_get", account, Method::get, "/api/v1/auth/me",
             nullptr, &record<api::PersonalProfile>},
    Endpoint{"personal_usage_summary", account, Method::get, "/api/v1/usage/summary",
             nullptr, &list_of<api::UsageEnvelope, &api::UsageEnvelope::data>},
    Endpoint{"personal_tokens_list", account, Method::get, "/api/v1/tokens",
             nullptr, &record<std::vector<api::PersonalToken>>},
    Endpoint{"personal_token_create", account, Method::post, "/api/v1/tokens",
             &personal_token_body, &record<api::CreatedPersonalToken>},
    Endpoint{"personal_token_revoke", account, Method::del, "/api/v1/tokens/{tokenId}"},
    // Personal domains and active ferrows.
    Endpoint{"personal_subdomains_list", account, Method::get, "/api/v1/domains/mine",
             nullptr, &two_shaped<&api::read_subdomains_list_resp>},
    Endpoint{"personal_subdomain_release", account, Method::del, "/api/v1/domains/{subdomainId}"},
    Endpoint{"personal_custom_domains_list", account, Method::get, "/api/v1/custom-domains",
             nullptr, &two_shaped<&api::read_custom_domains_list_resp>},
    Endpoint{"personal_custom_domain_add", account, Method::post, "/api/v1/custom-domains",
             &body_of<api::AddPersonalCustomDomainReq>, &two_shaped<&api::read_domain_resp>},
    Endpoint{"personal_custom_domain_verify", account, Method::post, "/api/v1/custom-domains/{domainId}/verify",
             &empty_object, &two_shaped<&api::read_domain_resp>},
    Endpoint{"personal_custom_domain_delete", account, Method::del, "/api/v1/custom-domains/{domainId}"},
    Endpoint{"personal_active_ferrows_list", account, Method::get, "/api/v1/me/active-ferrows",
             nullptr, &list_of<api::PersonalActiveFerrowsResp, &api::PersonalActiveFerrowsResp::ferrows>},
};

// ---- the runner -----------------------------------------------------------

asio::awaitable<Answer> perform(Call& call, const Endpoint& e) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  AppState& s = **sp;

  PathArgs args;
  std::string path;
  // Each {key} becomes a required text argument named key, encoded as one path segment. For
  // "/api/v1/teams/{teamId}/leave", the loop appends "/api/v1/teams/", reads teamId, appends its
  // encoding, and leaves "/leave"; that has no brace, so find gives npos, substr appends it whole,
  // and the loop breaks.
  for (std::string_view rest = e.path; !rest.empty();) {
    const auto open = rest.find('{');
    path += rest.substr(0, open);
    if (open == std::string_view::npos) break;
    const auto close = rest.find('}', open);
    const std::string_view key = rest.substr(open + 1, close - open - 1);
    auto value = call.arg<std::string>(key);
    if (!value) co_return refuse(value.error());
    path += text::encode_path_segment(*value);
    // `args` keeps the raw values in template order, for the token rule and the after-success
    // hook.
    args.emplace_back(key, std::move(*value));
    rest.remove_prefix(close + 1);
  }
  // Path arguments are read before the query and the body, so a missing path key is the error
  // reported first.
  if (e.query) {
    auto query = e.query(call);
    if (!query) co_return refuse(query.error());
    path += *query;
  }
  std::optional<std::string> body;
  if (e.body) {
    auto written = e.body(call);
    if (!written) co_return refuse(written.error());
    body = std::move(*written);
  }

  std::string token;
  {
    // The token is read under the configuration lock, which is released before any network wait.
    auto guard = co_await s.config_lock.lock();
    switch (e.token) {
      case TokenRule::team: {
        std::optional<std::string_view> team_id;
        // If teamId appears more than once, the last value wins; with none, team_id stays nullopt
        // and resolves like active_team.
        for (const auto& [k, v] : args) {
          if (k == "teamId") team_id = v;
        }
        token = api::resolve_api_token(s.config, team_id);
        break;
      }
      case TokenRule::active_team: token = api::resolve_api_token(s.config, std::nullopt); break;
      case TokenRule::account: token = api::personal_api_token(s.config); break;
    }
  }

  api::Request request{e.method, api::api_base_url() + path, std::move(token), std::move(body)};
  request.secret = e.secret;
  // A JSON null: the answer of a row that has no reply reader.
  Answer out = nullptr;
  // api_get_text takes only the URL and token, so the method, body and secret flag are not passed
  // on; both rows with this flag are GETs without a body writer.
  if (e.text_reply) {
    auto reply_text = co_await api::api_get_text(std::move(request.url), std::move(request.token), s.settings.api);
    if (!reply_text) co_return refuse(reply_text.error().full_text());
    out = e.reply(*reply_text);
  } else if (e.reply) {
    auto reply_body = co_await api::fetch_for_decoding(std::move(request), s.settings.api);
    if (!reply_body) co_return refuse(reply_body.error().full_text());
    out = e.reply(*reply_body);
  } else {
    auto sent = co_await api::api_send_unread(std::move(request), s.settings.api);
    if (!sent) co_return refuse(sent.error().full_text());
  }
  // The hook runs on any success, null included, so team_delete and team_leave run
  // drop_active_team_after without a reply reader. A refused decode skips it.
  if (out && e.then) co_await e.then(s, args, *out);
  co_return out;
}

// One body shared by every endpoint row; it finds its row again by the call's command name.
asio::awaitable<Answer> endpoint_command(Call& call) {
  for (const Endpoint& e : kEndpoints) {
    if (e.name == call.command()) co_return co_await perform(call, e);
  }
  co_return refuse(fmt::format("Command {} not found", call.command()));
}

}  // namespace

// The span views the static array, so it stays valid for the program's life.
std::span<const Endpoint> endpoints() { return kEndpoints; }

// team_switch and team_clear_active come first, so a dispatcher searching in table order picks
// them over an endpoint row of the same name.
std::vector<Command> management_commands() {
  std::vector<Command> out{
      {"team_switch", &team_switch},
      {"team_clear_active", &team_clear_active},
  };
  for (const Endpoint& e : kEndpoints) out.push_back({e.name, &endpoint_command});
  return out;
}

// Unlike parse_failed, the decode error text is kept and given a prefix.
Answer team_subdomains_text(std::string_view text) {
  auto list = api::read_team_subdomains(text);
  if (!list) return refuse(fmt::format("decode subdomains: {}", list.error().full_text()));
  return api::write_record(*list);
}

// Same as team_subdomains_text, for custom domains with their own prefix.
Answer team_custom_domains_text(std::string_view text) {
  auto list = api::read_team_custom_domains(text);
  if (!list) return refuse(fmt::format("decode custom-domains: {}", list.error().full_text()));
  return api::write_record(*list);
}

}  // namespace ferrows::desktop::commands
