// The configuration file. yaml-cpp parses and emits the YAML; it neither
// refuses duplicate keys nor more than one document, and it resolves scalar
// kinds more loosely than the file's rules (e.g. "yes" as a boolean), so the
// reading below walks the parsed nodes itself and applies those rules.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/log.hpp"
#include "config/addr.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace ferrows::config {
namespace fs = std::filesystem;

namespace {

Error last_os_error() { return Error::from_code(std::error_code(errno, std::system_category())); }

// ---------------------------------------------------------------------------
// Reading

// A refusal of the reading rules, turned into the YAML reader's error by
// from_yaml. Never leaves this file.
struct YamlRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

[[noreturn]] void refuse(const std::string& message, const YAML::Node& where) {
  throw YamlRefusal(message + position(where.Mark()));
}

std::string_view describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null: return "null";
    case YAML::NodeType::Scalar: return "a scalar";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Undefined: break;
  }
  return "nothing";
}

// A plain scalar without a tag has yaml-cpp's tag "?"; a kind given by an
// explicit core-schema tag counts as that kind.
bool untagged_or(const YAML::Node& node, std::string_view tag) {
  return node.Tag() == "?" || node.Tag() == tag;
}

std::string read_text(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) refuse(fmt::format("invalid type for {}: {}, expected a text", what, describe(node)), node);
  return node.Scalar();
}

std::optional<std::string> read_optional_text(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return std::nullopt;
  return read_text(node, what);
}

bool read_flag(const YAML::Node& node, std::string_view what) {
  if (node.IsScalar() && untagged_or(node, "tag:yaml.org,2002:bool")) {
    const auto& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  refuse(fmt::format("invalid value for {}: expected a boolean (true or false)", what), node);
}

// YAML 1.2 core-schema integers: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
std::optional<std::uint16_t> parse_yaml_u16(std::string_view s) {
  unsigned base = 10;
  bool negative = false;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 65535) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t read_port(const YAML::Node& node, std::string_view what) {
  if (node.IsScalar() && untagged_or(node, "tag:yaml.org,2002:int")) {
    if (auto v = parse_yaml_u16(node.Scalar())) return *v;
  }
  refuse(fmt::format("invalid value for {}: expected an integer from 0 to 65535", what), node);
}

// Calls f(key, value) for each entry of a mapping, refusing keys that are not
// texts and keys given twice. A null node is an empty mapping.
template <class F>
void for_each_entry(const YAML::Node& map, std::string_view what, F&& f) {
  if (map.IsNull()) return;
  if (!map.IsMap()) refuse(fmt::format("invalid type for {}: {}, expected a mapping", what, describe(map)), map);
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : map) {  // by value: yaml-cpp's operator-> hands out a temporary
    const YAML::Node& key_node = entry.first;
    if (!key_node.IsScalar() && !key_node.IsNull()) {
      refuse(fmt::format("invalid key in {}: {}, expected a text", what, describe(key_node)), key_node);
    }
    const std::string key = key_node.IsNull() ? std::string() : key_node.Scalar();
    if (!seen.insert(key).second) refuse(fmt::format("duplicate key \"{}\" in {}", key, what), key_node);
    f(key, entry.second);
  }
}

std::map<std::string, std::string> read_text_map(const YAML::Node& node, const std::string& what) {
  std::map<std::string, std::string> out;
  for_each_entry(node, what, [&](const std::string& key, const YAML::Node& value) {
    out.emplace(key, read_text(value, fmt::format("{}.{}", what, key)));
  });
  return out;
}

FerrowConfiguration read_ferrow(const YAML::Node& node, const std::string& what) {
  FerrowConfiguration f;
  for_each_entry(node, what, [&](const std::string& key, const YAML::Node& value) {
    const auto field = fmt::format("{}.{}", what, key);
    if (key == "subdomain") f.subdomain = read_text(value, field);
    else if (key == "domain") f.domain = read_text(value, field);
    else if (key == "hostname") f.hostname = read_text(value, field);
    else if (key == "proto") f.proto = read_text_map(value, field);
    else if (key == "auth") f.auth = read_text(value, field);
    else if (key == "remote_port") f.remote_port = read_port(value, field);
  });
  return f;
}

