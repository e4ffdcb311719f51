/*
 * Declares the records of the personal account endpoints, each paired with a json::Record
 * specialization whose field table drives both reading replies and writing records. Every table
 * lists its fields in the same order as the struct's members. So the array form a reply may use,
 * and the object write_record produces, both follow the member order seen above.
 * CreatePersonalTokenReq is the one table with skip_if_empty fields, which change only what is
 * written.
 */
#pragma once
// The records of the personal account: its profile, its usage in the current
// period (inside {"data": ...}), its API tokens (listed, and just created
// with their secret), the ferrows it has open on any machine (inside
// {"ferrows": [...]}), and the body of a token creation.
//
// Reading and writing follow api/records.hpp. Only `UsageEnvelope::data` and
// `PersonalActiveFerrowsResp::ferrows` are required. Usage amounts that may
// be fractional are numbers (3 reads as 3.0); limits and counts are integers
// and refuse a fraction or an exponent (even 5.0). Timestamps stay the
// service's texts. A created token's secret is never logged or kept.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.hpp"

namespace ferrows::api {

// id, email and currentPlan fall back to "" and isAdmin to false when absent, while a missing name
// part stays nullopt rather than "".
struct PersonalProfile {
  std::string id;
  std::string email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::string current_plan;
  bool is_admin = false;
};

struct PersonalUsageSummary {
  // Read as double, so "bandwidthUsedGb": 3 gives 3.0 here, while the integer limit on the next
  // line fails the whole record on 5.0.
  double bandwidth_used_gb = 0.0;
  std::int64_t bandwidth_limit_gb = 0;
  double bandwidth_percent = 0.0;
  double bandwidth_remaining_gb = 0.0;
  // Period bounds are optional, so a reply without them leaves nullopt; with a value they hold the
  // service's text unchanged.
  std::optional<std::string> period_start;
  std::optional<std::string> period_end;
  std::int64_t ferrows_active = 0;
  std::int64_t ferrows_max = 0;
  std::int64_t requests_today = 0;
  std::int64_t requests_rejected_today = 0;
  std::string plan_code;
  std::string plan_name;
  // rps_limit is an integer and current_rps a double: "rpsLimit": 10 reads, but 10.5 fails the
  // read of the summary.
  std::int64_t rps_limit = 0;
  double current_rps = 0.0;
};

// Wraps the summary because the reply nests it under "data"; the summary itself has no required
// field.
struct UsageEnvelope {
  PersonalUsageSummary data;
};

struct PersonalToken {
  std::string id;
  std::string name;
  std::string prefix;
  // Absent "scopes" leaves an empty list; present, it must be a list of texts.
  std::vector<std::string> scopes;
  std::optional<std::string> last_used_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> created_at;
};

struct CreatedPersonalToken {
  std::string id;
  std::string name;
  // The secret of the new token, which only the creation reply carries; absent it stays "".
  std::string token;
  std::string prefix;
  std::vector<std::string> scopes;
  std::optional<std::string> expires_at;
  std::optional<std::string> created_at;
};

// id, url and protocol default to "", and the two time fields stay nullopt when absent.
struct PersonalActiveFerrow {
  std::string id;
  std::string url;
  std::string protocol;
  std::optional<std::string> started_at;
  std::optional<std::string> last_heartbeat;
};

struct PersonalActiveFerrowsResp {
  // Required, so a reply without "ferrows" fails "missing field `ferrows`", while an empty list
  // reads as no active ferrows.
  std::vector<PersonalActiveFerrow> ferrows;
};

// "scopes" and "expires_in" are sent only when the page gave them (an empty
// list or text given is sent as such).
struct CreatePersonalTokenReq {
  // The name is always written; it has no or_default, so reading a body without it would fail as
  // missing.
  std::string name;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> expires_in;
};

}  // namespace ferrows::api

namespace ferrows::json {

template <>
struct Record<api::PersonalProfile> {
  using R = api::PersonalProfile;
  static constexpr std::string_view name = "PersonalProfile";
  // Single-word keys (id, email) have no alias; each camelCase key of more than one word is also
  // accepted in snake_case.
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("email", &R::email).or_default(),
      field("firstName", &R::first_name).alias("first_name"),
      field("lastName", &R::last_name).alias("last_name"),
      field("currentPlan", &R::current_plan).alias("current_plan").or_default(),
      field("isAdmin", &R::is_admin).alias("is_admin").or_default(),
  };
};

