#pragma once
// The configuration file: what the client keeps between runs.
//
// The file is one YAML document whose top level is a mapping with the keys of
// `Configuration`, in declaration order. Reading: every key is optional,
// unknown keys are ignored, a key given twice in any mapping is an error, a
// text field takes any scalar as its text (a null too: `~` reads as "~"; only
// the optional texts read null as absent), "remote_port" is an integer
// 0..65535 and "trust_host_root_certs" a boolean. A text that is not one
// YAML document, or that holds characters outside YAML's printable set, is
// refused. Writing: keys in declaration order, absent optional texts and
// empty `workspace_tokens` left out, every ferrow key written, and every text
// quoted where it could read back as anything else, so that a saved
// configuration reads back identical.
//
// An older client wrote the account token alone; `load` still accepts such a
// file (a single run of letters, numbers, "-", "_" and "!") and never
// rewrites it.
//
// Saves replace the file atomically: a 0600 temp file in the same folder,
// fsync, rename. Readers see the old or the new file whole. Nothing here
// locks; callers that share a path serialise their own saves.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/service.hpp"

namespace ferrows::config {

// One saved ferrow definition.
struct FerrowConfiguration {
  std::string subdomain;  // requested subdomain label
  std::string domain;     // a full domain; load turns it into `subdomain`
  std::string hostname;   // requested custom host name
  // Protocol ("https", "tcp") to the local address ("host:port") its traffic
  // goes to. Load moves an "http" entry to "https".
  std::map<std::string, std::string> proto;
  std::string auth;            // HTTP authentication requirement
  std::uint16_t remote_port = 0;  // requested public TCP port; 0 = none

  bool operator==(const FerrowConfiguration&) const = default;
};

using FerrowMap = std::map<std::string, FerrowConfiguration>;

// The team id under which load keeps a copy of the account token.
inline constexpr std::string_view kPersonalWorkspace = "personal";

struct Configuration {
  std::string http_proxy;                       // empty = direct connections
  std::string server_addr{kDefaultServerAddr};  // edge server "host:port"
  std::optional<std::string> inspect_addr;      // "disabled" switches the Inspector off
  bool trust_host_root_certs = false;           // kept and written back only
  std::string auth_token;                       // the account token
  FerrowMap ferrows;                            // saved definitions by name
  std::optional<std::string> active_team_id;
  std::optional<std::string> active_team_slug;
  std::map<std::string, std::string> workspace_tokens;  // team id -> token

  bool operator==(const Configuration&) const = default;

  static Configuration defaults() { return {}; }

  // Reads, normalises and validates the file at `path`. nullopt means nothing
  // exists there (callers then use the defaults). Errors carry the cause the
  // caller may show in full ("failed to parse config file: <path>: <why>").
  // The only write: a configuration with an account token and no team tokens
  // gets the "personal" copy and is saved back once (a failure to save is
  // logged, not returned). A file of ours that grants the group or others any
  // access is made 0600 through the opened file (one info line; a file that
  // cannot be changed is read all the same, with a warning); its content is
  // never touched for that.
  static Result<std::optional<Configuration>> load(const std::filesystem::path& path);

  // The reading rules alone: no normalisation, validation or migration. The
  // error is the YAML reader's, one message with its position.
  static Result<Configuration> from_yaml(std::string_view text);

  // The file's text under the writing rules.
  Result<std::string> to_yaml() const;

  // Writes the file atomically, creating missing parent folders. When the
  // path is a symbolic link (or a chain of them), the file it names is
  // replaced, in that file's own folder, and the link stays.
  Result<void> save(const std::filesystem::path& path) const;
};

// Stores `token` as the account token of the file at `path` (the defaults when
// there is no file), writing only when it differs. The file is read with the
// reading rules alone and otherwise written back as it was.
Result<void> save_auth_token(const std::filesystem::path& path, std::string_view token);

// Load's rules for one saved definition: at least one protocol, each
// "https" or "tcp" ("http" is read as "https") with a local address that
// parse_local_addr accepts (labelled "ferrow {name}[{proto}]"), and a domain
// turned into its subdomain label. Normalises `f` in place; the error is the
// whole text shown to the user.
Result<void> normalise_ferrow(const std::string& name, FerrowConfiguration& f);

// Stores `def` under `name`, returning the definition it replaces, if any.
std::optional<FerrowConfiguration> ferrow_map_insert(FerrowMap& map, std::string name, FerrowConfiguration def);

// $HOME/.ferrows; ".ferrows" in the working directory when no home is known.
std::filesystem::path default_config_path();

}  // namespace ferrows::config
