/*
 * Declares the team records as plain structs and gives each a json::Record specialization that
 * names it and lists its fields as key-to-member pairs, in the same order as the struct's members.
 * Multi-word reply keys are given in camelCase with the snake_case spelling attached as an alias.
 * A field is required exactly when it is neither std::optional nor marked or_default: an absent
 * optional key leaves nullopt, and an absent or_default key leaves the member's initial value. The
 * list envelopes each wrap one vector of the single-item records, and the request-body records
 * list their keys with neither alias nor default.
 */
#pragma once
// The records of teams (workspaces): a team in full and as the user's team
// list shows it, members, invitations, team API tokens (listed, and just
// created with their secret), audit events, the team's active ferrows, the
// billing state and the seat change; the list envelopes they arrive in, and
// the request bodies of the team commands.
//
// Reading and writing follow api/records.hpp. Only `Team::id`,
// `TeamSummary::id`/`name`, `Member::user_id`, `Invitation::id`,
// `AuditEvent::id` and `TeamActiveFerrowsResp::ferrows` are required; every
// other field takes its type's empty value when absent. Nothing here
// interprets a value: ids, roles, statuses and timestamps pass to the page as
// the service wrote them. The secrets of `CreatedToken` are never logged or
// kept.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.hpp"

namespace ferrows::api {

// Here name is read with or_default, so a team reply without a name still reads, with an empty
// name, whereas TeamSummary requires it; every std::optional member stays nullopt when its key is
// absent.
struct Team {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> slug;
  std::optional<std::string> owner_id;
  std::optional<std::string> billing_plan_code;
  // Zero both when seatCount and seat_count are absent and when the service sends 0; the two cases
  // cannot be told apart after reading.
  std::int64_t seat_count = 0;
  std::string status;
  std::optional<std::string> trial_ends_at;
  std::optional<std::string> grace_ends_at;
  std::optional<std::string> billing_email;
  std::optional<std::string> created_at;
};

// Unlike Team, the slug and the plan are plain texts here.
struct TeamSummary {
  // A list entry must carry id and name; every other key of a summary may be missing.
  std::string id;
  std::string name;
  std::string slug;
  std::string role;
  std::string billing_plan_code;
  std::string status;
  // Both counts default to zero, so a summary without counts reads as 0 members and 0 seats
  // instead of failing.
  std::int64_t member_count = 0;
  std::int64_t seat_count = 0;
  std::optional<std::string> created_at;
};

// The membership's own id defaults to empty while user_id is required, so a reply that names only
// the user still reads.
struct Member {
  std::string id;
  std::string user_id;
  std::string team_id;
  std::string role;
  std::string status;
  std::string email;
  // The name parts and both timestamps stay nullopt when absent, while email, role and status
  // become empty texts instead.
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> joined_at;
  std::optional<std::string> last_login_at;
};

// Only id is required; token_prefix and invite_url come back as empty texts when the reply leaves
// them out.
struct Invitation {
  std::string id;
  std::string email;
  std::string role;
  std::string status;
  std::string token_prefix;
  std::string invite_url;
  std::optional<std::string> expires_at;
};

// A team token as listed: never its secret.
struct Token {
  // No key of a listed token is required: an entry of {} reads as empty id, prefix and name, no
  // scopes and all four timestamps nullopt.
  std::string id;
  std::string prefix;
  std::string name;
  // An absent scopes key yields an empty vector, the same as an empty array would.
  std::vector<std::string> scopes;
  std::optional<std::string> created_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> last_used_at;
};

// A team token just created or rotated, with its secret.
struct CreatedToken {
  // Every key defaults here as well, id included, so a create or rotate reply reads even when
  // parts of it are missing.
  std::string id;
  std::string prefix;
  std::string name;
  std::vector<std::string> scopes;
  // An absent "token" key gives an empty text rather than a read error.
  std::string token;
  std::optional<std::string> expires_at;
  std::optional<std::string> created_at;
};

// The audit log numbers its events: the id is an integer, never a text.
struct AuditEvent {
  std::int64_t id = 0;
  std::string team_id;
  std::optional<std::string> actor_user_id;
  std::string actor_type;
  std::string action;
  std::optional<std::string> target_type;
  std::optional<std::string> target_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> occurred_at;
};

// None of its keys is required, so an entry of {} reads with empty texts and nullopt times.
struct TeamActiveFerrow {
  std::string id;
  std::string url;
  std::string protocol;
  std::optional<std::string> started_at;
  std::optional<std::string> last_heartbeat;
  // user_id, created_by_email and created_by_name all become empty texts when absent.
  std::string user_id;
  std::string created_by_email;
  std::string created_by_name;
};

// All keys default: a reply of {} reads as empty plan code and status, zero estimate and seats,
// cancel_at_period_end false and no dates.
struct BillingStatus {
  std::string plan_code;
  std::string status;
  std::optional<std::string> current_period_end;
  // Read as a std::int64_t and passed on unchanged; nothing here converts it to another unit.
  std::int64_t next_invoice_estimate_cents = 0;
  std::int64_t seat_count = 0;
  // seats_used and seat_count are read independently of each other; nothing here compares them.
  std::int64_t seats_used = 0;
  bool cancel_at_period_end = false;
  std::optional<std::string> grace_ends_at;
  std::optional<std::string> trial_ends_at;
  std::string stripe_customer_id;
};

// Both counts default to zero, so an empty reply reads as a change from 0 to 0.
struct SeatUpdateResult {
  std::int64_t previous_count = 0;
  std::int64_t seat_count = 0;
};

// The reply of a member's role change: read to check the reply, then dropped.
struct RoleChangeResp {
  std::string status;
  std::string role;
};

// List envelopes: the commands hand on the list alone.
struct TeamListResp {
  // Each envelope's list key defaults, so a reply without "teams" reads as an empty list rather
  // than an error.
  std::vector<TeamSummary> teams;
};
struct MembersListResp {
  std::vector<Member> members;
};
struct InvitationsListResp {
  std::vector<Invitation> invitations;
};
struct TokensListResp {
  std::vector<Token> tokens;
};
struct AuditListResp {
  std::vector<AuditEvent> events;
};
// Unlike the other team lists, "ferrows" is required.
struct TeamActiveFerrowsResp {
  std::vector<TeamActiveFerrow> ferrows;
};

// Request bodies, filled with the page's texts as given (nothing trimmed).
struct CreateTeamReq {
  std::string name;
  std::string slug;
};
struct AcceptInvitationReq {
  std::string token;
};
struct RoleChangeReq {
  std::string role;
};
struct CreateInvitationReq {
  std::string email;
  std::string role;
};
struct CreateTokenReq {
  std::string name;
};
// The one snake_case key of the team bodies.
struct UpdateSeatsReq {
  // A std::uint32_t, so the count sent can be neither negative nor above 4294967295, while the
  // replies read their counts as std::int64_t.
  std::uint32_t seat_count = 0;
};

}  // namespace ferrows::api

