#pragma once
// The page's forms of the configuration: FrontendFerrow (one definition, as
// the page sends and receives it) and the configuration view FrontendConfig.
//
// Reading a FrontendFerrow is strict: "name", "proto" and "addr" are required
// (a missing one fails "missing field `name`", checked in that order), the
// other keys default to empty/0 when absent but must hold their own type when
// present (null is refused), a key given twice is an error, unknown keys are
// ignored, "remotePort" is 0..65535.
#include <cstdint>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "json/json.hpp"
#include "state/app_state.hpp"

namespace ferrows::desktop {

struct FrontendFerrow {
  std::string name;
  std::string proto;
  std::string addr;
  std::string subdomain;
  std::string domain;
  std::string hostname;
  std::string auth;
  std::uint16_t remote_port = 0;
};

nlohmann::ordered_json to_json(const FrontendFerrow& f);

// One saved definition as the page sees it: the first protocol of its map
// ("https" and an empty address when it has none), "domain" always empty.
FrontendFerrow config_ferrow_view(const std::string& name, const config::FerrowConfiguration& def);

// The configuration view: takes the configuration lock, then (still holding
// it) the configuration-error lock.
boost::asio::awaitable<nlohmann::ordered_json> config_view(AppState& app_state);

// Writes `config` to the file unless the file failed to load; the error text
// is the page's. The caller must not hold the configuration-error lock.
boost::asio::awaitable<std::expected<void, std::string>> save_config(AppState& app_state,
                                                                    const config::Configuration& config);

}  // namespace ferrows::desktop

namespace ferrows::json {
template <>
struct Record<desktop::FrontendFerrow> {
  static constexpr std::string_view name = "FrontendFerrow";
  static constexpr std::tuple fields{
      json::field("name", &desktop::FrontendFerrow::name),
      json::field("proto", &desktop::FrontendFerrow::proto),
      json::field("addr", &desktop::FrontendFerrow::addr),
      json::field("subdomain", &desktop::FrontendFerrow::subdomain).or_default(),
      json::field("domain", &desktop::FrontendFerrow::domain).or_default(),
      json::field("hostname", &desktop::FrontendFerrow::hostname).or_default(),
      json::field("auth", &desktop::FrontendFerrow::auth).or_default(),
      json::field("remotePort", &desktop::FrontendFerrow::remote_port).or_default(),
  };
};
}  // namespace ferrows::json
