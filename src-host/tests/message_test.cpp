#include "shell/message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using lunaro::shell::parse_message;

TEST(InvokeMessage, ParsesAWellFormedInvoke) {
  auto r = parse_message(R"({"cmd":"plugin:http|fetch","args":{"clientConfig":{"url":"https://x"}},"options":{}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->cmd, "plugin:http|fetch");
  EXPECT_EQ(r->plugin, "http");
  EXPECT_EQ(r->command, "fetch");
  EXPECT_EQ(r->args["clientConfig"]["url"], "https://x");
  EXPECT_TRUE(r->options.is_object());

  auto hyphen = parse_message(
      R"({"cmd":"plugin:health-connect|read_sleep_sessions","args":{},"options":{"x":1},"key":"k1"})");
  ASSERT_TRUE(hyphen) << hyphen.error();
  EXPECT_EQ(hyphen->plugin, "health-connect");
  EXPECT_EQ(hyphen->command, "read_sleep_sessions");
  EXPECT_EQ(hyphen->key, "k1");
}

TEST(InvokeMessage, RefusesMalformedInputWithAClearError) {
  struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "invalid invoke message: not valid JSON"},
      {"{", "invalid invoke message: not valid JSON"},
      {"{\"cmd\":\"plugin:a|b\",\"args\":{},\"options\":{}} trailing", "invalid invoke message: not valid JSON"},
      {"{\"cmd\":\"plugin:a|b\",\"args\":{\"s\":\"\xFF\"},\"options\":{}}", "invalid invoke message: not valid JSON"},
      {"[]", "invalid invoke message: expected a JSON object"},
      {"\"plugin:a|b\"", "invalid invoke message: expected a JSON object"},
      {"null", "invalid invoke message: expected a JSON object"},
      {R"({"args":{},"options":{}})", "invalid invoke message: 'cmd' must be a string"},
      {R"({"cmd":7,"args":{},"options":{}})", "invalid invoke message: 'cmd' must be a string"},
      {R"({"cmd":"plugin:a|b","options":{}})", "invalid invoke message: 'args' must be an object"},
      {R"({"cmd":"plugin:a|b","args":null,"options":{}})", "invalid invoke message: 'args' must be an object"},
      {R"({"cmd":"plugin:a|b","args":[1],"options":{}})", "invalid invoke message: 'args' must be an object"},
      {R"({"cmd":"plugin:a|b","args":{}})", "invalid invoke message: 'options' must be an object"},
      {R"({"cmd":"plugin:a|b","args":{},"options":"x"})", "invalid invoke message: 'options' must be an object"},
      {R"({"cmd":"plugin:a|b","args":{},"options":{},"extra":1})",
       "invalid invoke message: unexpected field 'extra'"},
      {R"({"cmd":"plugin:a|b","args":{},"options":{},"key":5})", "invalid invoke message: 'key' must be a string"},
      {R"({"cmd":"fetch","args":{},"options":{}})", "invalid command name: fetch"},
      {R"({"cmd":"plugin:http","args":{},"options":{}})", "invalid command name: plugin:http"},
      {R"({"cmd":"plugin:|fetch","args":{},"options":{}})", "invalid command name: plugin:|fetch"},
      {R"({"cmd":"plugin:http|","args":{},"options":{}})", "invalid command name: plugin:http|"},
      {R"({"cmd":"plugin:HTTP|fetch","args":{},"options":{}})", "invalid command name: plugin:HTTP|fetch"},
      {R"({"cmd":"plugin:http|fetch|x","args":{},"options":{}})", "invalid command name: plugin:http|fetch|x"},
      {R"({"cmd":"plugin:http|fe tch","args":{},"options":{}})", "invalid command name: plugin:http|fe tch"},
  };
  for (const auto& c : cases) {
    auto r = parse_message(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(InvokeMessage, RefusesOversizedAndDeeplyNestedPayloads) {
  std::string big = R"({"cmd":"plugin:a|b","args":{"s":")" + std::string(lunaro::shell::kMaxMessageBytes, 'x') +
                    R"("},"options":{}})";
  EXPECT_EQ(parse_message(big).error(), "invalid invoke message: larger than 64 MiB");

  std::string deep = R"({"cmd":"plugin:a|b","args":{"d":)" + std::string(100000, '[') + std::string(100000, ']') +
                     R"(},"options":{}})";
  EXPECT_EQ(parse_message(deep).error(), "invalid invoke message: nested deeper than 128 levels");
}

TEST(InvokeMessage, PutsStringsPostedBesideTheTextWhereItNamesThem) {
  auto r = parse_message(
      R"({"cmd":"plugin:a|b","args":{"x":{"$text":1},"list":[{"$text":0},"$text"],"o":{"$text":0,"y":1}},"options":{"h":{"$text":2}}})",
      {"zero", "one", "two"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->args["x"], "one");
  EXPECT_EQ(r->args["list"], nlohmann::json({"zero", "$text"}));
  EXPECT_EQ(r->args["o"], nlohmann::json({{"$text", 0}, {"y", 1}}));  // not a marker: it has another key
  EXPECT_EQ(r->options["h"], "two");

  const std::string invoke = R"({"cmd":"plugin:a|b","options":{},"args":)";
  struct {
    std::string args;
    std::vector<std::string> beside;
    std::string error;
  } cases[] = {
      {R"({"x":{"$text":0}})", {}, "invalid invoke message: '$text' names no string posted beside it"},
      {R"({"x":{"$text":1}})", {"a"}, "invalid invoke message: '$text' names no string posted beside it"},
      {R"({"x":{"$text":-1}})", {"a"}, "invalid invoke message: '$text' names no string posted beside it"},
      {R"({"x":{"$text":"0"}})", {"a"}, "invalid invoke message: '$text' names no string posted beside it"},
      {R"({"x":{"$text":0},"y":{"$text":0}})", {"a"}, "invalid invoke message: '$text' names no string posted beside it"},
      {R"({"x":{"$text":0}})", {"a", "b"}, "invalid invoke message: a string posted beside it is not named"},
      {R"({"x":1})", {std::string(lunaro::shell::kMaxMessageBytes, 'x')}, "invalid invoke message: larger than 64 MiB"},
  };
  for (auto& c : cases) {
    auto bad = parse_message(invoke + c.args + "}", c.beside);
    ASSERT_FALSE(bad) << c.args;
    EXPECT_EQ(bad.error(), c.error) << c.args;
  }
}

TEST(InvokeMessage, CutsLongCommandNamesAtACharacterBoundary) {
  std::string name = "plugin:x|" + std::string(117, 'a') + "\xE6\x9C\x88\xE6\x9C\x88";  // crosses byte 128
  auto r = parse_message(R"({"cmd":")" + name + R"(","args":{},"options":{}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid command name: plugin:x|" + std::string(117, 'a') + "...");
}

}  // namespace
