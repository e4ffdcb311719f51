/*
 * Picks the API address from the environment or the built-in constant, and picks a call's token
 * from the named team, then the active team, then the account.
 */
#include "api/base_url.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

namespace ferrows::api {

std::string api_base_url() {
  const char* v = std::getenv("FEROWS_API_BASE_URL");
  if (v != nullptr && text::is_valid_utf8(v)) return v;
  return std::string(kBuiltinApiBaseUrl);
}

std::string resolve_api_token(const config::Configuration& config, std::optional<std::string_view> team_id) {
  auto stored = [&](std::string_view id) -> const std::string* {
    auto it = config.workspace_tokens.find(std::string(id));
    // An entry with an empty token counts as missing, so the lookup falls through to the next
    // choice.
    return it != config.workspace_tokens.end() && !it->second.empty() ? &it->second : nullptr;
  };
  if (team_id) {
    if (const std::string* t = stored(*team_id)) return *t;
  }
  if (config.active_team_id) {
    if (const std::string* t = stored(*config.active_team_id)) return *t;
  }
  return config.auth_token;
}

}  // namespace ferrows::api
