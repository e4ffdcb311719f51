#pragma once
// Browser sign-in: the service's authorize page opens in the user's browser,
// which comes back to a one-shot listener on 127.0.0.1 with a code; the code
// is exchanged for the account token, the token is saved, and the signed-in
// user's profile is fetched.
//
// Progress goes to the page as "auth-status" events ({"status": ...}), and a
// saved token as "auth-changed" ({}). The flow owns every resource it opens
// (listener, connection, timer, clients); nothing outlives the call. It holds
// no lock; saving is the caller's hook. Tokens and the exchange reply never
// reach a log or an event.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/auth_records.hpp"
#include "api/http_client.hpp"
#include "base/error.hpp"
#include "rt/notifier.hpp"

namespace ferrows::api {

struct SignInTimings {
  // From "waiting" until the browser's request has been answered.
  std::chrono::milliseconds callback_wait{300'000};
};

struct SignInHooks {
  // Sends an event to the page; failures are ignored.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Asks the system to open `url` in the default browser; the error text
  // when it could not.
  std::function<std::optional<std::string>(const std::string& url)> open_browser;
  // Stores the token (file and memory); the whole error text on failure.
  // It must refuse once `cancel` has been notified (see below).
  std::function<boost::asio::awaitable<Result<void>>(std::string token)> save_token;
  // Notified to end the flow from outside (sign-out): the flow stops waiting
  // for the browser or the exchange, closes its listener, sends "failed" with
  // kSignInCancelled and ends with that text. A notification that comes after
  // the exchange is caught by save_token, which checks it under the same lock
  // as the canceller, so a cancelled flow never saves its token.
  std::optional<rt::ChangeNotifier::Listener> cancel;
};

// The text of a sign-in ended from outside.
inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled.";

struct SignInOptions {
  SignInTimings timings;
  ClientOptions client;
};

// The whole flow; the profile (or one holding only the exchange's e-mail when
// the profile read fails), or the error text of the failed step.
boost::asio::awaitable<Result<UserProfile>> browser_sign_in(SignInHooks hooks, SignInOptions options = {});

// Pieces of the flow, exposed for their tests.

// 0..15 for a hexadecimal digit of either case.
std::optional<std::uint8_t> hex_digit_value(char c);

// 32 lowercase hex digits of a random version-4 UUID.
std::string new_sign_in_state();

// The callback's parameters as the first line of the browser's request gives
// them; the error "malformed request line: {quoted}" when it has no target.
struct CallbackParams {
  std::optional<std::string> code, state, error;
};
Result<CallbackParams> parse_callback_request(std::string_view request_bytes);

// A query value decoded ("+" is a space, "%XX" a byte); the raw value when the
// decoded bytes are not UTF-8.
std::string decode_query_value(std::string_view raw);

// The reply page: head and HTML, ready to write.
enum class PageIcon { success, failure };
std::string render_auth_page(PageIcon icon, std::string_view title, std::string_view message_html);
std::string callback_reply(std::string_view status_line, PageIcon icon, std::string_view title,
                           std::string_view message_html);

}  // namespace ferrows::api
