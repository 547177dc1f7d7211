/*
 * Tests which page commands the shell lets through. The expected grants are partly written out and
 * partly rebuilt from the core capability manifests, then compared with the resolved table. The
 * same table is asked about single combinations of command, window and page address, and the last
 * tests send whole messages through the command router, where an answer can be a refusal by the
 * gate, an unknown plugin, or the plugin's own reply. Those answers are read straight after the
 * send, with no main loop run in between.
 */
#include "shell/gate.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "recording_responder.h"
#include "shell/core/core_plugins.h"
#include "shell/router.h"

namespace lunaro::shell {
namespace {

using testing::RecordingResponder;
const std::string kLocal = "lunaro://localhost/index.html";

// Builds the lookup key in the table's form, so http and fetch become "plugin:http|fetch". The
// window label fills two neighbouring fields of the request, so these cases cannot tell the two
// apart.
Result<CommandScope> check(const std::string& plugin, const std::string& command, const std::string& window = "main",
                           const std::string& url = kLocal) {
  return check_access(resolved_acl(), {"plugin:" + plugin + "|" + command, plugin, window, window, url});
}

// A missing manifest leaves the stream failed, and parse then throws on the empty input, so a
// wrong folder fails the test instead of yielding an empty group.
nlohmann::json read_manifest(const std::string& group) {
  std::ifstream in(std::string(LUNARO_CAPABILITIES_DIR) + "/core/" + group + ".json");
  return nlohmann::json::parse(in);
}

TEST(PermissionTables, GrantExactlyWhatTheCapabilityNames) {
  // These ten keys are written by hand. The nine core groups below add 8+4+5+22+8+1+12+4+28 = 92
  // more, which gives the total of 102 checked further down.
  std::set<std::string> expected = {
      "plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body", "plugin:http|fetch_cancel",
      "plugin:http|fetch_cancel_body", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
      "plugin:health-connect|availability", "plugin:health-connect|read_sleep_sessions",
      "plugin:health-connect|request_health_permissions"};
  // Each core group contributes its default set.
  const std::pair<const char*, size_t> families[] = {{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                     {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  for (auto [group, size] : families) {
    auto manifest = read_manifest(group);
    std::set<std::string> defaults;
    // The first set in the manifest is read as the group's default, so its position in the file
    // matters.
    for (const auto& p : manifest["sets"][0]["permissions"]) defaults.insert(p.get<std::string>());
    size_t granted = 0;
    for (const auto& c : manifest["commands"]) {
      // Permission ids use dashes where commands use underscores: internal_toggle_maximize is
      // looked up as allow-internal-toggle-maximize. The key put into expected keeps the
      // underscores.
      std::string name = c.get<std::string>(), id = "allow-" + name;
      std::replace(id.begin(), id.end(), '_', '-');
      if (defaults.count(id)) {
        expected.insert("plugin:" + std::string(group) + "|" + name);
        ++granted;
      }
    }
    // expected follows the manifest, so a default set that grew there would grow here too and
    // still match the table. The fixed size makes such a change show.
    EXPECT_EQ(granted, size) << group;
  }

  const ResolvedAcl& acl = resolved_acl();
  std::set<std::string> granted;
  for (const auto& [key, grants] : acl.allowed) {
    granted.insert(key);
    // Must stop the test on failure, because grants[0] is read next and an empty list has no such
    // element.
    ASSERT_EQ(grants.size(), 1u) << key;
    const Grant& g = grants[0];
    EXPECT_TRUE(g.local_only) << key;
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(g.webviews.empty()) << key;
    // rfind with position 0 is a prefix test. The http commands carry a scope id, and no other
    // granted command may have one.
    EXPECT_EQ(g.scope_id.has_value(), key.rfind("plugin:http|", 0) == 0) << key;
  }
  EXPECT_EQ(granted, expected);
  EXPECT_EQ(granted.size(), 102u);
  EXPECT_TRUE(acl.denied.empty());

  // Five scopes for the five granted http commands, with ids from 1 to 5. Each holds the same two
  // origins in a fixed order, API first and issuer second.
  ASSERT_EQ(acl.command_scopes.size(), 5u);
  for (const auto& [id, scope] : acl.command_scopes) {
    EXPECT_TRUE(id >= 1 && id <= 5);
    ASSERT_EQ(scope.allow.size(), 2u);
    EXPECT_EQ(scope.allow[0].url, std::string(LUNARO_TEST_API_ORIGIN) + "/*");
    EXPECT_EQ(scope.allow[1].url, std::string(LUNARO_TEST_ISSUER_ORIGIN) + "/*");
    EXPECT_TRUE(scope.deny.empty());
  }
  ASSERT_EQ(acl.global_scopes.size(), 1u);
  std::vector<std::string> opener;
  for (const auto& e : acl.global_scopes.at("opener").allow) opener.push_back(e.url);
  // Compared as a vector, so the order of the opener patterns counts as well as their content.
  EXPECT_EQ(opener, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));

  // The manifests travel with the tables, set_title included though it is not granted.
  const auto& window = acl.manifests.at("core:window").permissions;
  EXPECT_TRUE(std::any_of(window.begin(), window.end(), [](auto& p) { return p.identifier == "allow-set-title"; }));
  EXPECT_EQ(acl.manifests.at("health-connect").permissions.size(), 6u);
}

TEST(PermissionGate, DecidesByKeyWindowAndPageOrigin) {
  struct Case {
    const char* plugin;
    const char* command;
    const char* window;
    const char* url;
    bool allowed;
  };
  // The allowed rows show that path, query and fragment do not matter, even with a malformed
  // escape such as %zz. The refused rows change one thing at a time: a command without a grant,
  // another window, another scheme or host, an empty address, different letter case, an unknown
  // plugin. The host localhost.evil is there because a comparison by prefix would accept it.
  const Case cases[] = {
      {"http", "fetch", "main", "lunaro://localhost/", true},
      {"http", "fetch", "main", "lunaro://localhost/sleep/../x?q=%zz#\\", true},
      {"opener", "open_url", "main", "lunaro://localhost/sleep/3", true},
      {"health-connect", "read_sleep_sessions", "main", "lunaro://localhost/index.html", true},
      {"window", "title", "main", "lunaro://localhost/", true},
      {"window", "internal_toggle_maximize", "main", "lunaro://localhost/", true},
      {"tray", "new", "main", "lunaro://localhost/", true},
      {"window", "set_title", "main", "lunaro://localhost/", false},
      {"window", "close", "main", "lunaro://localhost/", false},
      {"opener", "open_path", "main", "lunaro://localhost/", false},
      {"http", "fetch", "other", "lunaro://localhost/", false},
      {"http", "fetch", "main", "https://evil.example/", false},
      {"http", "fetch", "main", "https://localhost:8443/", false},
      {"http", "fetch", "main", "lunaro://evil/", false},
      {"http", "fetch", "main", "lunaro://localhost.evil/", false},
      {"http", "fetch", "main", "http://localhost:1420/", false},
      {"http", "fetch", "main", "", false},
      {"health-connect", "Availability", "main", "lunaro://localhost/", false},
      {"nothing", "fetch", "main", "lunaro://localhost/", false},
  };
  for (const Case& c : cases) {
    auto result = check(c.plugin, c.command, c.window, c.url);
    std::string key = std::string("plugin:") + c.plugin + "|" + c.command;
    if (c.allowed) {
      EXPECT_TRUE(result) << key << " " << c.url;
    } else {
      // Ends the whole test on an unexpected grant, since error() may only be read from a result
      // that failed.
      ASSERT_FALSE(result) << key << " " << c.url;
      // The text is the same whatever the reason for the refusal, so a caller cannot tell a wrong
      // window from an unknown command.
      EXPECT_EQ(result.error(), "Command " + key + " not allowed by ACL");
    }
  }
}

// The two http entries come from the scope tied to the command's grant, the four opener entries
// from the scope kept for the whole plugin. A command with neither gets an empty scope and is
// still allowed.
TEST(PermissionGate, ScopesComeFromTheGrantAndThePlugin) {
  auto fetch = *check("http", "fetch");
  EXPECT_EQ(fetch.allow.size(), 2u);
  auto open = *check("opener", "open_url");
  EXPECT_EQ(open.allow.size(), 4u);
  auto health = *check("health-connect", "availability");
  EXPECT_TRUE(health.allow.empty() && health.deny.empty());
}

// Routes messages to the core plugins and to an extra one named probe, which has no grant. Its
// handler notes what reaches it in seen, so an empty seen proves that the gate stopped the call
// first.
struct RouterFixture : ::testing::Test {
  RouterFixture() {
    plugins = core_plugins();
    plugins.push_back({"probe", [this](Invoke& inv) {
                         seen.push_back(inv);
                         return false;
                       }, {}, {}, {}, {}});
  }
  std::shared_ptr<RecordingResponder> send(const std::string& command, const std::string& url = kLocal,
                                           const std::string& window = "main") {
    // The responder is returned even if the message does not parse. It then stays unanswered, and
    // the failed expectation names the command.
    auto r = std::make_shared<RecordingResponder>();
    auto message = parse_message(nlohmann::json{{"cmd", command}, {"args", nlohmann::json::object()},
                                                {"options", nlohmann::json::object()}}.dump());
    EXPECT_TRUE(message) << command;
    if (message) router(std::move(*message), Caller{window, window, url}, r);
    return r;
  }
  std::vector<Plugin> plugins;
  std::vector<Invoke> seen;
  AppHandle app;
  // Runs before the constructor body, while plugins is still empty. The core groups can answer
  // only because the router looks at the vector when a message arrives, not at a copy made here.
  // It must stay declared after plugins and app, which it is built from.
  InvokeSink router = make_command_router(plugins, app);
};

// set_title belongs to a known plugin but has no grant. tray|new has a grant but no plugin in this
// router, so it passes the gate and fails at the lookup. probe is the reverse: registered, without
// a grant.
TEST_F(RouterFixture, AnswersEachRefusalWithItsOwnMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:tray|new", "plugin tray not found"},
      {"plugin:probe|anything", "Command plugin:probe|anything not allowed by ACL"},
  };
  for (auto [command, message] : cases) {
    auto r = send(command);
    // A command that was answered without an error shows up as "(answered)" in the mismatch.
    EXPECT_EQ(r->error().value_or("(answered)"), message) << command;
  }
  EXPECT_TRUE(seen.empty());
  // title is granted to the main window on a local page, so here only the page address, and in the
  // next check only the window label, causes the refusal.
  EXPECT_EQ(send("plugin:window|title", "https://evil.example/")->error(),
            "Command plugin:window|title not allowed by ACL");
  EXPECT_EQ(send("plugin:window|title", kLocal, "second")->error(), "Command plugin:window|title not allowed by ACL");
}

TEST_F(RouterFixture, CoreGroupsAnswerTheirReadOnlyQueries) {
  const std::pair<const char*, nlohmann::json> answers[] = {
      {"plugin:app|name", "lunaro"},
      {"plugin:app|version", "0.2.7"},
      {"plugin:app|identifier", LUNARO_TEST_IDENTIFIER},
      {"plugin:window|get_all_windows", nlohmann::json::array({"main"})},
      {"plugin:webview|get_all_webviews", nlohmann::json::parse(R"([{"label":"main","windowLabel":"main"}])")},
  };
  for (const auto& [command, answer] : answers) EXPECT_EQ(send(command)->json(), answer) << command;
  // These commands pass the gate and are turned down by the plugin itself. title fails because no
  // window is open in this fixture, although get_all_windows above still lists main.
  const std::pair<const char*, const char*> errors[] = {
      {"plugin:menu|new", "command new is not supported by this shell"},
      {"plugin:event|listen", "command listen is not supported by this shell"},
      {"plugin:window|title", "the window is not open"},
  };
  for (auto [command, message] : errors) EXPECT_EQ(send(command)->error(), message) << command;
}

}  // namespace
}  // namespace lunaro::shell
