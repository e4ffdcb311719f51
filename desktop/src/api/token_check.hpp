#pragma once
// The token check: asks the service whether a token is valid and which plan
// it carries, before the page saves it. The token travels only in the JSON
// body (no Authorization header); nothing is read from or written to the
// configuration.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/auth_records.hpp"
#include "api/http_client.hpp"
#include "base/error.hpp"

namespace ferrows::api {

// The check's own bound on the whole request.
inline constexpr std::chrono::milliseconds kTokenCheckLimit{30'000};

// POSTs {"token": token} to "{base}/api/v1/auth/validate-token". The command
// passes the built-in base URL; tests pass a fake's. Errors:
// "API request failed: {}", "API returned status {code} {reason}",
// "Failed to parse API response: {}", "Token is invalid",
// "No plan info returned".
boost::asio::awaitable<Result<PlanResult>> check_token(std::string_view base, std::string token,
                                                       ClientOptions options);

}  // namespace ferrows::api
