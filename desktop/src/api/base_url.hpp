#pragma once
// Where the service's REST API is and which bearer token a call carries.
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace ferrows::api {

// The service's own API address: scheme and host, no path, no trailing slash.
inline constexpr std::string_view kBuiltinApiBaseUrl = "https://api.ferrows.io";

// FEROWS_API_BASE_URL, read afresh at every call and returned exactly as set
// (an empty value included) when it is valid UTF-8; otherwise the built-in
// address.
std::string api_base_url();

// The token of a call in a team's context: that team's stored token when it
// is not empty, else the active team's when stored and not empty, else the
// account token (possibly empty). Tokens are never trimmed or examined.
std::string resolve_api_token(const config::Configuration& config, std::optional<std::string_view> team_id);

// The token of a personal-account call: the account token alone.
inline std::string personal_api_token(const config::Configuration& config) { return config.auth_token; }

}  // namespace ferrows::api
