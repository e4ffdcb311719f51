#pragma once
// The request helpers every service call goes through, with their fixed
// failure texts (each is the whole error a command returns):
//   "failed to build http client: {}"  the client could not be made
//   "request failed: {}"               not sent, or no reply head within the limit
//   "HTTP {}: {}"                      a status outside 200..299: "404 Not Found"
//                                      (or "599 <unknown status code>") and the
//                                      whole body as UTF-8 text (invalid sequences
//                                      replaced; empty when it could not be read)
//   "parse failed: {}"                 a 2xx body that could not be read, or
//                                      "error decoding response body" when it is
//                                      not the JSON the record needs
// Each call makes its own client (HttpClient::make) and shares nothing.
// Tokens never appear in a text or a log.
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/records.hpp"
#include "base/error.hpp"

namespace ferrows::api {

// The typed helpers: a 2xx body decoded as T by the reply rules.
template <class T>
boost::asio::awaitable<Result<T>> api_get(std::string url, std::string token, ClientOptions options = {});
template <class T, class Body>
boost::asio::awaitable<Result<T>> api_post(std::string url, std::string token, const Body& body,
                                           ClientOptions options = {});
template <class T, class Body>
boost::asio::awaitable<Result<T>> api_patch(std::string url, std::string token, const Body& body,
                                            ClientOptions options = {});

// The reply text of a 2xx reply ("" when its body could not be read).
boost::asio::awaitable<Result<std::string>> api_get_text(std::string url, std::string token,
                                                         ClientOptions options = {});
// Success with nothing on 2xx; the body is then not read.
boost::asio::awaitable<Result<void>> api_post_json(std::string url, std::string token, nlohmann::json body,
                                                   ClientOptions options = {});
boost::asio::awaitable<Result<void>> api_delete(std::string url, std::string token, ClientOptions options = {});
// Any request whose 2xx reply is not read (what api_post_json and api_delete do).
boost::asio::awaitable<Result<void>> api_send_unread(Request request, ClientOptions options = {});

// A request body as compact JSON: a record in table order, or a JSON value.
template <class Body>
std::string body_text(const Body& body) {
  if constexpr (std::is_same_v<Body, nlohmann::json>) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    return to_page_text(body);
  }
}

// The 2xx body of a typed call, whole, or the call's failure text.
boost::asio::awaitable<Result<std::string>> fetch_for_decoding(Request request, ClientOptions options);

// The failure of a body that is not the record a command needs.
Error decode_failure();

template <class T>
boost::asio::awaitable<Result<T>> decode_reply(Request request, ClientOptions options) {
  auto body = co_await fetch_for_decoding(std::move(request), std::move(options));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto record = read_reply<T>(*body);
  if (!record) co_return std::unexpected(decode_failure());
  co_return std::move(*record);
}

template <class T>
boost::asio::awaitable<Result<T>> api_get(std::string url, std::string token, ClientOptions options) {
  return decode_reply<T>(Request{Method::get, std::move(url), std::move(token), std::nullopt}, std::move(options));
}

template <class T, class Body>
boost::asio::awaitable<Result<T>> api_post(std::string url, std::string token, const Body& body,
                                           ClientOptions options) {
  return decode_reply<T>(Request{Method::post, std::move(url), std::move(token), body_text(body)}, std::move(options));
}

template <class T, class Body>
boost::asio::awaitable<Result<T>> api_patch(std::string url, std::string token, const Body& body,
                                            ClientOptions options) {
  return decode_reply<T>(Request{Method::patch, std::move(url), std::move(token), body_text(body)},
                         std::move(options));
}

}  // namespace ferrows::api
