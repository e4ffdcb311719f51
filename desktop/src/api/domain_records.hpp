#pragma once
// The records of subdomains and custom domains, for a team and for the
// personal account (the two owners' records differ, and the difference
// reaches the page), the envelopes of the team lists, the two-shaped replies
// of the personal endpoints, and the request bodies that name a domain.
//
// No field of the four domain records is required: any object whose known
// keys carry values of the right type reads as each of them.
//
// Two-shaped replies try their shapes in a fixed order against the whole
// value and keep the first that reads; when none does they fail
// "data did not match any variant of untagged enum {name}":
//   SubdomainsListResp     a bare array of PersonalSubdomain, else {"data": [...]}
//   CustomDomainsListResp  a bare array of PersonalCustomDomain, else {"data": [...]}
//   DomainResp             {"data": PersonalCustomDomain}, else the bare record
// The {"data": ...} shape takes an object only (never the array form), and
// "data" is required in it.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/records.hpp"
#include "json/json.hpp"

namespace ferrows::api {

// A subdomain reserved by a team.
struct Subdomain {
  std::string subdomain;
  std::optional<std::string> reserved_at;
  std::optional<std::string> reserved_by;
};

// A custom domain of a team: `cname_target` and `ssl_status` are plain texts.
struct CustomDomain {
  std::string id;
  std::string domain;
  std::string status;
  std::string verification_status;
  std::string cname_target;
  std::string provider;
  std::string ssl_status;
  std::optional<std::string> created_at;
  std::optional<std::string> verified_at;
  std::optional<std::string> last_check_at;
};

struct PersonalSubdomain {
  std::string id;
  std::string subdomain;
  std::optional<std::string> base_domain;
  std::optional<std::string> domain_type;
  std::string status;
  bool is_primary = false;
  std::optional<std::string> last_active_at;
  std::optional<std::string> grace_ends_at;
  std::optional<std::string> created_at;
};

// A custom domain of the personal account: unlike CustomDomain, the CNAME
// target and certificate state may be null.
struct PersonalCustomDomain {
  std::string id;
  std::string domain;
  std::optional<std::string> full_domain;
  std::string status;
  std::optional<std::string> verification_method;
  std::optional<std::string> verification_record;
  std::optional<std::string> verification_token;
  std::optional<std::string> cname_target;
  std::optional<std::string> ssl_status;
  std::optional<std::string> verified_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> created_at;
};

struct SubdomainsListEnvelope {
  std::vector<Subdomain> subdomains;
};
// Its list arrives under "domains", "customDomains" or "custom_domains"; two
// of them in one object fail as a duplicate of `domains`.
struct CustomDomainsListEnvelope {
  std::vector<CustomDomain> domains;
};

// The {"data": ...} shape of the personal replies.
template <class T>
struct ReplyEnvelope {
  T data;
  operator T() && { return std::move(data); }
};

struct ClaimSubdomainReq {
  std::string subdomain;
};
struct AddCustomDomainReq {
  std::string domain;
};
struct AddPersonalCustomDomainReq {
  std::string domain;
};

Result<std::vector<PersonalSubdomain>> read_subdomains_list_resp(std::string_view body);
Result<std::vector<PersonalCustomDomain>> read_custom_domains_list_resp(std::string_view body);
Result<PersonalCustomDomain> read_domain_resp(std::string_view body);

// A team's list as the service may send it: a bare array of the records,
// else the envelope. The error is the envelope reading's, with its position.
Result<std::vector<Subdomain>> read_team_subdomains(std::string_view text);
Result<std::vector<CustomDomain>> read_team_custom_domains(std::string_view text);

}  // namespace ferrows::api

namespace ferrows::json {

template <>
struct Record<api::Subdomain> {
  using R = api::Subdomain;
  static constexpr std::string_view name = "Subdomain";
  static constexpr std::tuple fields{
      field("subdomain", &R::subdomain).or_default(),
      field("reservedAt", &R::reserved_at).alias("reserved_at"),
      field("reservedBy", &R::reserved_by).alias("reserved_by"),
  };
};

template <>
struct Record<api::CustomDomain> {
  using R = api::CustomDomain;
  static constexpr std::string_view name = "CustomDomain";
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("domain", &R::domain).or_default(),
      field("status", &R::status).or_default(),
      field("verificationStatus", &R::verification_status).alias("verification_status").or_default(),
      field("cnameTarget", &R::cname_target).alias("cname_target").or_default(),
      field("provider", &R::provider).or_default(),
      field("sslStatus", &R::ssl_status).alias("ssl_status").or_default(),
      field("createdAt", &R::created_at).alias("created_at"),
      field("verifiedAt", &R::verified_at).alias("verified_at"),
      field("lastCheckAt", &R::last_check_at).alias("last_check_at"),
  };
};

