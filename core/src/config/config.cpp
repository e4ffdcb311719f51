// The configuration file.
//
// Reading: libfyaml's event parser does the YAML (a conforming 1.2 parser
// with line and column in its errors). A small tree is built from its events
// so that every node keeps its position and the reading rules apply as the
// file demands: exactly one document, a key given twice in any mapping is
// refused with the mapping's path, aliases resolved here (never expanded),
// nesting bounded, and scalar kinds resolved by the core schema only where a
// field is a flag or a number; a text field takes any scalar as its text.
// libfyaml accepts raw control characters, which YAML's printable set
// excludes, so the text is checked for them before it is parsed.
//
// Writing is our own: the file's layout is fixed (two-space block mappings,
// "{}" for an empty one, the explicit "? " form for a key too long to be
// implicit), and a text is written plain only when no YAML reader could take
// it for anything else, double-quoted otherwise.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libfyaml.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "config/addr.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace ferrows::config {
namespace fs = std::filesystem;

namespace {

Error last_os_error() { return Error::from_code(std::error_code(errno, std::system_category())); }

// ---------------------------------------------------------------------------
// Reading: the text to a tree

// A position in the text, 1-based; line 0 when the parser gave none (an empty
// scalar, an implicit document start).
struct Mark {
  int line = 0;
  int column = 0;
};

std::string position(Mark mark) {
  if (mark.line <= 0) return {};
  return fmt::format(" at line {} column {}", mark.line, mark.column);
}

Mark mark_of(const fy_mark* m) {
  if (m == nullptr || m->line < 0 || m->column < 0) return {};
  return {m->line + 1, m->column + 1};
}

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

struct Node {
  enum class Kind { scalar, sequence, mapping } kind = Kind::scalar;
  std::string text;  // a scalar's content
  std::string tag;   // an explicit tag, resolved; empty when none was given
  bool plain = false;  // a plain scalar: without a tag its kind follows from its text
  Mark mark;
  std::vector<std::pair<const Node*, const Node*>> entries;  // a mapping's, in file order

  // A plain untagged scalar, or one tagged explicitly as `tag`.
  bool untagged_or(std::string_view t) const { return kind == Kind::scalar && ((plain && tag.empty()) || tag == t); }
  bool is_null() const {
    if (kind != Kind::scalar) return false;
    if (tag == kNullTag) return true;
    return plain && tag.empty() && (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
  }
};

struct Tree {
  std::deque<Node> nodes;  // stable addresses; aliases point into it
  const Node* root = nullptr;
};

std::string token_text(fy_token* token) {
  if (token == nullptr) return {};
  size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text == nullptr ? std::string() : std::string(text, len);
}

// YAML's printable set: tab, LF, CR, U+0020..U+007E, U+0085, U+00A0..U+D7FF,
// U+E000..U+FFFD and above U+FFFF. Returns the first character outside it.
std::optional<std::string> find_unprintable(std::string_view text) {
  int line = 1, column = 1;
  for (size_t i = 0; i < text.size(); ++column) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::optional<unsigned> bad;
    size_t len = 1;
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) bad = c;
    } else if (c == 0xc2 && i + 1 < text.size()) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      if (c1 >= 0x80 && c1 <= 0x9f && c1 != 0x85) bad = c1;
      len = 2;
    } else if (c == 0xef && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xbf &&
               static_cast<unsigned char>(text[i + 2]) >= 0xbe) {
      bad = 0xfffeu + (static_cast<unsigned char>(text[i + 2]) - 0xbeu);  // U+FFFE, U+FFFF
      len = 3;
    } else {
      len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    }
    if (bad) return fmt::format("invalid character U+{:04X}{}", *bad, position({line, column}));
    if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++line;
      column = 0;
    }
    i += len;
  }
  return std::nullopt;
}

// Deeper than any configuration needs, shallow enough for the recursion of
// whoever walks the tree.
constexpr size_t kMaxDepth = 256;

// An open mapping or sequence while its events arrive.
struct Open {
  Node* node;
  std::string path;                   // "ferrows.web.proto"; the root's is "the configuration"
  const Node* key = nullptr;          // a mapping's key waiting for its value
  size_t items = 0;                   // a sequence's items so far
  std::set<std::string, std::less<>> keys;  // a mapping's scalar keys so far
};

