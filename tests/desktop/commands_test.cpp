// The dispatcher and the configuration commands, called as the page calls
// them, on temporary home folders.
#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "desktop_fixture.hpp"
#include "log_capture.hpp"

namespace ferrows::test {
namespace {

using ojson = nlohmann::ordered_json;

// A definition that passes every check; the tests that use it only look at whether a save is
// refused, and with which text.
const std::string kFerrow = R"({"name":"web","proto":"https","addr":"127.0.0.1:3000"})";

TEST(Dispatcher, NamesMatchExactlyAndAppVersionAnswersAtOnce) {
  TempHome home;
  App app(home);
  // Each name differs from a real command only by case, a blank or a suffix, or is empty. The
  // answer echoes the name as sent, so the empty one yields "Command  not found" with two spaces.
  for (const std::string name : {"Get_config", "get_config ", " get_config", "app_version2", "Team_list", "team_list ", ""}) {
    SCOPED_TRACE(name);
    const Answer a = app.call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Command " + name + " not found");
  }
  // app_version needs no task: the future is ready when invoke returns.
  auto f = app.shell->invoke("app_version");
  // A zero wait that reports ready shows the answer was set before invoke returned, with nothing
  // queued.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const Answer v = f.get();
  EXPECT_TRUE(v.ok);
  // The answer text is JSON, hence the quotes around the version.
  EXPECT_EQ(v.text, R"("0.0.77")");
}

// Each error has the form "invalid args `<key>` for command `<command>`: <reason>", where the
// reason comes from reading that one key.
TEST(Dispatcher, ArgumentErrorsNameKeyCommandAndReason) {
  TempHome home;
  App app(home);
  struct Case {
    std::string command, args, expected;
  };
  // The cases cover a missing key, a wrong type, null where a value is required, a port above
  // 65535 (70000 against u16), a duplicate field inside the definition, and an array or object
  // given where the other is expected.
  const std::vector<Case> cases = {
      {"save_settings", "{}", "invalid args `autoReconnect` for command `save_settings`: command save_settings missing required key autoReconnect"},
      {"save_settings", R"({"autoReconnect":"yes"})", "invalid args `autoReconnect` for command `save_settings`: invalid type: string \"yes\", expected a boolean"},
      {"save_settings", R"({"autoReconnect":null})", "invalid args `autoReconnect` for command `save_settings`: invalid type: null, expected a boolean"},
      {"delete_ferrow", R"({"name":5})", "invalid args `name` for command `delete_ferrow`: invalid type: integer `5`, expected a string"},
      {"save_ferrow", R"({"ferrow":{"proto":"https","addr":"1"}})", "invalid args `ferrow` for command `save_ferrow`: missing field `name`"},
      {"save_ferrow", R"({"ferrow":{"name":"a","addr":"1"}})", "invalid args `ferrow` for command `save_ferrow`: missing field `proto`"},
      {"save_ferrow", R"({"ferrow":{"name":"a","proto":"https","addr":"1","remotePort":70000}})", "invalid args `ferrow` for command `save_ferrow`: invalid value: integer `70000`, expected u16"},
      {"save_ferrow", R"({"ferrow":{"name":"a","proto":"https","addr":"1","subdomain":null}})", "invalid args `ferrow` for command `save_ferrow`: invalid type: null, expected a string"},
      {"save_ferrow", R"({"ferrow":{"name":"a","name":"b","proto":"https","addr":"1"}})", "invalid args `ferrow` for command `save_ferrow`: duplicate field `name`"},
      {"save_ferrow", R"({"ferrow":[1]})", "invalid args `ferrow` for command `save_ferrow`: invalid type: sequence, expected struct FrontendFerrow"},
      {"connect", R"({"ferrows":{}})", "invalid args `ferrows` for command `connect`: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // app.call sends the text as the command's args and waits for the answer.
    const Answer a = app.call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.expected);
  }
  // A raw byte payload: no command accepts one.
  auto f = app.shell->invoke("delete_ferrow", "", true);
  const Answer b = f.get();
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.text, "invalid args `name` for command `delete_ferrow`: command delete_ferrow expected a value for key name but the IPC call used a bytes payload");
  // Nothing reached the file.
  EXPECT_FALSE(fs::exists(home.config()));
}

TEST(ConfigCommands, ViewSaveAndDeleteOnAFreshHome) {
  TempHome home;
  App app(home);
  // A fresh home has no configuration file, yet get_config succeeds with defaults.
  const Answer first = app.call("get_config");
  ASSERT_TRUE(first.ok) << first.text;
  const ojson view = ojson::parse(first.text);
  std::vector<std::string> keys;
  for (auto& [k, v] : view.items()) keys.push_back(k);
  // ordered_json keeps keys in the order of the answer text, so this also fixes the order the page
  // receives them in.
  EXPECT_EQ(keys, (std::vector<std::string>{"authToken", "serverAddr", "autoReconnect", "ferrows", "isTeamToken",
                                            "activeTeamId", "configError"}));
  EXPECT_EQ(view["ferrows"], ojson::array());
  EXPECT_TRUE(view["configError"].is_null());

  // A name with blanks around it is kept as sent; a domain under a base
  // domain becomes the subdomain label.
  const Answer saved = app.call("save_ferrow",
                                R"({"ferrow":{"name":" web ","proto":"https","addr":"8080","domain":"shop.ferrows.app"}})");
  ASSERT_TRUE(saved.ok) << saved.text;
  // A save answers JSON null on success, and only then does the file exist.
  EXPECT_EQ(saved.text, "null");
  ASSERT_TRUE(fs::exists(home.config()));
  const ojson after = ojson::parse(app.call("get_config").text);
  ASSERT_EQ(after["ferrows"].size(), 1u);
  // Fields that were not sent come back as empty strings and a port of 0. The domain under the
  // base domain becomes subdomain "shop", with domain left empty.
  EXPECT_EQ(after["ferrows"][0].dump(),
            R"({"name":" web ","proto":"https","addr":"8080","subdomain":"shop","domain":"","hostname":"","auth":"","remotePort":0})");

  // Blank names are refused.
  EXPECT_EQ(app.call("save_ferrow", R"({"ferrow":{"name":"  ","proto":"https","addr":"1:2"}})").text,
            "Ferrow name is required");
  // delete_ferrow of an unknown name still writes and answers null.
  EXPECT_EQ(app.call("delete_ferrow", R"({"name":"web"})").text, "null");
  // Only the exact name " web ", blanks included, removes the definition saved above.
  EXPECT_EQ(app.call("delete_ferrow", R"({"name":" web "})").text, "null");
  EXPECT_EQ(ojson::parse(app.call("get_config").text)["ferrows"], ojson::array());
}

// A definition the next start could not load is refused with load's own
// message, and nothing is stored.
TEST(ConfigCommands, SaveFerrowRefusesWhatTheNextLoadWouldRefuse) {
  TempHome home;
  App app(home);
  // Storing a `tcp` definition first makes the file exist, so the refused saves below can be
  // checked against its bytes.
  ASSERT_TRUE(app.call("save_ferrow", R"({"ferrow":{"name":"keep","proto":"tcp","addr":"22"}})").ok);
  const std::string before = home.read_config();
  struct Case {
    std::string ferrow, expected;
  };
  // Each text is the one load gives for the same definition: a missing port, an unsupported
  // protocol, an unclosed IPv6 bracket, and a domain equal to a base domain with no label.
  const std::vector<Case> cases = {
      {R"({"name":"web","proto":"https","addr":"localhost"})", "invalid address ferrow web[https] 'localhost': missing port"},
      {R"({"name":"web","proto":"udp","addr":"127.0.0.1:53"})", "invalid protocol for ferrow web[udp]: udp (only 'https' and 'tcp' are supported)"},
      {R"({"name":"web","proto":"https","addr":"[::1"})", "invalid IPv6 address ferrow web[https] '[::1': expected [host]:port"},
      {R"({"name":"web","proto":"https","addr":"1:2","domain":"ferrows.app"})", "--domain 'ferrows.app' is a base domain with no subdomain; use <name>.ferrows.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ferrow);
    const Answer a = app.call("save_ferrow", R"({"ferrow":)" + c.ferrow + "}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.expected);
  }
  // The file is byte-for-byte the same: no refused save wrote anything, not even a rewrite of
  // "keep".
  EXPECT_EQ(home.read_config(), before);
  EXPECT_EQ(ojson::parse(app.call("get_config").text)["ferrows"].size(), 1u);
  // An accepted address is stored exactly as received (a bare port stays a
  // bare port), and the file loads again.
  ASSERT_TRUE(app.call("save_ferrow", R"({"ferrow":{"name":"b","proto":"http","addr":"3000"}})").ok);
  // "b" sits at index 0, ahead of "keep" saved earlier, and its address "3000" was not widened to
  // a host and port.
  EXPECT_EQ(ojson::parse(app.call("get_config").text)["ferrows"][0]["addr"], "3000");
  // reload_config reads back the file these saves wrote, so success shows the stored form loads.
  const Answer reloaded = app.call("reload_config");
  ASSERT_TRUE(reloaded.ok) << reloaded.text;
}

TEST(ConfigCommands, BrokenFileKeepsItsBytesUntilAReloadSucceeds) {
  TempHome home;
  // The flow sequence is never closed, so the file fails to parse.
  const std::string broken = "auth_token: tok\nferrows: [1, 2\n";
  home.write_config(broken);
  // The capture is set up before App so the load at start-up is recorded.
  LogCapture logs("ferows_desktop::state", spdlog::level::info);
  App app(home);
  const ojson view = ojson::parse(app.call("get_config").text);
  ASSERT_TRUE(view["configError"].is_string());
  const std::string error = view["configError"];
  // configError starts with the parse failure and the file path. The same text is reused below in
  // the log line, the refusal and the failed reload.
  EXPECT_TRUE(error.starts_with("failed to parse config file: " + home.config().string())) << error;
  EXPECT_EQ(view["authToken"], "");
  // Exactly one line is logged: the load failure, at error level.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"error config at " + home.config().string() +
                                                    " could not be loaded: " + error}));

  // Both saving commands answer with this text while the file is unreadable, with the load error
  // at the end in parentheses.
  const std::string refusal = "Your configuration file could not be read, so saving would overwrite it and lose your "
                              "settings. Fix " + home.config().string() + " and press Retry. (" + error + ")";
  EXPECT_EQ(app.call("save_ferrow", "{\"ferrow\":" + kFerrow + "}").text, refusal);
  EXPECT_EQ(app.call("delete_ferrow", R"({"name":"web"})").text, refusal);
  // The change stays in memory; the file keeps its bytes.
  EXPECT_EQ(ojson::parse(app.call("get_config").text)["ferrows"].size(), 0u);
  EXPECT_EQ(home.read_config(), broken);

  // Still broken: the reload fails with the same text.
  const Answer again = app.call("reload_config");
  EXPECT_FALSE(again.ok);
  // A failed reload answers with the load error alone, not the refusal text.
  EXPECT_EQ(again.text, error);

  // A readable file: ferrows keyed by name, each protocol mapped to its address.
  home.write_config("auth_token: tok-1\nferrows:\n  api:\n    proto:\n      tcp: 127.0.0.1:22\n");
  const Answer fixed = app.call("reload_config");
  // A successful reload answers with the new view, so its text is parsed directly.
  ASSERT_TRUE(fixed.ok) << fixed.text;
  const ojson v2 = ojson::parse(fixed.text);
  EXPECT_TRUE(v2["configError"].is_null());
  EXPECT_EQ(v2["authToken"], "tok-1");
  ASSERT_EQ(v2["ferrows"].size(), 1u);
  EXPECT_EQ(v2["ferrows"][0]["name"], "api");
  // With the error cleared, saving is allowed again.
  EXPECT_TRUE(app.call("save_ferrow", "{\"ferrow\":" + kFerrow + "}").ok);

  // A removed file reloads as the defaults.
  fs::remove(home.config());
  // A missing file is not a load error: the reload succeeds with the defaults.
  const ojson v3 = ojson::parse(app.call("reload_config").text);
  EXPECT_EQ(v3["ferrows"], ojson::array());
  EXPECT_TRUE(v3["configError"].is_null());
}

// A configuration path on a loop of links cannot be read: that is a load
// error shown as "configError", not a missing file, so saves are refused with
// the could-not-be-read text instead of each failing on its own.
TEST(ConfigCommands, ALoopOfLinksIsAConfigErrorNotAMissingFile) {
  TempHome home;
  // The links form config → a → b → a, so resolving the path never ends and the read fails with
  // ELOOP rather than "not found".
  fs::create_symlink(home.dir / "a", home.config());
  fs::create_symlink(home.dir / "b", home.dir / "a");
  fs::create_symlink(home.dir / "a", home.dir / "b");
  App app(home);
  const ojson view = ojson::parse(app.call("get_config").text);
  ASSERT_TRUE(view["configError"].is_string()) << view.dump();
  const std::string error = view["configError"];
  // The message ends with the system's text for ELOOP.
  EXPECT_EQ(error, "failed to read config file: " + home.config().string() + ": Too many levels of symbolic links");
  EXPECT_EQ(app.call("save_ferrow", "{\"ferrow\":" + kFerrow + "}").text,
            "Your configuration file could not be read, so saving would overwrite it and lose your settings. Fix " +
                home.config().string() + " and press Retry. (" + error + ")");
  EXPECT_FALSE(app.call("reload_config").ok);
  // All three are still links afterwards: neither the refused save nor the failed reload put a
  // file in place of the configuration path.
  EXPECT_TRUE(fs::is_symlink(home.config()));
  EXPECT_TRUE(fs::is_symlink(home.dir / "a"));
  EXPECT_TRUE(fs::is_symlink(home.dir / "b"));
}

// A name is blank by the Unicode White_Space rule; a name that is blank by
// that rule and already in the file still loads.
TEST(ConfigCommands, BlankNamesFollowTheUnicodeRule) {
  TempHome home;
  // U+3000 is an ideographic space, blank by the White_Space rule, yet a file with it as a name
  // loads without error.
  home.write_config("ferrows:\n  \"\u3000\":\n    proto:\n      tcp: 127.0.0.1:22\n");
  App app(home);
  const ojson view = ojson::parse(app.call("get_config").text);
  EXPECT_TRUE(view["configError"].is_null());
  ASSERT_EQ(view["ferrows"].size(), 1u);
  EXPECT_EQ(view["ferrows"][0]["name"], "\u3000");

  // The args are built with nlohmann, so each name is escaped as JSON however odd its characters.
  const auto save = [&](const std::string& name) {
    return app.call("save_ferrow", ojson{{"ferrow", {{"name", name}, {"proto", "https"}, {"addr", "8080"}}}}.dump());
  };
  // The names are empty, ASCII blanks, or made only of U+00A0, U+3000, U+2028, U+0085, U+205F and
  // a space. Each of these characters is White_Space, so each name counts as blank.
  for (const std::string name : {"", " \t\n", "\u00a0", "\u3000", "\u2028\u0085 \u00a0", "\u205f\u3000"}) {
    SCOPED_TRACE(ojson(name).dump());
    EXPECT_EQ(save(name).text, "Ferrow name is required");
  }
  // Not blank: kept as sent.
  for (const std::string name : {"\u00a0web\u00a0", "\u200b"}) {
    SCOPED_TRACE(ojson(name).dump());
    EXPECT_TRUE(save(name).ok);
  }
  std::vector<std::string> names;
  const ojson after = ojson::parse(app.call("get_config").text);
  for (const auto& f : after["ferrows"]) names.push_back(f["name"]);
  std::sort(names.begin(), names.end());
  // Sorting makes the check independent of the order in which the view lists ferrows.
  EXPECT_EQ(names, (std::vector<std::string>{"\u00a0web\u00a0", "\u200b", "\u3000"}));
}

// A reload whose file is slow to come (here a pipe no one writes yet) holds
// no other command: the commands' strand and the runtime threads do not wait
// for the disk.
TEST(ConfigCommands, ASlowReloadHoldsNoOtherCommand) {
  TempHome home;
  App app(home);
  // Opening a FIFO for reading blocks until a writer opens it, so the reload stays pending.
  ASSERT_EQ(::mkfifo(home.config().c_str(), 0600), 0);
  auto reload = app.shell->invoke("reload_config");
  // The 10-second limit bounds how long another command may take while the reload is held.
  const Answer status = app.shell->call("inspector_status", "{}", std::chrono::seconds(10));
  EXPECT_TRUE(status.ok) << status.text;
  // The reload is still pending after the other command answered, so it was not finished first.
  EXPECT_EQ(reload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The temporary stream opens the FIFO for writing, which frees the reader, and closes at the end
  // of the statement, which gives the reader end of file.
  std::ofstream(home.config(), std::ios::binary) << "auth_token: tok-1\n";
  const Answer reloaded = reload.get();
  ASSERT_TRUE(reloaded.ok) << reloaded.text;
  EXPECT_EQ(ojson::parse(reloaded.text)["authToken"], "tok-1");
}

// Saves and reloads at once: every save that answered success is in memory
// and in the file afterwards.
TEST(ConfigCommands, ReloadsBesideSavesKeepEveryConfirmedSave) {
  TempHome home;
  App app(home);
  std::vector<std::pair<std::string, std::future<Answer>>> saves;
  std::vector<std::future<Answer>> reloads;
  // 200 saves, each with a distinct name, and a reload after every fifth (i = 0, 5, …, 195: 40
  // reloads). All are sent without waiting, so reloads fall between saves.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "f" + std::to_string(i);
    saves.emplace_back(name, app.shell->invoke("save_ferrow", ojson{{"ferrow", {{"name", name}, {"proto", "https"},
                                                                                {"addr", "8080"}}}}.dump()));
    if (i % 5 == 0) reloads.push_back(app.shell->invoke("reload_config"));
  }
  std::set<std::string> confirmed;
  for (auto& [name, answer] : saves) {
    const Answer a = answer.get();
    EXPECT_TRUE(a.ok) << a.text;
    if (a.ok) confirmed.insert(name);
  }
  for (auto& r : reloads) {
    const Answer a = r.get();
    EXPECT_TRUE(a.ok) << a.text;
  }
  std::set<std::string> in_memory;
  const ojson view = ojson::parse(app.call("get_config").text);
  for (const auto& f : view["ferrows"]) in_memory.insert(f["name"]);
  std::set<std::string> in_file;
  // load is called directly, apart from the app: the outer check is that the file was read, the
  // inner that it exists.
  auto loaded = config::Configuration::load(home.config());
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "no file" : loaded.error().full_text());
  for (const auto& [name, def] : (*loaded)->ferrows) in_file.insert(name);
  // Every save must succeed, so all three sets hold the same 200 names.
  EXPECT_EQ(confirmed.size(), 200u);
  EXPECT_EQ(in_memory, confirmed);
  EXPECT_EQ(in_file, confirmed);
}