namespace ferrows::json {

// Each specialization gives R as a short name for the struct and builds fields as a constexpr
// std::tuple of field descriptors, so the key list is fixed at compile time.
template <>
struct Record<api::Team> {
  using R = api::Team;
  static constexpr std::string_view name = "Team";
  // Only "id" carries no modifier; name, seatCount and status take or_default, so they may be
  // absent together with all the std::optional members.
  static constexpr std::tuple fields{
      field("id", &R::id),
      field("name", &R::name).or_default(),
      field("description", &R::description),
      field("slug", &R::slug),
      field("ownerId", &R::owner_id).alias("owner_id"),
      field("billingPlanCode", &R::billing_plan_code).alias("billing_plan_code"),
      field("seatCount", &R::seat_count).alias("seat_count").or_default(),
      field("status", &R::status).or_default(),
      field("trialEndsAt", &R::trial_ends_at).alias("trial_ends_at"),
      field("graceEndsAt", &R::grace_ends_at).alias("grace_ends_at"),
      field("billingEmail", &R::billing_email).alias("billing_email"),
      field("createdAt", &R::created_at).alias("created_at"),
  };
};

template <>
struct Record<api::TeamSummary> {
  using R = api::TeamSummary;
  static constexpr std::string_view name = "TeamSummary";
  static constexpr std::tuple fields{
      field("id", &R::id),
      field("name", &R::name),
      field("slug", &R::slug).or_default(),
      field("role", &R::role).or_default(),
      field("billingPlanCode", &R::billing_plan_code).alias("billing_plan_code").or_default(),
      field("status", &R::status).or_default(),
      field("memberCount", &R::member_count).alias("member_count").or_default(),
      field("seatCount", &R::seat_count).alias("seat_count").or_default(),
      field("createdAt", &R::created_at).alias("created_at"),
  };
};

template <>
struct Record<api::Member> {
  using R = api::Member;
  static constexpr std::string_view name = "Member";
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("userId", &R::user_id).alias("user_id"),
      field("teamId", &R::team_id).alias("team_id").or_default(),
      field("role", &R::role).or_default(),
      field("status", &R::status).or_default(),
      field("email", &R::email).or_default(),
      field("firstName", &R::first_name).alias("first_name"),
      field("lastName", &R::last_name).alias("last_name"),
      field("joinedAt", &R::joined_at).alias("joined_at"),
      field("lastLoginAt", &R::last_login_at).alias("last_login_at"),
  };
};