class TreeBuilder {
 public:
  // The one document of `text`, or the reader's error.
  std::expected<Tree, std::string> build(std::string_view text) {
    if (auto bad = find_unprintable(text)) return std::unexpected(std::move(*bad));

    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    diag_cfg.fp = nullptr;
    diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)> diag(fy_diag_create(&diag_cfg), fy_diag_destroy);
    if (!diag) return std::unexpected("cannot create the YAML reader");
    fy_diag_set_collect_errors(diag.get(), true);

    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    cfg.diag = diag.get();
    std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)> parser(fy_parser_create(&cfg), fy_parser_destroy);
    if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
      return std::unexpected("cannot create the YAML reader");
    }

    int documents = 0;
    while (fy_event* raw = fy_parser_parse(parser.get())) {
      auto free_event = [&](fy_event* e) { fy_parser_event_free(parser.get(), e); };
      std::unique_ptr<fy_event, decltype(free_event)> event(raw, free_event);
      const Mark mark = mark_of(fy_event_start_mark(raw));
      std::optional<std::string> refusal;
      switch (raw->type) {
        case FYET_DOCUMENT_START:
          if (++documents > 1) return std::unexpected("the file holds more than one YAML document" + position(mark));
          break;
        case FYET_MAPPING_START:
          refusal = open(Node::Kind::mapping, raw->mapping_start.anchor, raw->mapping_start.tag, mark);
          break;
        case FYET_SEQUENCE_START:
          refusal = open(Node::Kind::sequence, raw->sequence_start.anchor, raw->sequence_start.tag, mark);
          break;
        case FYET_MAPPING_END:
        case FYET_SEQUENCE_END:
          open_.pop_back();
          break;
        case FYET_SCALAR: {
          Node& node = make(Node::Kind::scalar, raw->scalar.anchor, raw->scalar.tag, mark);
          node.text = token_text(raw->scalar.value);
          node.plain = fy_token_scalar_style(raw->scalar.value) == FYSS_PLAIN;
          refusal = attach(node, mark);
          break;
        }
        case FYET_ALIAS: {
          const auto name = token_text(raw->alias.anchor);
          const auto it = anchors_.find(name);
          if (it == anchors_.end()) refusal = fmt::format("unknown anchor \"{}\"{}", name, position(mark));
          else refusal = attach(*it->second, mark);
          break;
        }
        default:
          break;
      }
      if (refusal) return std::unexpected(std::move(*refusal));
    }
    if (fy_parser_get_stream_error(parser.get())) return std::unexpected(first_error(diag.get()));
    if (documents == 0 || tree_.root == nullptr) return std::unexpected("the file holds no YAML document");
    return std::move(tree_);
  }

 private:
  Node& make(Node::Kind kind, fy_token* anchor, fy_token* tag, Mark mark) {
    Node& node = tree_.nodes.emplace_back();
    node.kind = kind;
    node.tag = token_text(tag);
    node.mark = mark;
    // A later anchor of the same name takes over from here on.
    if (anchor != nullptr) anchors_.insert_or_assign(token_text(anchor), &node);
    return node;
  }

  std::optional<std::string> open(Node::Kind kind, fy_token* anchor, fy_token* tag, Mark mark) {
    if (open_.size() >= kMaxDepth) return "nesting too deep" + position(mark);
    Node& node = make(kind, anchor, tag, mark);
    std::string path = open_.empty() ? std::string("the configuration") : child_path();
    if (auto refusal = attach(node, mark)) return refusal;
    open_.push_back({.node = &node, .path = std::move(path)});
    return std::nullopt;
  }

  // The path of the node about to be attached to the innermost open node.
  std::string child_path() const {
    const Open& parent = open_.back();
    const std::string prefix = open_.size() == 1 ? std::string() : parent.path + ".";
    if (parent.node->kind == Node::Kind::sequence) return fmt::format("{}[{}]", parent.path, parent.items);
    if (parent.key == nullptr) return prefix + "?";
    return prefix + (parent.key->kind == Node::Kind::scalar ? parent.key->text : std::string("?"));
  }

  std::optional<std::string> attach(const Node& node, Mark mark) {
    if (open_.empty()) {
      tree_.root = &node;
      return std::nullopt;
    }
    Open& parent = open_.back();
    if (parent.node->kind == Node::Kind::sequence) {
      ++parent.items;
      return std::nullopt;
    }
    if (parent.key == nullptr) {
      // A key: every key is read as a text, so two keys with the same text are one key given twice.
      if (node.kind == Node::Kind::scalar && !parent.keys.insert(node.text).second) {
        return fmt::format("duplicate key \"{}\" in {}{}", node.text, parent.path, position(mark));
      }
      parent.key = &node;
      return std::nullopt;
    }
    parent.node->entries.emplace_back(parent.key, &node);
    parent.key = nullptr;
    return std::nullopt;
  }

  static std::string first_error(fy_diag* diag) {
    void* iter = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
      return fmt::format("{}{}", e->msg != nullptr ? e->msg : "invalid YAML", position({e->line, e->column}));
    }
    return "invalid YAML";
  }

  Tree tree_;
  std::vector<Open> open_;
  std::map<std::string, const Node*, std::less<>> anchors_;
};