template <>
struct Record<api::PersonalUsageSummary> {
  using R = api::PersonalUsageSummary;
  static constexpr std::string_view name = "PersonalUsageSummary";
  static constexpr std::tuple fields{
      field("bandwidthUsedGb", &R::bandwidth_used_gb).alias("bandwidth_used_gb").or_default(),
      field("bandwidthLimitGb", &R::bandwidth_limit_gb).alias("bandwidth_limit_gb").or_default(),
      field("bandwidthPercent", &R::bandwidth_percent).alias("bandwidth_percent").or_default(),
      field("bandwidthRemainingGb", &R::bandwidth_remaining_gb).alias("bandwidth_remaining_gb").or_default(),
      field("periodStart", &R::period_start).alias("period_start"),
      field("periodEnd", &R::period_end).alias("period_end"),
      field("ferrowsActive", &R::ferrows_active).alias("ferrows_active").or_default(),
      field("ferrowsMax", &R::ferrows_max).alias("ferrows_max").or_default(),
      field("requestsToday", &R::requests_today).alias("requests_today").or_default(),
      field("requestsRejectedToday", &R::requests_rejected_today).alias("requests_rejected_today").or_default(),
      field("planCode", &R::plan_code).alias("plan_code").or_default(),
      field("planName", &R::plan_name).alias("plan_name").or_default(),
      field("rpsLimit", &R::rps_limit).alias("rps_limit").or_default(),
      field("currentRps", &R::current_rps).alias("current_rps").or_default(),
  };
};

template <>
struct Record<api::UsageEnvelope> {
  static constexpr std::string_view name = "UsageEnvelope";
  // The only field and required: a body lacking "data" fails the whole reply.
  static constexpr std::tuple fields{field("data", &api::UsageEnvelope::data)};
};

template <>
struct Record<api::PersonalToken> {
  using R = api::PersonalToken;
  static constexpr std::string_view name = "PersonalToken";
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("name", &R::name).or_default(),
      field("prefix", &R::prefix).or_default(),
      field("scopes", &R::scopes).or_default(),
      field("lastUsedAt", &R::last_used_at).alias("last_used_at"),
      field("expiresAt", &R::expires_at).alias("expires_at"),
      field("createdAt", &R::created_at).alias("created_at"),
  };
};

template <>
struct Record<api::CreatedPersonalToken> {
  using R = api::CreatedPersonalToken;
  static constexpr std::string_view name = "CreatedPersonalToken";
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("name", &R::name).or_default(),
      field("token", &R::token).or_default(),
      field("prefix", &R::prefix).or_default(),
      field("scopes", &R::scopes).or_default(),
      field("expiresAt", &R::expires_at).alias("expires_at"),
      field("createdAt", &R::created_at).alias("created_at"),
  };
};

template <>
struct Record<api::PersonalActiveFerrow> {
  using R = api::PersonalActiveFerrow;
  static constexpr std::string_view name = "PersonalActiveFerrow";
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("url", &R::url).or_default(),
      field("protocol", &R::protocol).or_default(),
      field("startedAt", &R::started_at).alias("started_at"),
      field("lastHeartbeat", &R::last_heartbeat).alias("last_heartbeat"),
  };
};

template <>
struct Record<api::PersonalActiveFerrowsResp> {
  static constexpr std::string_view name = "PersonalActiveFerrowsResp";
  // Without or_default, the list is the one thing this reply must contain.
  static constexpr std::tuple fields{field("ferrows", &api::PersonalActiveFerrowsResp::ferrows)};
};

template <>
struct Record<api::CreatePersonalTokenReq> {
  using R = api::CreatePersonalTokenReq;
  static constexpr std::string_view name = "CreatePersonalTokenReq";
  // Written as {"name":...,"scopes":...,"expires_in":...} in this order, with "expires_in"
  // snake_case as its primary key; a request with only a name gives {"name":"x"}.
  static constexpr std::tuple fields{
      field("name", &R::name),
      field("scopes", &R::scopes).skip_if_empty(),
      field("expires_in", &R::expires_in).skip_if_empty(),
  };
};

}  // namespace ferrows::json
