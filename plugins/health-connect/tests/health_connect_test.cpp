/*
 * Drives the plugin through the command router and compares whole answers and error texts. The
 * fixture sets the plugin up once per test, and invoke() sends one command and waits for its
 * responder. One test also calls the handler directly to see what it declines, and the last checks
 * the JSON models without any router.
 */
#include <gtest/gtest.h>

#include "commands.h"
#include "lib.h"
#include "models.h"
#include "shell/router.h"
#include "tests/recording_responder.h"

namespace lunaro::health_connect {
namespace {

using shell::testing::RecordingResponder;

// The plugin registered as the host registers it, behind the real router and gate.
struct HealthThroughRouter : ::testing::Test {
  // Set-up runs here because the commands fail until the state is in the app.
  HealthThroughRouter() {
    plugins.push_back(init());
    EXPECT_TRUE(plugins[0].setup(app).ok());
  }
  // Sends one command as the main window; "availability" travels as
  // "plugin:health-connect|availability" beside its plugin and bare names.
  std::shared_ptr<RecordingResponder> invoke(const std::string& command, nlohmann::json args) {
    auto r = std::make_shared<RecordingResponder>();
    router({"plugin:health-connect|" + command, "health-connect", command, std::move(args), nlohmann::json::object(), ""},
           shell::Caller{"main", "main", "lunaro://localhost/"}, r);
    // The handler answers from a worker thread, so the responder may be read only after this wait.
    EXPECT_TRUE(r->wait()) << command;
    return r;
  }
  shell::AppHandle app;
  std::vector<shell::Plugin> plugins;
  // Initialised before the constructor body runs, so plugins is still empty here and the router
  // has to see the one pushed later. It must stay declared after app and plugins, which it is
  // built from.
  shell::InvokeSink router = shell::make_command_router(plugins, app);
};

TEST_F(HealthThroughRouter, AnswersTheDesktopValues) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* answer;
  };
  // Extra keys are ignored, and the bounds only have to be strings: reversed, empty or unparsable
  // ones still give an empty list.
  const Case cases[] = {
      {"availability", nlohmann::json::object(), R"({"status":"not_android"})"},
      {"availability", {{"extra", 1}, {"start", "x"}}, R"({"status":"not_android"})"},
      {"request_health_permissions", nlohmann::json::object(), R"({"granted":false})"},
      {"read_sleep_sessions", {{"start", "2025-03-01T00:00:00.000Z"}, {"end", "2025-03-31T00:00:00.000Z"}}, R"({"sessions":[]})"},
      {"read_sleep_sessions", {{"start", "2025-03-31T00:00:00Z"}, {"end", "2025-03-01T00:00:00Z"}}, R"({"sessions":[]})"},
      {"read_sleep_sessions", {{"start", ""}, {"end", "not a date"}, {"more", nullptr}}, R"({"sessions":[]})"},
  };
  for (const Case& c : cases) {
    auto r = invoke(c.command, c.args);
    // Stops the test on a rejection, since the next line dereferences the answer.
    ASSERT_TRUE(r->json()) << c.command << " " << r->error().value_or("");
    EXPECT_EQ(r->json()->dump(), c.answer) << c.command;
  }
}

TEST_F(HealthThroughRouter, RejectsBadArgumentsNamingCommandAndKey) {
  // A missing key and a wrong type have different messages, and an explicit null counts as a wrong
  // type.
  const std::pair<nlohmann::json, const char*> cases[] = {
      {{{"start", "2025-03-01T00:00:00Z"}},
       "invalid args `end` for command `read_sleep_sessions`: command read_sleep_sessions missing required key end"},
      {nlohmann::json::object(),
       "invalid args `start` for command `read_sleep_sessions`: command read_sleep_sessions missing required key start"},
      {{{"start", 5}, {"end", "2025-03-01T00:00:00Z"}},
       "invalid args `start` for command `read_sleep_sessions`: invalid type: number, expected a string"},
      {{{"start", "2025-03-01T00:00:00Z"}, {"end", nullptr}},
       "invalid args `end` for command `read_sleep_sessions`: invalid type: null, expected a string"},
  };
  for (const auto& [args, message] : cases) {
    auto r = invoke("read_sleep_sessions", args);
    // A call that resolves has no error, so the placeholder text makes the comparison fail
    // readably.
    EXPECT_EQ(r->error().value_or("(resolved)"), message) << args.dump();
  }
}

TEST_F(HealthThroughRouter, UnknownCommandsAreNotTaken) {
  // The gate refuses names it has no grant for before the plugin sees them...
  auto r = invoke("Availability", nlohmann::json::object());
  EXPECT_EQ(r->error(), "Command plugin:health-connect|Availability not allowed by ACL");
  // ...and the handler itself declines any name but its three, answering nothing.
  for (const char* name : {"Availability", "availability ", "read_sleep", ""}) {
    // A fresh responder for each name, so an answer to one cannot be mistaken for an answer to
    // another.
    auto responder = std::make_shared<RecordingResponder>();
    shell::Invoke invoke{"health-connect", name, nlohmann::json::object(), nlohmann::json::object(), {}, "", "main", responder, &app};
    EXPECT_FALSE(plugins[0].handler(invoke)) << name;
    // No wait is needed: a declined name returns before any task is started.
    EXPECT_FALSE(responder->answered());
  }
}

TEST(HealthModels, WriteEveryFieldInOrderAndNeverNull) {
  SleepSession session{"hc-1", "com.example.watch", "", "2025-03-01T23:00:00Z", "2025-03-02T07:00:00Z", {}};
  EXPECT_EQ(ordered_json(session).dump(),
            R"({"external_id":"hc-1","origin_package":"com.example.watch","device_model":"",)"
            R"("start_at":"2025-03-01T23:00:00Z","end_at":"2025-03-02T07:00:00Z","stages":[]})");
  // The earlier check covered the empty array; this stage goes through all three nested
  // conversions.
  session.stages.push_back({"deep", "2025-03-02T01:00:00Z", "2025-03-02T01:30:00Z"});
  EXPECT_EQ(ordered_json(SleepSessions{{session}})["sessions"][0]["stages"][0].dump(),
            R"({"stage":"deep","start_at":"2025-03-02T01:00:00Z","end_at":"2025-03-02T01:30:00Z"})");
}

}  // namespace
}  // namespace lunaro::health_connect