// ---------------------------------------------------------------------------
// Reading: the tree to a configuration

// A refusal of the reading rules, turned into the YAML reader's error by
// from_yaml. Never leaves this file.
struct YamlRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& message, const Node& where) {
  throw YamlRefusal(message + position(where.mark));
}

std::string_view describe(const Node& node) {
  if (node.is_null()) return "null";
  switch (node.kind) {
    case Node::Kind::scalar: return "a scalar";
    case Node::Kind::sequence: return "a sequence";
    case Node::Kind::mapping: return "a mapping";
  }
  return "nothing";
}

// Any scalar, null included, is a text: "~" reads as "~".
std::string read_text(const Node& node, std::string_view what) {
  if (node.kind != Node::Kind::scalar) {
    refuse(fmt::format("invalid type for {}: {}, expected a text", what, describe(node)), node);
  }
  return node.text;
}

std::optional<std::string> read_optional_text(const Node& node, std::string_view what) {
  if (node.is_null()) return std::nullopt;
  return read_text(node, what);
}

bool read_flag(const Node& node, std::string_view what) {
  if (node.untagged_or(kBoolTag)) {
    const auto& s = node.text;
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

std::uint16_t read_port(const Node& node, std::string_view what) {
  if (node.untagged_or(kIntTag)) {
    if (auto v = parse_yaml_u16(node.text)) return *v;
  }
  refuse(fmt::format("invalid value for {}: expected an integer from 0 to 65535", what), node);
}

// Calls f(key, value) for each entry of a mapping, refusing keys that are not
// texts (a key given twice never gets this far). A null node is an empty mapping.
template <class F>
void for_each_entry(const Node& map, std::string_view what, F&& f) {
  if (map.is_null()) return;
  if (map.kind != Node::Kind::mapping) {
    refuse(fmt::format("invalid type for {}: {}, expected a mapping", what, describe(map)), map);
  }
  for (const auto& [key, value] : map.entries) {
    if (key->kind != Node::Kind::scalar) {
      refuse(fmt::format("invalid key in {}: {}, expected a text", what, describe(*key)), *key);
    }
    f(key->text, *value);
  }
}

std::map<std::string, std::string> read_text_map(const Node& node, const std::string& what) {
  std::map<std::string, std::string> out;
  for_each_entry(node, what, [&](const std::string& key, const Node& value) {
    out.emplace(key, read_text(value, fmt::format("{}.{}", what, key)));
  });
  return out;
}

FerrowConfiguration read_ferrow(const Node& node, const std::string& what) {
  FerrowConfiguration f;
  for_each_entry(node, what, [&](const std::string& key, const Node& value) {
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

Configuration read_configuration(const Node& root) {
  if (root.kind != Node::Kind::mapping) refuse(fmt::format("invalid type: {}, expected a mapping", describe(root)), root);
  Configuration c;
  for_each_entry(root, "the configuration", [&](const std::string& key, const Node& value) {
    if (key == "http_proxy") c.http_proxy = read_text(value, key);
    else if (key == "server_addr") c.server_addr = read_text(value, key);
    else if (key == "inspect_addr") c.inspect_addr = read_optional_text(value, key);
    else if (key == "trust_host_root_certs") c.trust_host_root_certs = read_flag(value, key);
    else if (key == "auth_token") c.auth_token = read_text(value, key);
    else if (key == "ferrows") {
      for_each_entry(value, key, [&](const std::string& name, const Node& def) {
        c.ferrows.emplace(name, read_ferrow(def, fmt::format("ferrows.{}", name)));
      });
    } else if (key == "active_team_id") c.active_team_id = read_optional_text(value, key);
    else if (key == "active_team_slug") c.active_team_slug = read_optional_text(value, key);
    else if (key == "workspace_tokens") c.workspace_tokens = read_text_map(value, key);
  });
  return c;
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

// A text as a scalar: plain when that is safe, else double-quoted with
// every character outside YAML's printable set, and the byte-order mark,
// escaped. The text is valid UTF-8 (checked before writing).
std::string scalar(std::string_view s) {
  if (can_be_plain(s)) return std::string(s);
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    unsigned cp = len == 1 ? c : len == 2 ? c & 0x1fu : len == 3 ? c & 0x0fu : c & 0x07u;
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0xa0)) out += fmt::format("\\x{:02x}", cp);
        else if (cp == 0xfeff || cp == 0xfffe || cp == 0xffff) out += fmt::format("\\u{:04x}", cp);
        else out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// A mapping to write: keys and values already in their written form; a value
// is a scalar or a nested mapping, and an empty mapping is written "{}".
struct Mapping {
  struct Entry;
  std::vector<Entry> entries;
  Mapping& add(std::string key, std::string value);
  Mapping& add(std::string key, Mapping value);
};
struct Mapping::Entry {
  std::string key;
  std::string value;  // when `nested` is absent
  std::optional<Mapping> nested;
};
Mapping& Mapping::add(std::string key, std::string value) {
  entries.push_back({std::move(key), std::move(value), std::nullopt});
  return *this;
}
Mapping& Mapping::add(std::string key, Mapping value) {
  entries.push_back({std::move(key), {}, std::move(value)});
  return *this;
}

Mapping text_map(const std::map<std::string, std::string>& map) {
  Mapping out;
  for (const auto& [k, v] : map) out.add(scalar(k), scalar(v));
  return out;
}

// A key longer than YAML allows an implicit key to be takes the explicit
// form: "? key" on its own line, then ": value".
constexpr size_t kMaxImplicitKey = 1024;

// Writes `map` block-style at `indent`; its first line continues the current
// one when `inline_first` (after an explicit key's ": ").
void write_block(std::string& out, const Mapping& map, size_t indent, bool inline_first) {
  const std::string pad(indent, ' ');
  bool first = true;
  for (const auto& e : map.entries) {
    if (!(first && inline_first)) out += pad;
    first = false;
    const bool explicit_key = e.key.size() > kMaxImplicitKey;
    if (explicit_key) out += "? " + e.key + "\n" + pad + ":";
    else out += e.key + ":";
    if (!e.nested) {
      out += " " + e.value + "\n";
    } else if (e.nested->entries.empty()) {
      out += " {}\n";
    } else if (explicit_key) {
      out += " ";
      write_block(out, *e.nested, indent + 2, true);
    } else {
      out += "\n";
      write_block(out, *e.nested, indent + 2, false);
    }
  }
}

Mapping ferrow_mapping(const FerrowConfiguration& f) {
  Mapping m;
  m.add("subdomain", scalar(f.subdomain))
      .add("domain", scalar(f.domain))
      .add("hostname", scalar(f.hostname))
      .add("proto", text_map(f.proto))
      .add("auth", scalar(f.auth))
      .add("remote_port", std::to_string(f.remote_port));
  return m;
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

// A configuration file holds tokens: one of ours that lets the group or
// others in is made private (0600) as it is loaded. Done through the opened
// file, since the path may be a symbolic link; the content is not touched.
// A file that cannot be made private is still read, with a warning.
void make_private(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  const auto mode = st.st_mode & 07777;
  auto logger = log::get("ferows_core::config");
  if (st.st_uid != ::geteuid()) {
    logger->warn("{} is open to other users (mode {:04o}) and is not ours to change; reading it anyway", path.string(),
                 mode);
    return;
  }
  if (::fchmod(fd, 0600) != 0) {
    logger->warn("{} is open to other users (mode {:04o}) and could not be made private: {}; reading it anyway",
                 path.string(), mode, last_os_error().short_text());
    return;
  }
  logger->info("{} was open to other users (mode {:04o}); its mode is now 0600", path.string(), mode);
}

Result<std::string> read_text_file(const fs::path& path, bool tighten_mode = false) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  if (tighten_mode) make_private(fd, path);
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

}  // namespace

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

namespace {

struct Loaded {
  Configuration config;
  bool old_form = false;  // a token-only file: nothing more to do, never rewritten
};

Result<Loaded> read_and_normalise(const fs::path& path) {
  auto text = read_text_file(path, /*tighten_mode=*/true);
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
  auto tree = TreeBuilder().build(text);
  if (!tree) return fail(std::move(tree.error()));
  try {
    return read_configuration(*tree->root);
  } catch (const YamlRefusal& e) {
    return fail(e.what());
  }
}

Result<std::string> Configuration::to_yaml() const {
  if (auto err = find_invalid_text(*this)) return fail(std::move(*err));
  Mapping ferrow_map;
  for (const auto& [name, f] : ferrows) ferrow_map.add(scalar(name), ferrow_mapping(f));

  Mapping top;
  top.add("http_proxy", scalar(http_proxy)).add("server_addr", scalar(server_addr));
  if (inspect_addr) top.add("inspect_addr", scalar(*inspect_addr));
  top.add("trust_host_root_certs", trust_host_root_certs ? "true" : "false")
      .add("auth_token", scalar(auth_token))
      .add("ferrows", std::move(ferrow_map));
  if (active_team_id) top.add("active_team_id", scalar(*active_team_id));
  if (active_team_slug) top.add("active_team_slug", scalar(*active_team_slug));
  if (!workspace_tokens.empty()) top.add("workspace_tokens", text_map(workspace_tokens));

  std::string text;
  write_block(text, top, 0, false);
  return text;
}

namespace {

// Where a save writes: `path` itself, or, when it is a symbolic link (a
// configuration kept in a dotfiles folder and linked from home), the file the
// link names, following a chain of links; a relative target is taken from the
// link's own folder. The link itself is never replaced. A dangling link names
// the file the save creates (its folders are not made).
//
// A link that lies in a sticky folder anyone may write to (such as /tmp) is
// followed only when it belongs to this user or to the folder's owner, as the
// kernel follows links there: anyone could have put it there, pointing it at
// a file of ours that the save would replace with the configuration.
struct SaveTarget {
  fs::path path;
  bool through_link = false;
};

std::error_code os_error(int code) { return std::error_code(code, std::system_category()); }

Result<SaveTarget> save_target(const fs::path& given) {
  const auto refuse = [&](std::string why) {
    return fail(Error(fmt::format("persist config to {}: {}", given.string(), why)));
  };
  SaveTarget target{given};
  fs::path& at = target.path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // Nothing there (or nothing to be seen): the save's own steps say why
    // they fail, if they do.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    const fs::path folder = at.has_parent_path() ? at.parent_path() : fs::path(".");
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return refuse(os_error(errno).message());
    const bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (shared && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid) {
      return refuse(fmt::format("the link {} lies in a folder anyone may write to and belongs to another user; "
                                "it is not followed",
                                at.string()));
    }
    std::error_code ec;
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) return refuse(ec.message());
    at = to.is_absolute() ? to : folder / to;
    target.through_link = true;
  }
  return refuse(os_error(ELOOP).message());
}

}  // namespace

Result<void> Configuration::save(const fs::path& given) const {
  auto text = to_yaml();
  if (!text) return fail(std::move(text.error()).context("serialize config"));

  // Resolved once, here: the temporary file goes next to the file that is
  // replaced, so the rename stays within one folder (and one file system).
  auto target = save_target(given);
  if (!target) return fail(std::move(target.error()));
  const fs::path& path = target->path;
  fs::path folder = path.parent_path();
  if (folder.empty()) {
    folder = ".";
  } else if (!target->through_link) {
    // A link's target gets no folders: it names a file, not a place to build.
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
      // Where and why, for the page, which shows only this outermost text:
      // the folder may be a link's target that is missing.
      Error err = last_os_error();
      std::string what =
          fmt::format("create temp file for atomic config write in {}: {}", folder.string(), err.short_text());
      return fail(std::move(err).context(std::move(what)));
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
    return abandon(Error(fmt::format("persist config to {}: {}", given.string(), last_os_error().short_text())));
  }
  ::close(fd);
  return {};
}

Result<std::optional<Configuration>> Configuration::load(const fs::path& path) {
  if (nothing_at(path)) return std::nullopt;

  auto loaded = read_and_normalise(path);
  if (!loaded) {
    // The file may have gone while it was read: that is the no-file outcome.
    // Anything else that keeps it from being read (a loop of links, a folder
    // that may not be searched) is the error, so that no save replaces it.
    if (nothing_at(path)) return std::nullopt;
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