template <>
struct Record<api::Invitation> {
  using R = api::Invitation;
  static constexpr std::string_view name = "Invitation";
  static constexpr std::tuple fields{
      field("id", &R::id),
      field("email", &R::email).or_default(),
      field("role", &R::role).or_default(),
      field("status", &R::status).or_default(),
      field("tokenPrefix", &R::token_prefix).alias("token_prefix").or_default(),
      field("inviteUrl", &R::invite_url).alias("invite_url").or_default(),
      field("expiresAt", &R::expires_at).alias("expires_at"),
  };
};

template <>
struct Record<api::Token> {
  using R = api::Token;
  static constexpr std::string_view name = "Token";
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("prefix", &R::prefix).or_default(),
      field("name", &R::name).or_default(),
      field("scopes", &R::scopes).or_default(),
      field("createdAt", &R::created_at).alias("created_at"),
      field("expiresAt", &R::expires_at).alias("expires_at"),
      field("revokedAt", &R::revoked_at).alias("revoked_at"),
      field("lastUsedAt", &R::last_used_at).alias("last_used_at"),
  };
};

template <>
struct Record<api::CreatedToken> {
  using R = api::CreatedToken;
  static constexpr std::string_view name = "CreatedToken";
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("prefix", &R::prefix).or_default(),
      field("name", &R::name).or_default(),
      field("scopes", &R::scopes).or_default(),
      field("token", &R::token).or_default(),
      field("expiresAt", &R::expires_at).alias("expires_at"),
      field("createdAt", &R::created_at).alias("created_at"),
  };
};

template <>
struct Record<api::AuditEvent> {
  using R = api::AuditEvent;
  static constexpr std::string_view name = "AuditEvent";
  // The id is the one key without a modifier, read into a std::int64_t; every other key either
  // defaults or is optional.
  static constexpr std::tuple fields{
      field("id", &R::id),
      field("teamId", &R::team_id).alias("team_id").or_default(),
      field("actorUserId", &R::actor_user_id).alias("actor_user_id"),
      field("actorType", &R::actor_type).alias("actor_type").or_default(),
      field("action", &R::action).or_default(),
      field("targetType", &R::target_type).alias("target_type"),
      field("targetId", &R::target_id).alias("target_id"),
      field("ipAddress", &R::ip_address).alias("ip_address"),
      field("occurredAt", &R::occurred_at).alias("occurred_at"),
  };
};

template <>
struct Record<api::TeamActiveFerrow> {
  using R = api::TeamActiveFerrow;
  static constexpr std::string_view name = "TeamActiveFerrow";
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("url", &R::url).or_default(),
      field("protocol", &R::protocol).or_default(),
      field("startedAt", &R::started_at).alias("started_at"),
      field("lastHeartbeat", &R::last_heartbeat).alias("last_heartbeat"),
      field("userId", &R::user_id).alias("user_id").or_default(),
      field("createdByEmail", &R::created_by_email).alias("created_by_email").or_default(),
      field("createdByName", &R::created_by_name).alias("created_by_name").or_default(),
  };
};

