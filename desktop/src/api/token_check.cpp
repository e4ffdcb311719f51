/*
 * Runs the token check as one coroutine: it builds the endpoint URL, refuses a plain address of
 * another machine, builds a client from the options, POSTs the token and reads the validation
 * reply into a plan. Each step ends the coroutine with its own message at the first failure, so
 * later steps see only a successful reply whose body was read.
 */
#include "api/token_check.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "api/url.hpp"

namespace ferrows::api {

boost::asio::awaitable<Result<PlanResult>> check_token(std::string_view base, std::string token,
                                                       ClientOptions options) {
  const std::string url = fmt::format("{}/api/v1/auth/validate-token", base);
  // The token travels in the body: over plain http only to this machine.
  std::optional<Error> refusal = plain_token_refusal(url);
  if (refusal) co_return fail(std::move(*refusal));
  auto client = HttpClient::make(options);
  if (!client) co_return fail(fmt::format("failed to build http client: {}", client.error().full_text()));
  // With error_handler_t::replace, invalid UTF-8 in the token becomes U+FFFD in the body instead
  // of making dump throw; an indent of -1 gives the compact form.
  Request request{Method::post, url, "",
                  nlohmann::json{{"token", std::move(token)}}.dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace)};
  // A refusal is answered from its status line: its body is never waited for.
  auto reply = co_await client->send(std::move(request), ReadBody::only_success);
  if (!reply) co_return fail(fmt::format("API request failed: {}", reply.error().full_text()));
  if (!reply->success()) co_return fail(fmt::format("API returned status {}", status_line_text(reply->status)));
  if (reply->body_error) {
    co_return fail(fmt::format("Failed to parse API response: {}", reply->body_error->full_text()));
  }
  auto checked = read_reply<ApiValidateResponse>(reply->body);
  if (!checked) co_return fail("Failed to parse API response: error decoding response body");
  if (!checked->valid) co_return fail("Token is invalid");
  if (!checked->plan) co_return fail("No plan info returned");
  co_return PlanResult::from(*checked->plan);
}

}  // namespace ferrows::api
