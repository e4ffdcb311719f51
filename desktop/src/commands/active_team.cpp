// The commands and steps of the management group that carry logic of their
// own: switching and clearing the active team, forgetting it after its team
// was deleted or left, taking on a joined team, the audit query's "from",
// the seat count and the personal token's optional keys.
//
// Active-team writers hold the configuration lock from their first field
// write until save_config has returned, setting the id first and the slug
// second, so no command sees the two half changed and no save interleaves.
// The in-memory change stays when the save fails.
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "api/personal_records.hpp"
#include "api/records.hpp"
#include "api/requests.hpp"
#include "api/team_records.hpp"
#include "base/log.hpp"
#include "commands/management.hpp"

namespace ferrows::desktop::commands {
namespace {

namespace asio = boost::asio;

// Sets the active team (none for both when `team_id` is none) and saves,
// under the configuration lock.
asio::awaitable<std::expected<void, std::string>> set_active_team(AppState& s, std::optional<std::string> team_id,
                                                                  std::optional<std::string> slug) {
  auto guard = co_await s.config_lock.lock();
  s.config.active_team_id = std::move(team_id);
  s.config.active_team_slug = std::move(slug);
  co_return co_await save_config(s, s.config);
}

void warn_unsaved(const std::string& why) {
  log::get("ferows_desktop::commands")->warn("failed to persist active team to config: {}", why);
}

}  // namespace

asio::awaitable<Answer> team_switch(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  auto team_id = call.arg<std::string>("teamId");
  if (!team_id) co_return refuse(team_id.error());
  auto slug = call.arg<std::string>("slug");
  if (!slug) co_return refuse(slug.error());
  std::optional<std::string> stored_slug;
  if (!slug->empty()) stored_slug = std::move(*slug);
  auto saved = co_await set_active_team(**sp, std::move(*team_id), std::move(stored_slug));
  if (!saved) co_return refuse(saved.error());
  co_return nullptr;
}

asio::awaitable<Answer> team_clear_active(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  auto saved = co_await set_active_team(**sp, std::nullopt, std::nullopt);
  if (!saved) co_return refuse(saved.error());
  co_return nullptr;
}

asio::awaitable<void> drop_active_team(AppState& s, std::string_view team_id) {
  auto guard = co_await s.config_lock.lock();
  if (!s.config.active_team_id || *s.config.active_team_id != team_id) co_return;
  s.config.active_team_id.reset();
  s.config.active_team_slug.reset();
  if (auto saved = co_await save_config(s, s.config); !saved) warn_unsaved(saved.error());
}

asio::awaitable<void> drop_active_team_after(AppState& s, const PathArgs& args, const nlohmann::ordered_json&) {
  for (const auto& [key, value] : args) {
    if (key == "teamId") co_await drop_active_team(s, value);
  }
}

asio::awaitable<void> activate_joined_team(AppState& s, const PathArgs&, const nlohmann::ordered_json& team) {
  // The answer is the decoded Team as written for the page: "id" a text,
  // "slug" a text or null.
  std::optional<std::string> slug;
  if (team.at("slug").is_string()) slug = team.at("slug").get<std::string>();
  auto guard = co_await s.config_lock.lock();
  s.config.active_team_id = team.at("id").get<std::string>();
  s.config.active_team_slug = std::move(slug);
  if (auto saved = co_await save_config(s, s.config); !saved) warn_unsaved(saved.error());
}

std::string encode_audit_from(std::string_view since) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(since.size());
  for (const char ch : since) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == ':';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::expected<std::string, std::string> audit_from_query(Call& call) {
  auto since = call.optional_arg<std::string>("since");
  if (!since) return std::unexpected(std::move(since.error()));
  if (!*since || (*since)->empty()) return std::string();
  return "?from=" + encode_audit_from(**since);
}

std::expected<std::string, std::string> seats_body(Call& call) {
  // Any unsigned 32-bit count is sent as it is (0 included); a negative,
  // fractional or larger number is an argument error.
  auto seats = call.arg<std::uint32_t>("seatCount");
  if (!seats) return std::unexpected(std::move(seats.error()));
  return api::body_text(api::UpdateSeatsReq{*seats});
}

std::expected<std::string, std::string> personal_token_body(Call& call) {
  auto name = call.arg<std::string>("name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto scopes = call.optional_arg<std::vector<std::string>>("scopes");
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  auto expires_in = call.optional_arg<std::string>("expiresIn");
  if (!expires_in) return std::unexpected(std::move(expires_in.error()));
  return api::body_text(api::CreatePersonalTokenReq{std::move(*name), std::move(*scopes), std::move(*expires_in)});
}

}  // namespace ferrows::desktop::commands
