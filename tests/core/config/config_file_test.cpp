/*
 * Checks how the configuration file is loaded, read from YAML, normalised, validated, saved and
 * given a new auth token, and how a default path is chosen. Each fixture test gets a fresh
 * temporary folder and a file `.ferrows` in it, writes exact bytes, calls `Configuration::load`,
 * `save` or `save_auth_token`, then checks the result, the error texts, the file's bytes, inode
 * and mode, and the captured log lines. An unchanged inode shows the file was not replaced by a
 * new one, and unchanged bytes show it was not rewritten. libfyaml reads saved files on its own,
 * so key order and scalars are checked apart from the code under test.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libfyaml.h>

#include "base/log.hpp"
#include "config/addr.hpp"
#include "log_capture.hpp"

namespace ferrows::config {
namespace {
namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  // `mkdtemp` fills in the six X characters in the buffer itself and creates the folder, so a
  // writable copy is passed, and the pointer it returns, which points into that buffer, becomes
  // the path.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ferrows-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The `error_code` overload keeps the destructor from throwing, even if a test has already
    // removed or replaced entries.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Joins a name under the folder, e.g. `dir / ".ferrows"` or `d / "home/.ferrows"`.
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Private, as the program keeps the file (load would make it so and say so).
void write_file(const fs::path& p, std::string_view text) {
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the chmod and before any load. An existing file is truncated in place, so its inode stays the
  // same.
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0600);
}

// Returns the raw bytes, so tests can compare with what they wrote down to white space and line
// ends.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `st` is value-initialised, so a failed stat gives 0 instead of garbage.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// What the config logger writes while it lives.
struct ConfigLog : test::LogCapture {
  // Captures records of info level and above for as long as the object lives. Tests compare lines
  // of the form "level message".
  ConfigLog() : LogCapture("ferows_core::config", spdlog::level::info) {}
};

// The YAML library's own reading of a written file, apart from the code under
// test: the keys of the mapping at `path` ("/" is the top level) in file order,
// and the scalar at `path`.
std::unique_ptr<fy_document, decltype(&fy_document_destroy)> parse_document(const std::string& yaml) {
  // `unique_ptr` skips the deleter on null, so text libfyaml cannot parse yields an empty pointer
  // that callers test before use.
  return {fy_document_build_from_string(nullptr, yaml.data(), yaml.size()), fy_document_destroy};
}

// `FY_NT` marks the path as NUL-terminated. A missing document or node leaves `map` null and gives
// an empty list, so a wrong layout shows up as a failed comparison rather than a crash.
std::vector<std::string> mapping_keys(const std::string& yaml, const char* path = "/") {
  std::vector<std::string> keys;
  auto doc = parse_document(yaml);
  fy_node* map = doc ? fy_node_by_path(fy_document_root(doc.get()), path, FY_NT, FYNWF_DONT_FOLLOW) : nullptr;
  void* iter = nullptr;
  // `iter` carries the iteration state between calls, and the call returns null after the last
  // pair.
  while (fy_node_pair* pair = map ? fy_node_mapping_iterate(map, &iter) : nullptr) {
    size_t len = 0;
    const char* key = fy_node_get_scalar(fy_node_pair_key(pair), &len);
    keys.emplace_back(key, len);
  }
  return keys;
}

// Gives nullopt when the node is missing or is not a scalar. The check for an empty saved `domain`
// expects an empty scalar to come back as "" rather than nullopt.
std::optional<std::string> scalar_at(const std::string& yaml, const char* path) {
  auto doc = parse_document(yaml);
  fy_node* node = doc ? fy_node_by_path(fy_document_root(doc.get()), path, FY_NT, FYNWF_DONT_FOLLOW) : nullptr;
  size_t len = 0;
  const char* text = node ? fy_node_get_scalar(node, &len) : nullptr;
  if (text == nullptr) return std::nullopt;
  return std::string(text, len);
}

// "localhost" or "127.0.0.1", whichever a bare port gets on this machine.
std::string bare_port_host() {
  // Parses the bare port "1" and keeps what comes before the first ':', e.g. "localhost:1" gives
  // "localhost". The dereference expects a bare port to parse.
  const auto addr = *parse_local_addr("1", "probe");
  return addr.substr(0, addr.find(':'));
}

// `dir` is declared before `file`, so it is constructed first. `file`'s initialiser needs the
// folder's path.
class ConfigFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / ".ferrows";

  // Loads `text` from the file, expecting a configuration.
  Configuration load_text(std::string_view text) {
    write_file(file, text);
    // `load` gives three outcomes: an error, success with no configuration (no file), or success
    // with one.
    auto r = Configuration::load(file);
    EXPECT_TRUE(r) << (r ? "" : r.error().full_text());
    EXPECT_TRUE(r && r->has_value());
    // Falls back to a default configuration, so a test can go on after a failed expectation
    // instead of dereferencing an empty value.
    return r && *r ? **r : Configuration{};
  }
};

// ---------------------------------------------------------------------------
// Load: outcomes

TEST_F(ConfigFile, NothingAtThePathIsTheNoFileOutcome) {
  // A missing file in an existing folder and a path whose folders are missing are both "no file",
  // not errors.
  for (const auto& p : {file, dir / "missing/deeper/.ferrows"}) {
    auto r = Configuration::load(p);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  // The load must not create anything.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigFile, OldTokenOnlyFileLoadsAsDefaultsAndIsNeverRewritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc-DEF_12!\n", "abc-DEF_12!"},
      {"  t\u00f6k3n\t\r\n\n", "t\u00f6k3n"},              // white space around it goes
      {"\u0661\u0662tok\u2003", "\u0661\u0662tok"},       // Arabic-Indic digits (Nd); em space
      {"\u2167x\u00b2", "\u2167x\u00b2"},                   // a letter number (Nl), a superscript (No)
  };
  // `before` is taken after this write. `load_text` writes the same text again by truncating in
  // place, so the inode stays valid for the comparison.
  for (const auto& [text, token] : cases) {
    SCOPED_TRACE(text);
    write_file(file, text);
    const auto before = inode(file);
    Configuration expected;
    // Only the token is set and `workspace_tokens` stays empty. Unlike a YAML file with a token,
    // the old form gets no "personal" copy.
    expected.auth_token = token;
    EXPECT_EQ(load_text(text), expected);
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(inode(file), before);
  }
}

// Neither load (whose token copy would write) nor save_auth_token may write a
// file that is not a configuration.
TEST_F(ConfigFile, BrokenOrHostileFileFailsToParseAndIsLeftUntouched) {
  struct Case {
    std::string text;
    std::string cause;  // part of the YAML reader's error
  };
  // Column numbers count from 1 on the line. In "auth_token: [a]" the value starts after the 12
  // characters of "auth_token: ", at column 13. In "extra: {a: 1, a: 2}" the second "a" follows 14
  // characters, at column 15. The explicit length on the NUL case keeps the embedded zero byte and
  // the text after it. 65535 reads fine elsewhere while 65536 and -1 fail here, so remote_port
  // takes only 0 up to 65535.
  const Case cases[] = {
      {"two words\n", "invalid type: a scalar, expected a mapping at line 1 column 1"},
      {"", "no YAML document"},
      {"  \n\t\n", "no YAML document"},
      {"# only a comment\n", "no YAML document"},
      {"auth_token: a\n---\nauth_token: b\n", "more than one YAML document at line 2 column 1"},
      {"---\n---\n", "more than one YAML document"},
      // A stray "," where a document starts must not send the reader into a loop.
      {",", "did not find expected node content at line 1 column 1"},
      {",auth_token: a\n", "did not find expected node content at line 1 column 1"},
      {"auth_token: a\n...\n,\n", "more than one YAML document"},
      {"- a\n- b\n", "invalid type: a sequence, expected a mapping"},
      {"~\n", "invalid type: null, expected a mapping"},
      {"auth_token: a\nauth_token: b\n", "duplicate key \"auth_token\" in the configuration at line 2 column 1"},
      {"auth_token: a\n'auth_token': b\n", "duplicate key \"auth_token\""},
      {"unknown: 1\nunknown: 2\n", "duplicate key \"unknown\""},
      {"ferrows:\n  w: {proto: {https: '1', https: '2'}}\n", "duplicate key \"https\" in ferrows.w.proto"},
      {"ferrows:\n  w: {}\n  w: {}\n", "duplicate key \"w\" in ferrows"},
      {"workspace_tokens: {t: a, t: b}\n", "duplicate key \"t\""},
      {"auth_token: tok\nextra: {a: 1, a: 2}\n", "duplicate key \"a\" in extra at line 2 column 15"},
      {"auth_token: tok\nferrows:\n  w:\n    future: [{x: 1}, {x: 1, x: 2}]\n",
       "duplicate key \"x\" in ferrows.w.future[1] at line 4 column 29"},
      // A quoted scalar that never closes must not swallow the rest of the file.
      {"auth_token: \"tok-123\nferrows:\n  web: {proto: {https: '3000'}}\n", "at line 1 column 13"},
      // Characters outside YAML's printable set, raw in plain scalars.
      {std::string("auth_token: tok\nhttp_proxy: a\0b\n", 31), "invalid character U+0000 at line 2 column 14"},
      {"auth_token: tok\nhttp_proxy: a\x01" "b\n", "invalid character U+0001 at line 2 column 14"},
      {"auth_token: \x1b[31mtok\n", "invalid character U+001B at line 1 column 13"},
      {"auth_token: tok\x7f\n", "invalid character U+007F at line 1 column 16"},
      {"auth_token: tok\xc2\x9b\n", "invalid character U+009B at line 1 column 16"},
      {"ferrows:\n  w: {remote_port: 65536}\n", "invalid value for ferrows.w.remote_port: expected an integer"},
      {"ferrows:\n  w: {remote_port: -1}\n", "remote_port: expected an integer"},
      {"ferrows:\n  w: {remote_port: '80'}\n", "remote_port: expected an integer"},
      {"ferrows:\n  w: {remote_port: 80.0}\n", "remote_port: expected an integer"},
      {"ferrows:\n  w: {remote_port: ~}\n", "remote_port: expected an integer"},
      {"trust_host_root_certs: yes\n", "invalid value for trust_host_root_certs: expected a boolean"},
      {"trust_host_root_certs: 'true'\n", "expected a boolean"},
      {"auth_token: [a]\n", "invalid type for auth_token: a sequence, expected a text at line 1 column 13"},
      {"ferrows: [a]\n", "invalid type for ferrows: a sequence, expected a mapping"},
      {"ferrows: {w: 1}\n", "invalid type for ferrows.w: a scalar, expected a mapping"},
      {"workspace_tokens: {? [a] : b}\n", "invalid key in workspace_tokens: a sequence, expected a text"},
      {"auth_token: *nowhere\n", "anchor"},
      {std::string(100000, '['), "nesting too deep"},
      // Aliases that refer to themselves are read only as deep as the format goes.
      {"a: &a [*a]\nferrows:\n  x: &p {proto: *p}\n", "invalid type for ferrows.x.proto.proto: a mapping, expected a text"},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 80 characters, which keeps the 100000-bracket case readable.
    SCOPED_TRACE(c.text.substr(0, 80));
    write_file(file, c.text);
    auto r = Configuration::load(file);
    ASSERT_FALSE(r);
    // The outer error names only the file. The reader's own message sits in the cause and is
    // matched as a substring.
    EXPECT_EQ(r.error().short_text(), "failed to parse config file: " + file.string());
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().cause()->short_text().find(c.cause), std::string::npos) << r.error().full_text();
    EXPECT_EQ(read_file(file), c.text);

    // `save_auth_token` must refuse the same files. Its message embeds the cause text of the load
    // error, which ties the two paths to one reader.
    auto saved = save_auth_token(file, "new-token");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().short_text(), "failed to parse config " + file.string() + ": " +
                                              r.error().cause()->short_text() +
                                              ". Fix the config file before saving token.");
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST_F(ConfigFile, UnreadableFileIsAReadError) {
  // Bytes that are not UTF-8 fail as a read error, before any YAML parsing, and `full_text` joins
  // the short text and the cause with ": ".
  write_file(file, "auth_token: \xff\xfe\n");
  auto r = Configuration::load(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "failed to read config file: " + file.string() + ": stream did not contain valid UTF-8");

  fs::create_directory(dir / "folder");
  // A folder at the path is a read error with an OS cause, not "no file".
  r = Configuration::load(dir / "folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "failed to read config file: " + (dir / "folder").string());
  ASSERT_NE(r.error().cause(), nullptr);
}

// Feeds the reader every prefix of valid output, then 2000 copies with three bytes each replaced
// by YAML punctuation or white space. Results are thrown away; the test only needs every call to
// return.
TEST(ConfigFromYaml, TruncatedOrMangledTextNeverCrashes) {
  Configuration c;
  c.inspect_addr = "127.0.0.1:4040";
  c.auth_token = "tok";
  c.ferrows["web"] = {.subdomain = "a b", .proto = {{"https", "localhost:3000"}, {"tcp", ":22"}}, .remote_port = 80};
  c.workspace_tokens["personal"] = "tok";
  const std::string text = *c.to_yaml();
  for (size_t n = 0; n <= text.size(); ++n) (void)Configuration::from_yaml(text.substr(0, n));
  // A fixed seed makes a failing input reproducible.
  std::mt19937 rng(7);
  const std::string noise = "{}[]:,-?&*!|>'\"%@`#\n \t~";
  for (int round = 0; round < 2000; ++round) {
    std::string mangled = text;
    for (int k = 0; k < 3; ++k) mangled[rng() % mangled.size()] = noise[rng() % noise.size()];
    (void)Configuration::from_yaml(mangled);
  }
}

// ---------------------------------------------------------------------------
// Reading rules

TEST(ConfigFromYaml, ReadsEveryFieldUnderTheReadingRules) {
  // Scalars read as text whatever YAML would type them as: 123 becomes "123" and `true` under
  // auth_token becomes "true". Only booleans and ports are typed: True gives true, 0x1F gives 31,
  // 0o17 gives 15, +65535 gives 65535. `~` under inspect_addr leaves it unset. An empty `d:` gives
  // a default ferrow and an empty `workspace_tokens:` gives an empty map. Unknown keys such as
  // extra and future_key are accepted.
  auto r = Configuration::from_yaml(R"(
http_proxy: 123
server_addr: http://tunnel.ferrows.io:443/
inspect_addr: ~
trust_host_root_certs: True
auth_token: true
extra: {anything: [1, 2]}
ferrows:
  web:
    subdomain: null
    domain: App.ferrows.app
    proto: {http: "3000", tcp: ~, udp: NULL, "": }
    remote_port: 0x1F
    future_key: 1
  b: {remote_port: +65535}
  c: {remote_port: 0o17}
  d:
active_team_id: !!str 42
active_team_slug: ''
workspace_tokens:
)");
  ASSERT_TRUE(r) << r.error().full_text();
  Configuration expected;
  expected.http_proxy = "123";
  // `from_yaml` applies no normalisation; that is load's job, tested below.
  expected.server_addr = "http://tunnel.ferrows.io:443/";  // as written: no normalisation here
  expected.trust_host_root_certs = true;
  expected.auth_token = "true";
  // A null is a text like any other scalar, except for the optional texts.
  expected.ferrows["web"] = {.subdomain = "null",
                             .domain = "App.ferrows.app",
                             .proto = {{"http", "3000"}, {"tcp", "~"}, {"udp", "NULL"}, {"", ""}},
                             .remote_port = 31};
  expected.ferrows["b"] = {.remote_port = 65535};
  expected.ferrows["c"] = {.remote_port = 15};
  expected.ferrows["d"] = {};
  expected.active_team_id = "42";
  expected.active_team_slug = "";
  EXPECT_EQ(*r, expected);

  // An empty mapping reads as the defaults, whose server address is `kDefaultServerAddr`.
  auto defaults = Configuration::from_yaml("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, Configuration::defaults());
  EXPECT_EQ(defaults->server_addr, kDefaultServerAddr);
}

// ---------------------------------------------------------------------------
// Load: normalisation and validation

TEST_F(ConfigFile, AddressesAreNormalised) {
  const auto here = bare_port_host();
  struct Case {
    std::string yaml;
    std::string server_addr;
    std::optional<std::string> inspect_addr;
  };
  const Case cases[] = {
      {"{}", std::string(kDefaultServerAddr), std::nullopt},
      {"server_addr: ''", std::string(kDefaultServerAddr), std::nullopt},
      {"server_addr: 8443", here + ":8443", std::nullopt},
      {"server_addr: https://host:9000/", "host:9000", std::nullopt},
      {"server_addr: :7000", "127.0.0.1:7000", std::nullopt},
      {"inspect_addr: '   '", std::string(kDefaultServerAddr), std::nullopt},
      {"inspect_addr: ''", std::string(kDefaultServerAddr), std::nullopt},
      {"inspect_addr: 4041", std::string(kDefaultServerAddr), "127.0.0.1:4041"},
      {"inspect_addr: ' +04041 '", std::string(kDefaultServerAddr), "127.0.0.1:+04041"},
      {"inspect_addr: '  disabled\t'", std::string(kDefaultServerAddr), "disabled"},
      {"inspect_addr: http://[::1]:4040/", std::string(kDefaultServerAddr), "[::1]:4040"},
      {"inspect_addr: ' 0.0.0.0:4040 '", std::string(kDefaultServerAddr), "0.0.0.0:4040"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = load_text(c.yaml);
    EXPECT_EQ(cfg.server_addr, c.server_addr);
    EXPECT_EQ(cfg.inspect_addr, c.inspect_addr);
  }
}

TEST_F(ConfigFile, RetiredServerAddressIsReplacedWithOneInfoRecord) {
  ConfigLog log;
  // The match ignores case. The log shows the address after the scheme and slash are removed.
  auto cfg = load_text("server_addr: https://TUNNEL.Ferrows.io:443/\n");
  EXPECT_EQ(cfg.server_addr, kDefaultServerAddr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info server_addr TUNNEL.Ferrows.io:443 is retired; using " +
                                                  std::string(kDefaultServerAddr)});
}

TEST_F(ConfigFile, FerrowDefinitionsAreNormalised) {
  auto cfg = load_text(R"(
ferrows:
  only-http: {proto: {http: 'http://localhost:3000/'}}
  both: {proto: {http: ':1', https: ':2', tcp: 'db:5432'}}
  named: {domain: '  HTTPS://App.EU.ferrows.app/ ', proto: {https: 'x:1'}, auth: 'u:p', remote_port: 22}
)");
  EXPECT_EQ(cfg.ferrows["only-http"].proto, (std::map<std::string, std::string>{{"https", "localhost:3000"}}));
  EXPECT_EQ(cfg.ferrows["both"].proto,
            (std::map<std::string, std::string>{{"https", "127.0.0.1:1"}, {"tcp", "db:5432"}}));
  EXPECT_EQ(cfg.ferrows["named"],
            (FerrowConfiguration{.subdomain = "app", .proto = {{"https", "x:1"}}, .auth = "u:p", .remote_port = 22}));

  // A later save writes the label as "subdomain" and "domain" empty.
  ASSERT_TRUE(cfg.save(file));
  const auto text = read_file(file);
  EXPECT_EQ(scalar_at(text, "/ferrows/named/subdomain"), "app");
  EXPECT_EQ(scalar_at(text, "/ferrows/named/domain"), "");
}

TEST_F(ConfigFile, InvalidSettingsFailWithTheirOwnMessageAndLeaveTheFileUntouched) {
  struct Case {
    std::string yaml;
    std::string error;  // the whole text; these errors keep no cause
  };
  // The base-domain message goes on to list the known domains, which is why each case is matched
  // with `starts_with`.
  const std::string no_base = "' does not match any known base domain (known: ";
  // The failing address is checked before the protocol name, so udp 'nope' reports a missing port.
  // An http entry is renamed to https before its address is checked. Protocol names are
  // case-sensitive. With several bad ferrows, the one reported is "b", the first in name order.
  const Case cases[] = {
      {"server_addr: host", "invalid address server_addr 'host': missing port"},
      // A null server address is the text "~", never the default server.
      {"server_addr: ~", "invalid address server_addr '~': missing port"},
      {"server_addr: '[::1]'", "invalid IPv6 address server_addr '[::1]': expected [host]:port"},
      {"inspect_addr: DISABLED", "invalid address inspect_addr 'DISABLED': missing port"},
      {"inspect_addr: 70000", "invalid address inspect_addr '70000': missing port"},
      {"ferrows: {web: {}}", "ferrow 'web' does not specify any protocols"},
      {"ferrows: {web: {proto: {}}}", "ferrow 'web' does not specify any protocols"},
      {"ferrows: {web: {proto: {udp: 'h:1'}}}",
       "invalid protocol for ferrow web[udp]: udp (only 'https' and 'tcp' are supported)"},
      {"ferrows: {web: {proto: {HTTPS: 'h:1'}}}",
       "invalid protocol for ferrow web[HTTPS]: HTTPS (only 'https' and 'tcp' are supported)"},
      {"ferrows: {web: {proto: {udp: 'nope'}}}", "invalid address ferrow web[udp] 'nope': missing port"},
      {"ferrows: {web: {proto: {http: 'nope'}}}", "invalid address ferrow web[https] 'nope': missing port"},
      {"ferrows: {web: {domain: a.ferrows.io, subdomain: a, hostname: h, proto: {tcp: ':1'}}}",
       "ferrow 'web': 'domain' and 'subdomain' are mutually exclusive"},
      {"ferrows: {web: {domain: a.ferrows.io, hostname: h, proto: {tcp: ':1'}}}",
       "ferrow 'web': 'domain' and 'hostname' are mutually exclusive"},
      {"ferrows: {web: {domain: example.com, proto: {tcp: ':1'}}}", "--domain 'example.com" + no_base},
      {"ferrows: {a: {proto: {tcp: ':1'}}, b: {}, c: {}}", "ferrow 'b' does not specify any protocols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The appended token would make a successful load write the "personal" copy. The unchanged
    // bytes below show validation fails before any write.
    const std::string text = c.yaml + "\nauth_token: tok\n";
    write_file(file, text);
    auto r = Configuration::load(file);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full_text().starts_with(c.error)) << r.error().full_text();
    EXPECT_EQ(r.error().cause(), nullptr);
    EXPECT_EQ(read_file(file), text);
  }
}

// ---------------------------------------------------------------------------
// Load: the "personal" copy of the account token

TEST_F(ConfigFile, TokenCopyIsWrittenOnceWithTheNormalisedValues) {
  // The retired server address and the ferrow's http entry and domain are all normalised by the
  // load. The file written for the token copy holds those normalised values, as the re-read below
  // checks.
  write_file(file, R"(server_addr: tunnel.ferrows.io:443
auth_token: tok-1
ferrows:
  web: {domain: App.ferrows.app, proto: {http: 'http://h:1/'}}
)");
  auto first = Configuration::load(file);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->workspace_tokens, (std::map<std::string, std::string>{{"personal", "tok-1"}}));

  auto on_disk = Configuration::from_yaml(read_file(file));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, **first);
  EXPECT_EQ(on_disk->server_addr, kDefaultServerAddr);
  EXPECT_EQ(on_disk->ferrows["web"], (FerrowConfiguration{.subdomain = "app", .proto = {{"https", "h:1"}}}));

  const auto written = read_file(file);
  const auto node = inode(file);
  // The second load finds the copy present and writes nothing: same inode and same bytes.
  auto second = Configuration::load(file);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, **first);
  EXPECT_EQ(inode(file), node);
  EXPECT_EQ(read_file(file), written);
}

TEST_F(ConfigFile, NoTokenCopyWithoutATokenOrWithTeamTokens) {
  // No copy is made when the token is empty, or when `workspace_tokens` already has an entry under
  // another name.
  for (const std::string text : {"auth_token: ''\n", "auth_token: a\nworkspace_tokens: {team1: t}\n"}) {
    write_file(file, text);
    const auto node = inode(file);
    auto cfg = load_text(text);
    EXPECT_EQ(cfg.workspace_tokens.count("personal"), 0u);
    EXPECT_EQ(inode(file), node);
    EXPECT_EQ(read_file(file), text);
  }
}

TEST_F(ConfigFile, TokenCopyThatCannotBeWrittenIsLoggedAndKept) {
  // A path through /proc/self/fd reads an open file whose folder has gone,
  // a plain file taking the folder's name: no file can be created beside
  // it, not even by root.
  const auto folder = dir / "gone";
  fs::create_directories(folder);
  write_file(folder / ".ferrows", "auth_token: tok\n");
  // The open descriptor keeps the file readable after its folder is removed. Through /proc/self/fd
  // the program sees that file, while the folder's path now holds a plain file.
  const int fd = ::open((folder / ".ferrows").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  fs::remove_all(folder);
  write_file(folder, "a file now");
  const fs::path via_fd = "/proc/self/fd/" + std::to_string(fd);

  ConfigLog log;
  // The load still succeeds with the copy in memory and logs one warning, whose text carries the
  // temp-file error "Not a directory".
  auto r = Configuration::load(via_fd);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().full_text());
  EXPECT_EQ((*r)->workspace_tokens.at("personal"), "tok");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warning config lazy migration: failed to persist workspace_tokens['personal'] to " +
                                   via_fd.string() + ": create temp file for atomic config write in " + folder.string() +
                                   ": Not a directory"))
      << lines[0];
  EXPECT_EQ(read_file(via_fd), "auth_token: tok\n");
  EXPECT_EQ(read_file(folder), "a file now");
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Save

TEST_F(ConfigFile, DefaultsSaveFiveKeysInOrder) {
  // Optional fields that are unset are left out, and the empty ferrow map is written in flow style
  // as "{}".
  ASSERT_TRUE(Configuration::defaults().save(file));
  const auto text = read_file(file);
  EXPECT_EQ(mapping_keys(text),
            (std::vector<std::string>{"http_proxy", "server_addr", "trust_host_root_certs", "auth_token", "ferrows"}));
  EXPECT_NE(text.find("ferrows: {}"), std::string::npos) << text;
  EXPECT_EQ(Configuration::from_yaml(text), Configuration::defaults());
}

TEST_F(ConfigFile, EveryKeyIsWrittenInOrderWhenPresent) {
  Configuration c;
  c.inspect_addr = "disabled";
  // An optional set to "" is still present and is written, unlike an unset one.
  c.active_team_id = "";
  c.active_team_slug = "s";
  c.workspace_tokens["t"] = "v";
  c.ferrows["w"] = {};
  ASSERT_TRUE(c.save(file));
  const auto text = read_file(file);
  EXPECT_EQ(mapping_keys(text),
            (std::vector<std::string>{"http_proxy", "server_addr", "inspect_addr", "trust_host_root_certs", "auth_token",
                                      "ferrows", "active_team_id", "active_team_slug", "workspace_tokens"}));
  // A ferrow writes all six of its keys, even with default values.
  EXPECT_EQ(mapping_keys(text, "/ferrows/w"), (std::vector<std::string>{"subdomain", "domain", "hostname", "proto", "auth", "remote_port"}));
  EXPECT_EQ(Configuration::from_yaml(text), c);
}

TEST_F(ConfigFile, AwkwardTextsReadBackIdentical) {
  // Covers texts YAML would read as numbers, booleans, nulls, indicators, tags, anchors, comments
  // or document markers, plus line breaks, control bytes, a BOM and a long scalar. The load cases
  // above reject raw control characters in plain scalars, so save must quote or escape them for
  // them to read back.
  const std::string awkward[] = {
      "", "123", "-1", "1.5", "1e3", "0x1F", "0o17", ".inf", "-.nan", "1_000", "1:20", "true", "False", "yes", "No",
      "on", "OFF", "y", "N", "null", "Null", "~", "a: b", "a:", ":", "#x", "a #b", "- x", "-", "?", "? x", "|", ">",
      "---", "...", " lead", "trail ", "line\nbreak", "cr\r\n", "tab\tbed", "\x01\x7f", "'single'", "\"double\"",
      "back\\slash", "[a]", "{b: c}", "&anchor", "*alias", "!tag", "!!str x", "%dir", "@at", "`tick", "<<", "=",
      "ünïcödé 🚀", "\u2028sep", "\ufeffbom", "\uffff\ufffe", std::string(1500, 'k'), "plain_text-1.2/x:y@z",
      "localhost:3000",
  };
  for (const auto& s : awkward) {
    SCOPED_TRACE(s);
    Configuration c;
    c.http_proxy = c.server_addr = c.auth_token = s;
    c.inspect_addr = c.active_team_id = c.active_team_slug = s;
    c.trust_host_root_certs = true;
    // Each text is also used as a ferrow name, a protocol key and a workspace key, so map keys are
    // checked as well as values.
    c.ferrows[s] = {.subdomain = s, .domain = s, .hostname = s, .proto = {{s, s}}, .auth = s, .remote_port = 65535};
    c.ferrows["other"] = {.proto = {{"https", s}}};
    c.workspace_tokens[s] = s;
    ASSERT_TRUE(c.save(file));
    auto back = Configuration::from_yaml(read_file(file));
    ASSERT_TRUE(back) << back.error().full_text() << "\n" << read_file(file);
    EXPECT_EQ(*back, c) << read_file(file);
  }
}

TEST_F(ConfigFile, SavedFileIsPrivateAndNoTempFileStays) {
  write_file(file, "old");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(Configuration::defaults().save(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry remains, so no temporary file is left beside the saved one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Load leaves a file that others may read private, through the opened file
// (a link's target, never the link), without writing its content.
TEST_F(ConfigFile, LoadMakesAFileOpenToOthersPrivate) {
  struct Row {
    std::string name;
    std::string text;
    mode_t mode;
    bool via_link = false;
    bool foreign = false;  // owned by another user
    mode_t after;
    std::string log;  // "" when nothing is logged
  };
  const std::string yaml = "server_addr: localhost:8443\n";
  // 0602 counts as open because others may write. 0400 is already owner-only and stays as it is.
  // The file owned by another user keeps 0644 and gets a warning instead of an info record.
  const std::vector<Row> rows{
      {"world-readable", yaml, 0644, false, false, 0600, "info"},
      {"group-readable", yaml, 0640, false, false, 0600, "info"},
      {"others may write", yaml, 0602, false, false, 0600, "info"},
      {"already private", yaml, 0600, false, false, 0600, ""},
      {"owner only, read-only", yaml, 0400, false, false, 0400, ""},
      {"old token-only form", "abc-DEF_12!\n", 0644, false, false, 0600, "info"},
      {"through a symbolic link", yaml, 0644, true, false, 0600, "info"},
      {"another user's file", yaml, 0644, false, true, 0644, "warning"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    const auto real = d / "real";
    write_file(real, row.text);
    ASSERT_EQ(::chmod(real.c_str(), row.mode), 0);
    // Only root can give a file away; elsewhere that row has nothing to show.
    if (row.foreign && ::chown(real.c_str(), 65534, 65534) != 0) continue;
    auto path = real;
    if (row.via_link) {
      path = d / ".ferrows";
      fs::create_symlink(real, path);
    }
    const auto before = inode(real);
    ConfigLog log;
    auto r = Configuration::load(path);
    ASSERT_TRUE(r && r->has_value()) << (r ? "no file" : r.error().full_text());
    EXPECT_EQ(read_file(real), row.text);
    // Load only changes the mode; the bytes and the inode stay the same.
    EXPECT_EQ(inode(real), before);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The 07777 mask also keeps the setuid, setgid and sticky bits, so the mode must match
    // exactly.
    EXPECT_EQ(st.st_mode & 07777, row.after);
    if (row.via_link) {
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    const auto lines = log.lines();
    if (row.log.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(row.log + " " + path.string())) << lines[0];
      // `{:04o}` prints the old mode as, for example, "0644" for 0644, matching the text the log
      // line must contain.
      EXPECT_NE(lines[0].find(fmt::format("mode {:04o}", row.mode)), std::string::npos) << lines[0];
    }
  }
}

TEST_F(ConfigFile, SaveCreatesMissingFolders) {
  const auto deep = dir / "a/b/c/.ferrows";
  Configuration c;
  c.auth_token = "t";
  // Parent folders a/b/c are created when no link is involved; compare the dangling link whose
  // folder is missing below.
  ASSERT_TRUE(c.save(deep));
  EXPECT_EQ(Configuration::from_yaml(read_file(deep)), c);
}

// A configuration kept elsewhere (a dotfiles folder) and linked from home:
// a save writes the file the link names, privately, and the link stays.
TEST_F(ConfigFile, SaveThroughASymbolicLinkWritesItsTargetAndKeepsTheLink) {
  struct Row {
    std::string name;
    // A leading "@/" makes an absolute path under the temporary folder: "@/dotfiles/ferrows.yaml"
    // becomes d/dotfiles/ferrows.yaml. Other targets are written as given and are resolved from
    // the link's own folder.
    std::vector<std::pair<std::string, std::string>> links;  // link name in home -> what it names
    std::string target;                                        // the file that must hold the save
    bool exists_before = true;
  };
  const std::vector<Row> rows{
      {"absolute link", {{".ferrows", "@/dotfiles/ferrows.yaml"}}, "dotfiles/ferrows.yaml"},
      {"relative link", {{".ferrows", "../dotfiles/ferrows.yaml"}}, "dotfiles/ferrows.yaml"},
      {"chain of links", {{".ferrows", "middle"}, {"middle", "@/dotfiles/ferrows.yaml"}}, "dotfiles/ferrows.yaml"},
      {"dangling link", {{".ferrows", "@/dotfiles/ferrows.yaml"}}, "dotfiles/ferrows.yaml", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    fs::create_directories(d / "home");
    fs::create_directories(d / "dotfiles");
    const auto target = d.path() / row.target;
    if (row.exists_before) write_file(target, "auth_token: before\n");
    for (const auto& [name, to] : row.links) {
      // `substr(2)` drops the "@/" prefix.
      fs::create_symlink(to.starts_with('@') ? (d.path() / to.substr(2)).string() : to, d.path() / "home" / name);
    }
    const auto path = d.path() / "home/.ferrows";

    // A dangling link reads as no configuration.
    auto before = Configuration::load(path);
    ASSERT_TRUE(before);
    // A dangling link reads as "no file", not an error.
    EXPECT_EQ(before->has_value(), row.exists_before);

    Configuration c;
    c.auth_token = "after";
    ASSERT_TRUE(c.save(path));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // `lstat` looks at the link itself, showing the save wrote through it rather than replacing
    // it.
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    EXPECT_EQ(Configuration::from_yaml(read_file(target)), c) << read_file(target);
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file stays in either folder.
    for (const auto& folder : {d / "home", d / "dotfiles"}) {
      for (const auto& e : fs::directory_iterator(folder)) {
        // Temporary files begin with ".tmp". None may be left in either the link's folder or the
        // target's.
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
      }
    }
    // The next load and the token-only save go through the link as well.
    ASSERT_TRUE(save_auth_token(path, "again"));
    auto after = Configuration::load(path);
    ASSERT_TRUE(after && after->has_value());
    EXPECT_EQ((*after)->auth_token, "again");
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }

  // Links that name each other end nowhere: the load is an error (not "no
  // file", which would let a save start from the defaults), the save fails,
  // and the links stay.
  fs::create_symlink(dir / "b", dir / "a");
  fs::create_symlink(dir / "a", dir / "b");
  auto loaded = Configuration::load(dir / "a");
  ASSERT_FALSE(loaded) << (loaded->has_value() ? "a configuration" : "no file");
  EXPECT_EQ(loaded.error().full_text(),
            "failed to read config file: " + (dir / "a").string() + ": Too many levels of symbolic links");
  auto r = Configuration::defaults().save(dir / "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(),
            "persist config to " + (dir / "a").string() + ": Too many levels of symbolic links");
  EXPECT_FALSE(save_auth_token(dir / "a", "t"));
  EXPECT_TRUE(fs::is_symlink(dir / "a"));
  EXPECT_TRUE(fs::is_symlink(dir / "b"));

  // A dangling link whose target's folder is missing: the save makes no
  // folder (only a file, where the folder exists) and fails.
  fs::create_symlink(dir / "nowhere/deeper/ferrows.yaml", dir / "c");
  r = Configuration::defaults().save(dir / "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "create temp file for atomic config write in " +
                                        (dir / "nowhere/deeper").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(dir / "c"));
}

// A link in a sticky folder that anyone may write to (as /tmp is) is
// followed only when it is the user's own or the folder owner's, as the
// kernel follows links there; anyone else could have made it point at a file
// of the user's that the save would fill with the configuration and its
// tokens. Elsewhere any link is followed. Rows that give a link or the folder
// another owner need root.
TEST_F(ConfigFile, SaveFollowsALinkInASharedFolderOnlyWhereTheKernelWould) {
  // Rows that set `link_owner` or `folder_owner` need root to chown. Without it those rows are
  // skipped, and the test reports a skip at the end.
  const bool root = ::geteuid() == 0;
  constexpr uid_t kOther = 65534;
  struct Row {
    std::string name;
    mode_t folder_mode;
    std::optional<uid_t> link_owner, folder_owner;
    bool followed;
  };
  // Mode 01777 is sticky and writable by anyone. 0777 has no sticky bit. 01755 is sticky but only
  // the owner writes. Only the second row expects the link to be refused.
  const std::vector<Row> rows{
      {"own link, sticky folder anyone may write to", 01777, {}, {}, true},
      {"another user's link there", 01777, kOther, {}, false},
      {"the folder owner's link there", 01777, kOther, kOther, true},
      {"another user's link, folder without the sticky bit", 0777, kOther, {}, true},
      {"another user's link, sticky folder only its owner writes to", 01755, kOther, {}, true},
  };
  bool skipped = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!root && (row.link_owner || row.folder_owner)) {
      skipped = true;
      continue;
    }
    // home/.ferrows -> shared/ferrows -> home/.profile
    TempDir d;
    fs::create_directories(d / "home");
    fs::create_directories(d / "shared");
    // path -> link -> profile. A followed save overwrites the user's `.profile` with the
    // configuration.
    const auto path = d / "home/.ferrows", link = d / "shared/ferrows", profile = d / "home/.profile";
    write_file(profile, "# the user's own\n");
    fs::create_symlink(link, path);
    fs::create_symlink(profile, link);
    // `lchown` changes the owner of the link itself, not the file it names.
    if (row.link_owner) ASSERT_EQ(::lchown(link.c_str(), *row.link_owner, *row.link_owner), 0);
    if (row.folder_owner) ASSERT_EQ(::chown((d / "shared").c_str(), *row.folder_owner, *row.folder_owner), 0);
    ASSERT_EQ(::chmod((d / "shared").c_str(), row.folder_mode), 0);

    Configuration c;
    c.auth_token = "secret-token";
    auto r = c.save(path);
    if (row.followed) {
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(Configuration::from_yaml(read_file(profile)), c);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().short_text(), "persist config to " + path.string() + ": the link " + link.string() +
                                            " lies in a folder anyone may write to and belongs to another user; "
                                            "it is not followed");
      EXPECT_EQ(read_file(profile), "# the user's own\n");
      // `save_auth_token` applies the same rule and leaves the profile alone.
      EXPECT_FALSE(save_auth_token(path, "secret-token"));
      EXPECT_EQ(read_file(profile), "# the user's own\n");
    }
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_TRUE(fs::is_symlink(link));
    std::vector<std::string> names;
    for (const auto& folder : {d / "home", d / "shared"}) {
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Only the two links and the profile remain, so a refused save leaves no temp file and
    // replaces no link.
    EXPECT_EQ(names, (std::vector<std::string>{".ferrows", ".profile", "ferrows"}));
  }
  if (skipped) GTEST_SKIP() << "rows that give a link or a folder another owner need root";
}

TEST_F(ConfigFile, SaveFailuresLeaveThePathAsItWas) {
  // The folder is a file: no temp file can be made.
  write_file(dir / "plain", "keep");
  // The parent "plain" is a regular file, so creating the temp file fails with ENOTDIR and the
  // error keeps an OS cause.
  auto r = Configuration::defaults().save(dir / "plain/.ferrows");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(),
            "create temp file for atomic config write in " + (dir / "plain").string() + ": Not a directory");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(read_file(dir / "plain"), "keep");

  // A non-empty folder at the path: the rename fails, and the temp file goes.
  fs::create_directories(dir / "taken/inside");
  // A non-empty folder at the target makes the final rename fail. The message ends with the OS
  // text, so it is longer than the prefix, and there is no cause.
  r = Configuration::defaults().save(dir / "taken");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().short_text().starts_with("persist config to " + (dir / "taken").string() + ": "))
      << r.error().short_text();
  EXPECT_GT(r.error().short_text().size(), ("persist config to " + (dir / "taken").string() + ": ").size());
  EXPECT_EQ(r.error().cause(), nullptr);
  EXPECT_TRUE(fs::is_directory(dir / "taken/inside"));

  // Text that is not UTF-8 cannot be written faithfully.
  write_file(file, "auth_token: before\n");
  Configuration bad;
  bad.ferrows["w"].proto["https"] = "h:\xff";
  // "\xff" is not UTF-8, so serialising fails before any file is touched.
  r = bad.save(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "serialize config");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(read_file(file), "auth_token: before\n");

  // Nothing but the files above remains in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // No temp file from any of the three failed saves remains.
  EXPECT_EQ(names, (std::vector<std::string>{".ferrows", "plain", "taken"}));
}

// ---------------------------------------------------------------------------
// save_auth_token

TEST_F(ConfigFile, SaveAuthTokenOnAMissingFileWritesTheDefaultsWithTheToken) {
  // A missing file is treated as the defaults plus the token. No "personal" copy is added, since
  // `expected` has no workspace tokens.
  ASSERT_TRUE(save_auth_token(file, "new-token"));
  Configuration expected;
  expected.auth_token = "new-token";
  EXPECT_EQ(Configuration::from_yaml(read_file(file)), expected);
}

TEST_F(ConfigFile, SaveAuthTokenWithTheSameTokenWritesNothing) {
  const std::string text = "auth_token: same\nserver_addr: not-normalised\n";
  write_file(file, text);
  const auto node = inode(file);
  // The token already matches, so nothing is written, even though the server address would be
  // normalised by a load.
  ASSERT_TRUE(save_auth_token(file, "same"));
  EXPECT_EQ(inode(file), node);
  EXPECT_EQ(read_file(file), text);
}

TEST_F(ConfigFile, SaveAuthTokenKeepsTheRestAsReadWithoutNormalising) {
  // The retired address and the http entry are written back as read, with no "personal" copy,
  // unlike after a load.
  write_file(file, "server_addr: tunnel.ferrows.io:443\nauth_token: old\nferrows: {web: {proto: {http: '3000'}}}\n");
  ASSERT_TRUE(save_auth_token(file, "new"));
  auto back = Configuration::from_yaml(read_file(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->auth_token, "new");
  EXPECT_EQ(back->server_addr, "tunnel.ferrows.io:443");
  EXPECT_EQ(back->ferrows["web"].proto, (std::map<std::string, std::string>{{"http", "3000"}}));
  EXPECT_TRUE(back->workspace_tokens.empty());
}

TEST_F(ConfigFile, SaveAuthTokenRefusesAFileItCannotReadOrParse) {
  // `load` accepts the old token-only form, but `save_auth_token` refuses it as a scalar that is
  // not a mapping, with no cause.
  write_file(file, "old-token-only\n");
  auto r = save_auth_token(file, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "failed to parse config " + file.string() +
                                       ": invalid type: a scalar, expected a mapping at line 1 column 1. Fix the "
                                       "config file before saving token.");
  EXPECT_EQ(r.error().cause(), nullptr);
  EXPECT_EQ(read_file(file), "old-token-only\n");

  fs::create_directory(dir / "folder");
  // A folder at the path is a read error, and unlike the parse error it keeps an OS cause.
  r = save_auth_token(dir / "folder", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "failed to read config " + (dir / "folder").string() + " while saving the auth token");
  EXPECT_NE(r.error().cause(), nullptr);
}

// ---------------------------------------------------------------------------

TEST(FerrowMapInsert, ReturnsTheDefinitionItReplaces) {
  FerrowMap map;
  // Returns nullopt on first insert and the previous definition on replacement, and the map keeps
  // the newer one.
  EXPECT_EQ(ferrow_map_insert(map, "w", {.subdomain = "a"}), std::nullopt);
  EXPECT_EQ(ferrow_map_insert(map, "w", {.subdomain = "b"}), (FerrowConfiguration{.subdomain = "a"}));
  EXPECT_EQ(map, (FerrowMap{{"w", {.subdomain = "b"}}}));
}

TEST(DefaultConfigPath, HomeOrTheWorkingDirectory) {
  const char* saved = std::getenv("HOME");
  // Copies the value, since `setenv` may invalidate the pointer `getenv` returned. nullopt records
  // that HOME was unset.
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_config_path(), fs::path("/home/someone/.ferrows"));
  ::setenv("HOME", "", 1);
  // An empty HOME is treated like an unset one, giving the working directory.
  EXPECT_EQ(default_config_path(), fs::current_path() / ".ferrows");
  ::unsetenv("HOME");
  EXPECT_EQ(default_config_path(), fs::current_path() / ".ferrows");
  // Puts HOME back. If it was unset at the start, the `unsetenv` above has already left it unset.
  if (home) ::setenv("HOME", home->c_str(), 1);
}

}  // namespace
}  // namespace ferrows::config