Configuration read_configuration(const YAML::Node& root) {
  if (!root.IsMap()) refuse(fmt::format("invalid type: {}, expected a mapping", describe(root)), root);
  Configuration c;
  for_each_entry(root, "the configuration", [&](const std::string& key, const YAML::Node& value) {
    if (key == "http_proxy") c.http_proxy = read_text(value, key);
    else if (key == "server_addr") c.server_addr = read_text(value, key);
    else if (key == "inspect_addr") c.inspect_addr = read_optional_text(value, key);
    else if (key == "trust_host_root_certs") c.trust_host_root_certs = read_flag(value, key);
    else if (key == "auth_token") c.auth_token = read_text(value, key);
    else if (key == "ferrows") {
      for_each_entry(value, key, [&](const std::string& name, const YAML::Node& def) {
        c.ferrows.emplace(name, read_ferrow(def, fmt::format("ferrows.{}", name)));
      });
    } else if (key == "active_team_id") c.active_team_id = read_optional_text(value, key);
    else if (key == "active_team_slug") c.active_team_slug = read_optional_text(value, key);
    else if (key == "workspace_tokens") c.workspace_tokens = read_text_map(value, key);
  });
  return c;
}

// Records where each document starts and ignores the rest.
struct DocumentStarts : YAML::EventHandler {
  std::vector<YAML::Mark> marks;
  void OnDocumentStart(const YAML::Mark& mark) override { marks.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The file must hold exactly one document. Counted with the event parser and
// never more than two documents deep: yaml-cpp reports a stray "," where a
// document should start as an empty document without consuming it, so
// LoadAll would collect empty documents until memory runs out.
std::optional<std::string> check_single_document(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts starts;
  while (starts.marks.size() < 2 && parser.HandleNextDocument(starts)) {
  }
  if (starts.marks.empty()) return "the file holds no YAML document";
  if (starts.marks.size() == 1) return std::nullopt;
  if (starts.marks[1].pos == starts.marks[0].pos) return "unexpected character" + position(starts.marks[1]);
  return "the file holds more than one YAML document" + position(starts.marks[1]);
}

// ---------------------------------------------------------------------------
// Writing

bool is_plain_safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '@' || c == '+' || c == '=';
}

bool is_keyword(std::string_view s) {
  // YAML 1.1 and 1.2 booleans and nulls, in the spellings either resolves.
  static constexpr std::string_view kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  for (auto w : kWords) {
    if (s.size() != w.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) {
      same = (s[i] | 0x20) == w[i];
    }
    if (same) return true;
  }
  return false;
}

// Only texts that no YAML reader could take for anything else are written
// plain: a letter or "_" first (so never a number, ".inf" or "~"), a narrow
// set of characters, no ":" at the end, and no boolean or null keyword.
bool can_be_plain(std::string_view s) {
  if (s.empty()) return false;
  const char first = s.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return false;
  for (char c : s) {
    if (!is_plain_safe_char(c)) return false;
  }
  return !s.ends_with(':') && !is_keyword(s);
}

void emit_text(YAML::Emitter& out, const std::string& s) {
  if (can_be_plain(s)) out << s;
  else out << YAML::DoubleQuoted << s;
}

// An empty mapping as "{}" on the key's own line.
void begin_map(YAML::Emitter& out, bool empty) {
  if (empty) out << YAML::Flow;
  out << YAML::BeginMap;
}

void emit_text_map(YAML::Emitter& out, const std::map<std::string, std::string>& map) {
  begin_map(out, map.empty());
  for (const auto& [k, v] : map) {
    out << YAML::Key;
    emit_text(out, k);
    out << YAML::Value;
    emit_text(out, v);
  }
  out << YAML::EndMap;
}

void emit_key(YAML::Emitter& out, std::string_view key) { out << YAML::Key << std::string(key) << YAML::Value; }

void emit_ferrow(YAML::Emitter& out, const FerrowConfiguration& f) {
  out << YAML::BeginMap;
  emit_key(out, "subdomain");
  emit_text(out, f.subdomain);
  emit_key(out, "domain");
  emit_text(out, f.domain);
  emit_key(out, "hostname");
  emit_text(out, f.hostname);
  emit_key(out, "proto");
  emit_text_map(out, f.proto);
  emit_key(out, "auth");
  emit_text(out, f.auth);
  emit_key(out, "remote_port");
  out << static_cast<unsigned>(f.remote_port);
  out << YAML::EndMap;
}

// The emitter would replace ill-formed UTF-8 silently; refuse it instead so
// that what is saved always reads back as what was given.
std::optional<Error> find_invalid_text(const Configuration& c) {
  auto bad = [](std::string_view field, const std::string& s) -> std::optional<Error> {
    if (text::is_valid_utf8(s)) return std::nullopt;
    return Error(fmt::format("{} is not valid UTF-8", field));
  };
  auto bad_map = [&](std::string_view field, const std::map<std::string, std::string>& m) -> std::optional<Error> {
    for (const auto& [k, v] : m) {
      if (auto e = bad(field, k)) return e;
      if (auto e = bad(field, v)) return e;
    }
    return std::nullopt;
  };
  for (auto* e : {&c.http_proxy, &c.server_addr, &c.auth_token}) {
    if (auto err = bad("a text", *e)) return err;
  }
  for (const auto* o : {&c.inspect_addr, &c.active_team_id, &c.active_team_slug}) {
    if (o->has_value()) {
      if (auto err = bad("a text", **o)) return err;
    }
  }
  if (auto err = bad_map("workspace_tokens", c.workspace_tokens)) return err;
  for (const auto& [name, f] : c.ferrows) {
    if (auto err = bad("a ferrow name", name)) return err;
    for (auto* e : {&f.subdomain, &f.domain, &f.hostname, &f.auth}) {
      if (auto err = bad("a ferrow field", *e)) return err;
    }
    if (auto err = bad_map("a ferrow's proto", f.proto)) return err;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Files

Result<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = last_os_error();
      ::close(fd);
      return fail(std::move(err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool nothing_at(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

fs::path temp_path_in(const fs::path& folder) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[arc4random_uniform(kAlphabet.size())];
  return folder / name;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Load's normalisation and validation

Result<void> normalise_server_addr(Configuration& c) {
  if (c.server_addr.empty()) c.server_addr = kDefaultServerAddr;
  auto addr = parse_local_addr(c.server_addr, "server_addr");
  if (!addr) return fail(std::move(addr.error()));
  c.server_addr = std::move(*addr);
  if (ascii_iequals(c.server_addr, kRetiredServerAddr)) {
    log::get("ferows_core::config")->info("server_addr {} is retired; using {}", c.server_addr, kDefaultServerAddr);
    c.server_addr = kDefaultServerAddr;
  }
  return {};
}

Result<void> normalise_inspect_addr(Configuration& c) {
  if (!c.inspect_addr) return {};
  const auto t = text::trim_white_space(*c.inspect_addr);
  if (t.empty()) {
    c.inspect_addr.reset();
  } else if (t == "disabled") {
    c.inspect_addr = "disabled";
  } else if (is_bare_port(t)) {
    // A bare Inspector port always means IPv4 loopback.
    c.inspect_addr = fmt::format("127.0.0.1:{}", t);
  } else {
    auto addr = parse_local_addr(t, "inspect_addr");
    if (!addr) return fail(std::move(addr.error()));
    c.inspect_addr = std::move(*addr);
  }
  return {};
}

Result<void> normalise_ferrow(const std::string& name, FerrowConfiguration& f) {
  if (f.proto.empty()) return fail(fmt::format("ferrow '{}' does not specify any protocols", name));
  // "http" is the old spelling of "https" and wins over it.
  if (auto http = f.proto.extract("http")) f.proto.insert_or_assign("https", std::move(http.mapped()));

  std::map<std::string, std::string> proto;
  for (const auto& [protocol, address] : f.proto) {
    const auto label = fmt::format("ferrow {}[{}]", name, protocol);
    auto addr = parse_local_addr(address, label);
    if (!addr) return fail(std::move(addr.error()));
    if (protocol != "https" && protocol != "tcp") {
      return fail(fmt::format("invalid protocol for {}: {} (only 'https' and 'tcp' are supported)", label, protocol));
    }
    proto.emplace(protocol, std::move(*addr));
  }
  f.proto = std::move(proto);

  if (!f.domain.empty()) {
    if (!f.subdomain.empty()) return fail(fmt::format("ferrow '{}': 'domain' and 'subdomain' are mutually exclusive", name));
    if (!f.hostname.empty()) return fail(fmt::format("ferrow '{}': 'domain' and 'hostname' are mutually exclusive", name));
    auto parts = validate_domain(f.domain);
    if (!parts) return fail(std::move(parts.error()));
    f.subdomain = std::move(parts->subdomain);
    f.domain.clear();
  }
  return {};
}

struct Loaded {
  Configuration config;
  bool old_form = false;  // a token-only file: nothing more to do, never rewritten
};

Result<Loaded> read_and_normalise(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("failed to read config file: {}", path.string())));

  const auto token = text::trim_white_space(*text);
  if (text::is_token_run(token)) {
    Loaded old{.config = {}, .old_form = true};
    old.config.auth_token = token;
    return old;
  }

  auto parsed = Configuration::from_yaml(*text);
  if (!parsed) return fail(std::move(parsed.error()).context(fmt::format("failed to parse config file: {}", path.string())));
  Loaded loaded{.config = std::move(*parsed)};
  Configuration& c = loaded.config;

  if (auto r = normalise_server_addr(c); !r) return fail(std::move(r.error()));
  if (auto r = normalise_inspect_addr(c); !r) return fail(std::move(r.error()));
  for (auto& [name, ferrow] : c.ferrows) {
    if (auto r = normalise_ferrow(name, ferrow); !r) return fail(std::move(r.error()));
  }
  return loaded;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<Configuration> Configuration::from_yaml(std::string_view text) {
  try {
    const std::string owned(text);
    if (auto refusal = check_single_document(owned)) return fail(std::move(*refusal));
    return read_configuration(YAML::Load(owned));
  } catch (const YamlRefusal& e) {
    return fail(e.what());
  } catch (const YAML::DeepRecursion& e) {
    return fail(fmt::format("nesting too deep{}", position(e.mark)));
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("{}{}", e.msg, position(e.mark)));
  }
}

Result<std::string> Configuration::to_yaml() const {
  if (auto err = find_invalid_text(*this)) return fail(std::move(*err));
  YAML::Emitter out;
  out << YAML::BeginMap;
  emit_key(out, "http_proxy");
  emit_text(out, http_proxy);
  emit_key(out, "server_addr");
  emit_text(out, server_addr);
  if (inspect_addr) {
    emit_key(out, "inspect_addr");
    emit_text(out, *inspect_addr);
  }
  emit_key(out, "trust_host_root_certs");
  out << trust_host_root_certs;
  emit_key(out, "auth_token");
  emit_text(out, auth_token);
  emit_key(out, "ferrows");
  begin_map(out, ferrows.empty());
  for (const auto& [name, f] : ferrows) {
    out << YAML::Key;
    emit_text(out, name);
    out << YAML::Value;
    emit_ferrow(out, f);
  }
  out << YAML::EndMap;
  if (active_team_id) {
    emit_key(out, "active_team_id");
    emit_text(out, *active_team_id);
  }
  if (active_team_slug) {
    emit_key(out, "active_team_slug");
    emit_text(out, *active_team_slug);
  }
  if (!workspace_tokens.empty()) {
    emit_key(out, "workspace_tokens");
    emit_text_map(out, workspace_tokens);
  }
  out << YAML::EndMap;
  if (!out.good()) return fail(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

Result<void> Configuration::save(const fs::path& path) const {
  auto text = to_yaml();
  if (!text) return fail(std::move(text.error()).context("serialize config"));

  fs::path folder = path.parent_path();
  if (folder.empty()) {
    folder = ".";
  } else {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
  }

  // O_EXCL with a fresh random name on every clash; 0600 because the file
  // holds tokens and must never be readable by others, not even briefly.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = temp_path_in(folder);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 1000)) {
      return fail(last_os_error().context("create temp file for atomic config write"));
    }
  }

  auto abandon = [&](Error err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(err));
  };
  if (auto w = write_all(fd, *text); !w) return abandon(std::move(w.error()).context("write config body"));
  if (::fsync(fd) != 0) return abandon(last_os_error().context("fsync config before rename"));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return abandon(Error(fmt::format("persist config to {}: {}", path.string(), last_os_error().short_text())));
  }
  ::close(fd);
  return {};
}

Result<std::optional<Configuration>> Configuration::load(const fs::path& path) {
  if (nothing_at(path)) return std::nullopt;

  auto loaded = read_and_normalise(path);
  if (!loaded) {
    // The file may have gone while it was read: that is the no-file outcome.
    if (!metadata_readable(path)) return std::nullopt;
    return fail(std::move(loaded.error()));
  }
  Configuration c = std::move(loaded->config);
  if (loaded->old_form) return c;

  // Team runs look tokens up by team; the account token doubles as the
  // "personal" team's. Written once, so a later load finds it and writes nothing.
  if (!c.auth_token.empty() && c.workspace_tokens.empty()) {
    c.workspace_tokens.emplace(kPersonalWorkspace, c.auth_token);
    if (auto saved = c.save(path); !saved) {
      log::get("ferows_core::config")
          ->warn("config lazy migration: failed to persist workspace_tokens['personal'] to {}: {}", path.string(),
                 saved.error().short_text());
    }
  }
  return c;
}

Result<void> save_auth_token(const fs::path& path, std::string_view token) {
  Configuration c;
  if (metadata_readable(path)) {
    auto text = read_text_file(path);
    if (!text) {
      return fail(std::move(text.error())
                      .context(fmt::format("failed to read config {} while saving the auth token", path.string())));
    }
    auto parsed = Configuration::from_yaml(*text);
    if (!parsed) {
      return fail(fmt::format("failed to parse config {}: {}. Fix the config file before saving token.", path.string(),
                              parsed.error().short_text()));
    }
    c = std::move(*parsed);
  }
  if (c.auth_token == token) return {};
  c.auth_token = token;
  return c.save(path);
}

std::optional<FerrowConfiguration> ferrow_map_insert(FerrowMap& map, std::string name, FerrowConfiguration def) {
  std::optional<FerrowConfiguration> previous;
  if (auto it = map.find(name); it != map.end()) previous = std::move(it->second);
  map.insert_or_assign(std::move(name), std::move(def));
  return previous;
}

fs::path default_config_path() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".ferrows";
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path(".ferrows") : cwd / ".ferrows";
}

}  // namespace ferrows::config