template <>
struct Record<api::PersonalSubdomain> {
  using R = api::PersonalSubdomain;
  static constexpr std::string_view name = "PersonalSubdomain";
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("subdomain", &R::subdomain).or_default(),
      field("baseDomain", &R::base_domain).alias("base_domain"),
      field("domainType", &R::domain_type).alias("domain_type"),
      field("status", &R::status).or_default(),
      field("isPrimary", &R::is_primary).alias("is_primary").or_default(),
      field("lastActiveAt", &R::last_active_at).alias("last_active_at"),
      field("graceEndsAt", &R::grace_ends_at).alias("grace_ends_at"),
      field("createdAt", &R::created_at).alias("created_at"),
  };
};

template <>
struct Record<api::PersonalCustomDomain> {
  using R = api::PersonalCustomDomain;
  static constexpr std::string_view name = "PersonalCustomDomain";
  static constexpr std::tuple fields{
      field("id", &R::id).or_default(),
      field("domain", &R::domain).or_default(),
      field("fullDomain", &R::full_domain).alias("full_domain"),
      field("status", &R::status).or_default(),
      field("verificationMethod", &R::verification_method).alias("verification_method"),
      field("verificationRecord", &R::verification_record).alias("verification_record"),
      field("verificationToken", &R::verification_token).alias("verification_token"),
      field("cnameTarget", &R::cname_target).alias("cname_target"),
      field("sslStatus", &R::ssl_status).alias("ssl_status"),
      field("verifiedAt", &R::verified_at).alias("verified_at"),
      field("expiresAt", &R::expires_at).alias("expires_at"),
      field("createdAt", &R::created_at).alias("created_at"),
  };
};

template <>
struct Record<api::SubdomainsListEnvelope> {
  static constexpr std::string_view name = "SubdomainsListEnvelope";
  static constexpr std::tuple fields{field("subdomains", &api::SubdomainsListEnvelope::subdomains).or_default()};
};

template <>
struct Record<api::CustomDomainsListEnvelope> {
  static constexpr std::string_view name = "CustomDomainsListEnvelope";
  static constexpr std::tuple fields{field("domains", &api::CustomDomainsListEnvelope::domains)
                                         .alias("customDomains")
                                         .alias("custom_domains")
                                         .or_default()};
};

template <class T>
struct Record<api::ReplyEnvelope<T>> {
  static constexpr std::string_view name = "ReplyEnvelope";
  static constexpr std::tuple fields{field("data", &api::ReplyEnvelope<T>::data)};
};

template <>
struct Record<api::ClaimSubdomainReq> {
  static constexpr std::string_view name = "ClaimSubdomainReq";
  static constexpr std::tuple fields{field("subdomain", &api::ClaimSubdomainReq::subdomain)};
};
template <>
struct Record<api::AddCustomDomainReq> {
  static constexpr std::string_view name = "AddCustomDomainReq";
  static constexpr std::tuple fields{field("domain", &api::AddCustomDomainReq::domain)};
};
template <>
struct Record<api::AddPersonalCustomDomainReq> {
  static constexpr std::string_view name = "AddPersonalCustomDomainReq";
  static constexpr std::tuple fields{field("domain", &api::AddPersonalCustomDomainReq::domain)};
};

}  // namespace ferrows::json

namespace ferrows::api {

inline Result<std::vector<PersonalSubdomain>> read_subdomains_list_resp(std::string_view body) {
  using L = std::vector<PersonalSubdomain>;
  return read_untagged<L, Shape<L>, Shape<ReplyEnvelope<L>, Form::object_only>>(body, "SubdomainsListResp");
}

inline Result<std::vector<PersonalCustomDomain>> read_custom_domains_list_resp(std::string_view body) {
  using L = std::vector<PersonalCustomDomain>;
  return read_untagged<L, Shape<L>, Shape<ReplyEnvelope<L>, Form::object_only>>(body, "CustomDomainsListResp");
}

inline Result<PersonalCustomDomain> read_domain_resp(std::string_view body) {
  using D = PersonalCustomDomain;
  return read_untagged<D, Shape<ReplyEnvelope<D>, Form::object_only>, Shape<D>>(body, "DomainResp");
}

inline Result<std::vector<Subdomain>> read_team_subdomains(std::string_view text) {
  if (auto bare = read_reply<std::vector<Subdomain>>(text)) return bare;
  auto envelope = read_reply<SubdomainsListEnvelope>(text);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return std::move(envelope->subdomains);
}

inline Result<std::vector<CustomDomain>> read_team_custom_domains(std::string_view text) {
  if (auto bare = read_reply<std::vector<CustomDomain>>(text)) return bare;
  auto envelope = read_reply<CustomDomainsListEnvelope>(text);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return std::move(envelope->domains);
}

}  // namespace ferrows::api