TEST(ConfigCommands, ViewShowsTheTeamTokenOnlyWhenOneIsStored) {
  struct Case {
    std::string yaml;
    std::string token;
    bool team;
  };
  // The team token is shown only when active_team_id has a non-empty entry in workspace_tokens. An
  // empty entry, or an id with no entry, falls back to auth_token, with isTeamToken false and
  // activeTeamId null.
  const std::vector<Case> cases = {
      {"auth_token: acct\nactive_team_id: t1\nworkspace_tokens:\n  t1: team-tok\n", "team-tok", true},
      {"auth_token: acct\nactive_team_id: t1\nworkspace_tokens:\n  t1: \"\"\n  t2: other\n", "acct", false},
      {"auth_token: acct\nactive_team_id: t9\nworkspace_tokens:\n  t1: team-tok\n", "acct", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Each case gets its own home, so no file is shared between cases.
    TempHome home;
    home.write_config(c.yaml);
    App app(home);
    const ojson v = ojson::parse(app.call("get_config").text);
    EXPECT_EQ(v["authToken"], c.token);
    EXPECT_EQ(v["isTeamToken"], c.team);
    if (c.team) {
      EXPECT_EQ(v["activeTeamId"], "t1");
    } else {
      EXPECT_TRUE(v["activeTeamId"].is_null());
    }
  }
}

TEST(ConfigCommands, SaveSettingsLogsAndStoresNothing) {
  TempHome home;
  LogCapture logs("ferows_desktop::commands", spdlog::level::info);
  App app(home);
  // The save answers null and logs the value it received.
  EXPECT_EQ(app.call("save_settings", R"({"autoReconnect":false})").text, "null");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info settings saved: auto_reconnect=false"}));
  // The view still shows autoReconnect true, the default, and no file is written.
  EXPECT_EQ(ojson::parse(app.call("get_config").text)["autoReconnect"], true);
  EXPECT_FALSE(fs::exists(home.config()));
}

TEST(Startup, ConfigPathRules) {
  using desktop::config_path_from;
  // The first argument wins when it is not empty; an empty one falls back to the second; with
  // neither, the path is relative to the working folder.
  EXPECT_EQ(config_path_from("/home/a", "/home/pw"), fs::path("/home/a/.ferrows"));
  EXPECT_EQ(config_path_from("", "/home/pw"), fs::path("/home/pw/.ferrows"));
  EXPECT_EQ(config_path_from(nullptr, std::nullopt), fs::path("./.ferrows"));
}


// A parameterised test's name ("Case/0") holds a '/': its temporary home must
// leave no folder of this process behind in the temporary folder.
class TempHomeOfATableCase : public ::testing::TestWithParam<int> {};

TEST_P(TempHomeOfATableCase, LeavesNothingInTheTemporaryFolder) {
  // Entries are counted as this process's by this prefix with the process id, so other processes'
  // folders are ignored.
  const std::string mine = "desktop_" + std::to_string(::getpid()) + "_";
  auto ours = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(::testing::TempDir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(mine)) names.insert(name);
    }
    return names;
  };
  // The names are taken before the home exists, so leftovers of earlier tests in this process do
  // not fail this one.
  const auto before = ours();
  {
    TempHome home;
    // Writing a file makes sure the folder holds something its removal must handle.
    home.write_config("{}");
    ASSERT_TRUE(fs::exists(home.config()));
  }
  EXPECT_EQ(ours(), before);
}

// One value is enough: what matters is the '/' in the generated name, not the parameter.
INSTANTIATE_TEST_SUITE_P(Table, TempHomeOfATableCase, ::testing::Values(0));

}  // namespace
}  // namespace ferrows::test
