#include "api/requests.hpp"

#include <fmt/format.h>

#include "api/url.hpp"
#include "text/utf8.hpp"

namespace ferrows::api {
namespace {

namespace asio = boost::asio;

Error http_failure(const Reply& reply) {
  return Error(fmt::format("HTTP {}: {}", status_line_text(reply.status), text::utf8_lossy(reply.body)));
}

// Sends `request` with a fresh client; the texts of the build and send
// failures are already prefixed. A request that carries a secret (a bearer
// token, or one in its body or query) goes over plain http only to this
// machine.
asio::awaitable<Result<Reply>> call(Request request, ReadBody read_body, const ClientOptions& options) {
  std::optional<Error> refusal;
  if (!request.token.empty() || request.secret) refusal = plain_token_refusal(request.url);
  if (refusal) co_return fail(std::move(*refusal));
  auto client = HttpClient::make(options);
  if (!client) co_return fail(fmt::format("failed to build http client: {}", client.error().full_text()));
  auto reply = co_await client->send(std::move(request), read_body);
  if (!reply) co_return fail(fmt::format("request failed: {}", reply.error().full_text()));
  co_return std::move(*reply);
}

}  // namespace

Error decode_failure() { return Error("parse failed: error decoding response body"); }

asio::awaitable<Result<std::string>> fetch_for_decoding(Request request, ClientOptions options) {
  auto reply = co_await call(std::move(request), ReadBody::always, options);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->success()) co_return fail(http_failure(*reply));
  if (reply->body_error) co_return fail(fmt::format("parse failed: {}", reply->body_error->full_text()));
  co_return std::move(reply->body);
}

asio::awaitable<Result<std::string>> api_get_text(std::string url, std::string token, ClientOptions options) {
  // Requests are named before co_await: GCC 12 mishandles temporaries
  // built inside a co_await expression.
  Request request{Method::get, std::move(url), std::move(token), std::nullopt};
  auto reply = co_await call(std::move(request), ReadBody::always, options);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->success()) co_return fail(http_failure(*reply));
  co_return text::utf8_lossy(reply->body);
}

asio::awaitable<Result<void>> api_send_unread(Request request, ClientOptions options) {
  auto reply = co_await call(std::move(request), ReadBody::unless_success, options);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->success()) co_return fail(http_failure(*reply));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> api_post_json(std::string url, std::string token, nlohmann::json body,
                                            ClientOptions options) {
  Request request{Method::post, std::move(url), std::move(token), body_text(body)};
  co_return co_await api_send_unread(std::move(request), std::move(options));
}

asio::awaitable<Result<void>> api_delete(std::string url, std::string token, ClientOptions options) {
  Request request{Method::del, std::move(url), std::move(token), std::nullopt};
  co_return co_await api_send_unread(std::move(request), std::move(options));
}

}  // namespace ferrows::api
