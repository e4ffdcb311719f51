// The account token commands: save and clear the token, sign out, who is
// signed in, check a token with the service, and browser sign-in. Tokens
// never reach a log or an error text.
#include <fmt/format.h>

#include "api/base_url.hpp"
#include "api/records.hpp"
#include "api/requests.hpp"
#include "api/sign_in.hpp"
#include "api/token_check.hpp"
#include "commands/commands.hpp"
#include "commands/frontend.hpp"
#include "config/config.hpp"
#include "rt/blocking.hpp"

namespace ferrows::desktop::commands {
namespace {

namespace asio = boost::asio;

// Writes `token` as the account token into the file, then into memory, both
// under the configuration lock; the in-memory token stays as it was when the
// file could not be written.
asio::awaitable<Answer> store_account_token(AppState& s, const std::string& token) {
  auto guard = co_await s.config_lock.lock();
  // Clearing the token also ends a browser sign-in under way, which would
  // otherwise write its own token back when the user comes back from the browser.
  if (token.empty()) s.sign_ins.cancel_all();
  if (auto saved = co_await rt::run_blocking([&] { return config::save_auth_token(s.config_path, token); }); !saved) {
    co_return refuse(saved.error().short_text());
  }
  s.config.auth_token = token;
  co_return nullptr;
}

}  // namespace

asio::awaitable<Answer> save_token(Call& call) {
  auto s = call.state<AppState>("state");
  if (!s) co_return refuse(s.error());
  auto token = call.arg<std::string>("token");
  if (!token) co_return refuse(token.error());
  co_return co_await store_account_token(**s, *token);
}

asio::awaitable<Answer> clear_token(Call& call) {
  auto s = call.state<AppState>("state");
  if (!s) co_return refuse(s.error());
  co_return co_await store_account_token(**s, "");
}

asio::awaitable<Answer> auth_logout(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  AppState& s = **sp;
  auto guard = co_await s.config_lock.lock();
  // A browser sign-in under way ends here and saves nothing, whether or not
  // the file can be written below.
  s.sign_ins.cancel_all();
  config::Configuration signed_out = s.config;
  signed_out.auth_token.clear();
  signed_out.workspace_tokens.clear();
  signed_out.active_team_id.reset();
  signed_out.active_team_slug.reset();
  if (auto saved = co_await save_config(s, signed_out); !saved) co_return refuse(saved.error());
  s.config = std::move(signed_out);
  co_return nullptr;
}

asio::awaitable<Answer> auth_whoami(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  AppState& s = **sp;
  std::string token;
  {
    auto guard = co_await s.config_lock.lock();
    token = api::resolve_api_token(s.config, std::nullopt);
  }
  if (token.empty()) co_return refuse("not signed in");
  auto profile = co_await api::api_get<api::UserProfile>(api::api_base_url() + "/api/v1/me", std::move(token),
                                                         s.settings.api);
  if (!profile) co_return refuse(profile.error().full_text());
  co_return api::write_record(*profile);
}

asio::awaitable<Answer> validate_token(Call& call) {
  auto token = call.arg<std::string>("token");
  if (!token) co_return refuse(token.error());
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  // The service's own address from the run settings, never the environment's:
  // the check must not be redirected. Its own time limit; the trust anchors
  // and resolver are every API call's.
  const RunSettings& settings = (*sp)->settings;
  api::ClientOptions options = settings.api;
  options.timings.total_limit = api::kTokenCheckLimit;
  auto plan = co_await api::check_token(settings.token_check_base, std::move(*token), std::move(options));
  if (!plan) co_return refuse(plan.error().short_text());
  co_return api::write_record(*plan);
}

asio::awaitable<Answer> auth_login_browser(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  std::shared_ptr<AppState> state = *sp;
  std::shared_ptr<shell::AppHandle> app = call.app();

  api::SignInHooks hooks;
  hooks.emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
    app->emit(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  hooks.open_browser = [app](const std::string& url) -> std::optional<std::string> {
    std::string error;
    if (app->open_url(url, &error)) return std::nullopt;
    return error.empty() ? std::string("the system could not open the address") : error;
  };
  auto cancel = state->sign_ins.add();
  // Registered until the call has let go of all it holds, so that waiting
  // for the sign-ins to end (the window's close) waits for that too.
  call.at_end([state, cancel] { state->sign_ins.remove(cancel); });
  hooks.cancel = cancel->listener();
  hooks.save_token = [state, cancel](std::string token) -> asio::awaitable<Result<void>> {
    auto guard = co_await state->config_lock.lock();
    if (cancel->version() > 0) co_return fail(std::string(api::kSignInCancelled));
    if (auto saved = co_await rt::run_blocking([&] { return config::save_auth_token(state->config_path, token); });
        !saved) {
      co_return fail(fmt::format("token received but could not be saved to {}: {}", state->config_path.string(),
                                 saved.error().short_text()));
    }
    state->config.auth_token = std::move(token);
    co_return Result<void>{};
  };

  api::SignInOptions options{state->settings.sign_in, state->settings.api};
  auto profile = co_await api::browser_sign_in(std::move(hooks), std::move(options));
  if (!profile) co_return refuse(profile.error().short_text());
  co_return api::write_record(*profile);
}

}  // namespace ferrows::desktop::commands
