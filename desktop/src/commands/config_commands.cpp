// The configuration commands: the configuration view, reload, settings, and
// saved ferrow definitions, with the save guard that keeps a file that failed
// to load from being overwritten by defaults.
#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/commands.hpp"
#include "commands/frontend.hpp"
#include "config/addr.hpp"
#include "rt/blocking.hpp"
#include "text/unicode.hpp"

namespace ferrows::desktop {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

nlohmann::ordered_json to_json(const FrontendFerrow& f) {
  return ojson{{"name", f.name},         {"proto", f.proto}, {"addr", f.addr},
               {"subdomain", f.subdomain}, {"domain", f.domain}, {"hostname", f.hostname},
               {"auth", f.auth},         {"remotePort", f.remote_port}};
}

FrontendFerrow config_ferrow_view(const std::string& name, const config::FerrowConfiguration& def) {
  FrontendFerrow f;
  f.name = name;
  if (def.proto.empty()) {
    f.proto = "https";
  } else {
    f.proto = def.proto.begin()->first;
    f.addr = def.proto.begin()->second;
  }
  f.subdomain = def.subdomain;
  f.hostname = def.hostname;
  f.auth = def.auth;
  f.remote_port = def.remote_port;
  return f;
}

asio::awaitable<nlohmann::ordered_json> config_view(AppState& s) {
  auto config_guard = co_await s.config_lock.lock();
  const config::Configuration& c = s.config;
  ojson ferrows = ojson::array();
  for (const auto& [name, def] : c.ferrows) ferrows.push_back(to_json(config_ferrow_view(name, def)));

  ojson out = ojson::object();
  const std::string* team_token = nullptr;
  if (c.active_team_id) {
    if (auto it = c.workspace_tokens.find(*c.active_team_id); it != c.workspace_tokens.end() && !it->second.empty()) {
      team_token = &it->second;
    }
  }
  out["authToken"] = team_token ? *team_token : c.auth_token;
  out["serverAddr"] = c.server_addr;
  out["autoReconnect"] = true;
  out["ferrows"] = std::move(ferrows);
  out["isTeamToken"] = team_token != nullptr;
  out["activeTeamId"] = team_token ? ojson(*c.active_team_id) : ojson(nullptr);

  auto error_guard = co_await s.config_error_lock.lock();
  out["configError"] = s.config_error ? ojson(*s.config_error) : ojson(nullptr);
  config_guard.unlock();
  error_guard.unlock();
  co_return out;
}

asio::awaitable<std::expected<void, std::string>> save_config(AppState& s, const config::Configuration& config) {
  {
    auto guard = co_await s.config_error_lock.lock();
    if (s.config_error) {
      co_return std::unexpected(fmt::format(
          "Your configuration file could not be read, so saving would overwrite it and lose your settings. "
          "Fix {} and press Retry. ({})",
          s.config_path.string(), *s.config_error));
    }
  }
  // Written and flushed to disk off the commands' strand.
  if (auto r = co_await rt::run_blocking([&] { return config.save(s.config_path); }); !r) {
    co_return std::unexpected(r.error().short_text());
  }
  co_return std::expected<void, std::string>();
}

namespace commands {
namespace {

// The definition a FrontendFerrow describes, checked as load checks it. The
// protocol and address are stored as received.
std::expected<config::FerrowConfiguration, std::string> definition_of(const FrontendFerrow& f, bool check_local) {
  config::FerrowConfiguration def;
  if (!f.domain.empty()) {
    auto parts = config::validate_domain(f.domain);
    if (!parts) return std::unexpected(parts.error().short_text());
    def.subdomain = std::move(parts->subdomain);
  } else {
    def.subdomain = f.subdomain;
  }
  def.hostname = f.hostname;
  def.auth = f.auth;
  def.proto.emplace(f.proto, f.addr);
  def.remote_port = f.remote_port;
  if (check_local) {
    // A definition the next load would refuse would make the whole file fail
    // to load; refuse it now, with load's own message.
    config::FerrowConfiguration copy = def;
    if (auto checked = config::normalise_ferrow(f.name, copy); !checked) {
      return std::unexpected(checked.error().short_text());
    }
  }
  return def;
}

}  // namespace

asio::awaitable<Answer> get_config(Call& call) {
  auto s = call.state<AppState>("state");
  if (!s) co_return refuse(s.error());
  co_return co_await config_view(**s);
}

asio::awaitable<Answer> reload_config(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  AppState& s = **sp;
  {
    // Read and replaced under the configuration lock, so a save confirmed
    // meanwhile is either in the file read or made after the replacement.
    // The error lock is taken inside it, the one order every save uses. The
    // file is read off the commands' strand (a load may also write it back).
    auto config_guard = co_await s.config_lock.lock();
    auto loaded = co_await rt::run_blocking([&] { return config::Configuration::load(s.config_path); });
    if (!loaded) {
      std::string text = loaded.error().full_text();
      {
        auto guard = co_await s.config_error_lock.lock();
        s.config_error = text;
      }
      co_return refuse(std::move(text));
    }
    s.config = loaded->value_or(config::Configuration::defaults());
    auto guard = co_await s.config_error_lock.lock();
    s.config_error.reset();
  }
  co_return co_await config_view(s);
}

asio::awaitable<Answer> save_settings(Call& call) {
  auto s = call.state<AppState>("state");
  if (!s) co_return refuse(s.error());
  auto auto_reconnect = call.arg<bool>("autoReconnect");
  if (!auto_reconnect) co_return refuse(auto_reconnect.error());
  log::get("ferows_desktop::commands")->info("settings saved: auto_reconnect={}", *auto_reconnect);
  co_return nullptr;
}

asio::awaitable<Answer> save_ferrow(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  auto f = call.arg<FrontendFerrow>("ferrow");
  if (!f) co_return refuse(f.error());
  AppState& s = **sp;

  if (text::trim_white_space(f->name).empty()) co_return refuse("Ferrow name is required");
  auto def = definition_of(*f, true);
  if (!def) co_return refuse(def.error());

  auto guard = co_await s.config_lock.lock();
  config::ferrow_map_insert(s.config.ferrows, f->name, std::move(*def));
  if (auto saved = co_await save_config(s, s.config); !saved) co_return refuse(saved.error());
  co_return nullptr;
}

asio::awaitable<Answer> delete_ferrow(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  auto name = call.arg<std::string>("name");
  if (!name) co_return refuse(name.error());
  AppState& s = **sp;

  auto guard = co_await s.config_lock.lock();
  s.config.ferrows.erase(*name);
  if (auto saved = co_await save_config(s, s.config); !saved) co_return refuse(saved.error());
  co_return nullptr;
}

std::expected<config::FerrowConfiguration, std::string> run_definition(const FrontendFerrow& f) {
  return definition_of(f, false);
}

}  // namespace commands
}  // namespace ferrows::desktop