template <>
struct Record<api::BillingStatus> {
  using R = api::BillingStatus;
  static constexpr std::string_view name = "BillingStatus";
  static constexpr std::tuple fields{
      field("planCode", &R::plan_code).alias("plan_code").or_default(),
      field("status", &R::status).or_default(),
      field("currentPeriodEnd", &R::current_period_end).alias("current_period_end"),
      field("nextInvoiceEstimateCents", &R::next_invoice_estimate_cents)
          .alias("next_invoice_estimate_cents")
          .or_default(),
      field("seatCount", &R::seat_count).alias("seat_count").or_default(),
      field("seatsUsed", &R::seats_used).alias("seats_used").or_default(),
      field("cancelAtPeriodEnd", &R::cancel_at_period_end).alias("cancel_at_period_end").or_default(),
      field("graceEndsAt", &R::grace_ends_at).alias("grace_ends_at"),
      field("trialEndsAt", &R::trial_ends_at).alias("trial_ends_at"),
      field("stripeCustomerId", &R::stripe_customer_id).alias("stripe_customer_id").or_default(),
  };
};

template <>
struct Record<api::SeatUpdateResult> {
  using R = api::SeatUpdateResult;
  static constexpr std::string_view name = "SeatUpdateResult";
  static constexpr std::tuple fields{
      field("previousCount", &R::previous_count).alias("previous_count").or_default(),
      field("seatCount", &R::seat_count).alias("seat_count").or_default(),
  };
};

template <>
struct Record<api::RoleChangeResp> {
  using R = api::RoleChangeResp;
  static constexpr std::string_view name = "RoleChangeResp";
  static constexpr std::tuple fields{
      field("status", &R::status).or_default(),
      field("role", &R::role).or_default(),
  };
};

// The envelope and request-body records spell their member pointers out in full instead of
// declaring R; each envelope has a single field.
template <>
struct Record<api::TeamListResp> {
  static constexpr std::string_view name = "TeamListResp";
  static constexpr std::tuple fields{field("teams", &api::TeamListResp::teams).or_default()};
};
template <>
struct Record<api::MembersListResp> {
  static constexpr std::string_view name = "MembersListResp";
  static constexpr std::tuple fields{field("members", &api::MembersListResp::members).or_default()};
};
template <>
struct Record<api::InvitationsListResp> {
  static constexpr std::string_view name = "InvitationsListResp";
  static constexpr std::tuple fields{field("invitations", &api::InvitationsListResp::invitations).or_default()};
};
template <>
struct Record<api::TokensListResp> {
  static constexpr std::string_view name = "TokensListResp";
  static constexpr std::tuple fields{field("tokens", &api::TokensListResp::tokens).or_default()};
};
template <>
struct Record<api::AuditListResp> {
  static constexpr std::string_view name = "AuditListResp";
  static constexpr std::tuple fields{field("events", &api::AuditListResp::events).or_default()};
};
template <>
struct Record<api::TeamActiveFerrowsResp> {
  static constexpr std::string_view name = "TeamActiveFerrowsResp";
  static constexpr std::tuple fields{field("ferrows", &api::TeamActiveFerrowsResp::ferrows)};
};

template <>
struct Record<api::CreateTeamReq> {
  static constexpr std::string_view name = "CreateTeamReq";
  static constexpr std::tuple fields{field("name", &api::CreateTeamReq::name),
                                     field("slug", &api::CreateTeamReq::slug)};
};
template <>
struct Record<api::AcceptInvitationReq> {
  static constexpr std::string_view name = "AcceptInvitationReq";
  static constexpr std::tuple fields{field("token", &api::AcceptInvitationReq::token)};
};
template <>
struct Record<api::RoleChangeReq> {
  static constexpr std::string_view name = "RoleChangeReq";
  static constexpr std::tuple fields{field("role", &api::RoleChangeReq::role)};
};
template <>
struct Record<api::CreateInvitationReq> {
  static constexpr std::string_view name = "CreateInvitationReq";
  static constexpr std::tuple fields{field("email", &api::CreateInvitationReq::email),
                                     field("role", &api::CreateInvitationReq::role)};
};
template <>
struct Record<api::CreateTokenReq> {
  static constexpr std::string_view name = "CreateTokenReq";
  static constexpr std::tuple fields{field("name", &api::CreateTokenReq::name)};
};
template <>
struct Record<api::UpdateSeatsReq> {
  static constexpr std::string_view name = "UpdateSeatsReq";
  // SeatUpdateResult reads seatCount and accepts seat_count as an alias, but this body lists only
  // the snake_case spelling.
  static constexpr std::tuple fields{field("seat_count", &api::UpdateSeatsReq::seat_count)};
};

}  // namespace ferrows::json
