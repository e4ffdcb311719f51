#pragma once
// The records of signing in and of the account token: the signed-in user's
// profile, the token check's reply and its plan, the plan as the page gets it,
// and the reply of the sign-in code exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/json.hpp"

namespace ferrows::api {

// The reply of "/api/v1/me"; also what browser sign-in answers.
struct UserProfile {
  std::optional<std::string> user_id;
  std::optional<std::string> id;
  std::string email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};

// The plan inside the token check's reply, read under PascalCase and
// snake_case keys.
struct ApiPlanInfo {
  std::string plan_code;
  std::string plan_name;
  std::optional<std::int64_t> rps_limit;
  std::optional<std::int64_t> max_ferrows;
  std::int64_t bandwidth_gb_month = 0;
  bool supports_http = false;
  bool supports_tcp = false;
  bool supports_udp = false;
  bool supports_smtp = false;
  std::string domain_type;
};

// The reply of "/api/v1/auth/validate-token".
struct ApiValidateResponse {
  bool valid = false;
  std::optional<ApiPlanInfo> plan;
};

// What validate_token answers: the plan of a valid token (`valid` is always
// true; a refused token is an error, not a result).
struct PlanResult {
  bool valid = true;
  std::string plan_code;
  std::string plan_name;
  std::optional<std::int64_t> rps_limit;
  std::optional<std::int64_t> max_ferrows;
  std::int64_t bandwidth_gb_month = 0;
  bool supports_http = false;
  bool supports_tcp = false;
  bool supports_udp = false;
  bool supports_smtp = false;
  std::string domain_type;

  static PlanResult from(const ApiPlanInfo& p) {
    return {true,           p.plan_code,     p.plan_name,    p.rps_limit,    p.max_ferrows, p.bandwidth_gb_month,
            p.supports_http, p.supports_tcp, p.supports_udp, p.supports_smtp, p.domain_type};
  }
};

// The reply of the sign-in code exchange. `user_id` is read and not used.
struct OAuthExchangeResponse {
  std::string token;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
};

}  // namespace ferrows::api

namespace ferrows::json {

template <>
struct Record<api::UserProfile> {
  using R = api::UserProfile;
  static constexpr std::string_view name = "UserProfile";
  static constexpr std::tuple fields{
      field("userId", &R::user_id).alias("user_id"),
      field("id", &R::id),
      field("email", &R::email).or_default(),
      field("firstName", &R::first_name).alias("first_name"),
      field("lastName", &R::last_name).alias("last_name"),
  };
};

template <>
struct Record<api::ApiPlanInfo> {
  using R = api::ApiPlanInfo;
  static constexpr std::string_view name = "ApiPlanInfo";
  static constexpr std::tuple fields{
      field("PlanCode", &R::plan_code).alias("plan_code").or_default(),
      field("PlanName", &R::plan_name).alias("plan_name").or_default(),
      field("RPSLimit", &R::rps_limit).alias("rps_limit"),
      field("MaxFerrows", &R::max_ferrows).alias("max_ferrows"),
      field("BandwidthGBMonth", &R::bandwidth_gb_month).alias("bandwidth_gb_month").alias("bandwidth_gb_monthly").or_default(),
      field("SupportsHTTP", &R::supports_http).alias("supports_http").or_default(),
      field("SupportsTCP", &R::supports_tcp).alias("supports_tcp").or_default(),
      field("SupportsUDP", &R::supports_udp).alias("supports_udp").or_default(),
      field("SupportsSMTP", &R::supports_smtp).alias("supports_smtp").or_default(),
      field("DomainType", &R::domain_type).alias("domain_type").or_default(),
  };
};

template <>
struct Record<api::ApiValidateResponse> {
  using R = api::ApiValidateResponse;
  static constexpr std::string_view name = "ApiValidateResponse";
  static constexpr std::tuple fields{
      field("valid", &R::valid),
      field("plan", &R::plan),
  };
};

// Written only; the table gives the page's keys and their order.
template <>
struct Record<api::PlanResult> {
  using R = api::PlanResult;
  static constexpr std::string_view name = "PlanResult";
  static constexpr std::tuple fields{
      field("valid", &R::valid),
      field("planCode", &R::plan_code),
      field("planName", &R::plan_name),
      field("rpsLimit", &R::rps_limit),
      field("maxFerrows", &R::max_ferrows),
      field("bandwidthGbMonth", &R::bandwidth_gb_month),
      field("supportsHttp", &R::supports_http),
      field("supportsTcp", &R::supports_tcp),
      field("supportsUdp", &R::supports_udp),
      field("supportsSmtp", &R::supports_smtp),
      field("domainType", &R::domain_type),
  };
};

template <>
struct Record<api::OAuthExchangeResponse> {
  using R = api::OAuthExchangeResponse;
  static constexpr std::string_view name = "OAuthExchangeResponse";
  static constexpr std::tuple fields{
      field("token", &R::token),
      field("email", &R::email),
      field("_user_id", &R::user_id).alias("userId").alias("user_id"),
  };
};

}  // namespace ferrows::json
