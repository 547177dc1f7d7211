#include "shell/message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using lunaro::shell::parse_message;
using lunaro::shell::PostedValue;
using lunaro::shell::read_posted;

// Posted items by reference, so one item can stand at many places (as a page may post it),
// and a count of what was copied out; a null item is not a text.
class FakePosted final : public PostedValue {
 public:
  FakePosted(std::string text, std::vector<const std::string*> beside) : text_(std::move(text)), beside_(std::move(beside)) {}
  std::size_t count() const override { return 1 + beside_.size(); }
  bool is_text(std::size_t i) const override { return i == 0 || beside_[i - 1]; }
  std::optional<std::string> text(std::size_t i, std::size_t limit) const override {
    const std::string& s = i == 0 ? text_ : *beside_[i - 1];
    if (s.size() > limit) return std::nullopt;
    copied += s.size();
    return s;
  }
  mutable std::size_t copied = 0;

 private:
  std::string text_;
  std::vector<const std::string*> beside_;
};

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

  // A byte list crosses as one character per byte: U+0000 to U+00FF.
  auto bytes = parse_message(R"({"cmd":"plugin:a|b","args":{"d":{"$bytes":1},"t":{"$text":0}},"options":{}})",
                             {"text", std::string("\0h\xC3\xBF\xC2\x80", 6)});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->args["d"], nlohmann::json::binary({0, 104, 255, 128}));
  EXPECT_EQ(bytes->args["t"], "text");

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
      {R"({"x":{"$text":0}})", {"a", "b"}, "invalid invoke message: an item posted beside it is not named"},
      {R"({"x":1})", {std::string(lunaro::shell::kMaxMessageBytes, 'x')}, "invalid invoke message: larger than 64 MiB"},
      {R"({"x":{"$bytes":0}})", {"\xC4\x80"}, "invalid invoke message: '$bytes' names no byte list posted beside it"},
      {R"({"x":{"$bytes":0}})", {"夜"}, "invalid invoke message: '$bytes' names no byte list posted beside it"},
      {R"({"x":{"$bytes":0}})", {"\xC3"}, "invalid invoke message: '$bytes' names no byte list posted beside it"},
      {R"({"x":{"$bytes":1}})", {"a"}, "invalid invoke message: '$bytes' names no byte list posted beside it"},
      {R"({"x":{"$bytes":0},"y":{"$text":0}})", {"a"}, "invalid invoke message: '$text' names no string posted beside it"},
  };
  for (auto& c : cases) {
    auto bad = parse_message(invoke + c.args + "}", c.beside);
    ASSERT_FALSE(bad) << c.args;
    EXPECT_EQ(bad.error(), c.error) << c.args;
  }
}

// The sender key is checked before anything beside the text is copied or any JSON parsed,
// and the size is counted while copying, so a stranger cannot make the host work for it.
TEST(PostedInvoke, ChecksTheKeyFirstAndTheSizeWhileCopying) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string body = R"("cmd":"plugin:a|b","args":{"s":{"$text":0},"b":{"$bytes":1}},"options":{}})";
  const std::string ours = R"({"key":")" + key + R"(",)" + body;
  const std::string long_text(lunaro::shell::kBesideMinLength, 's');
  const std::string long_bytes(lunaro::shell::kBesideMinLength, '\x07');
  const std::string third(30u << 20, 'x');

  auto r = read_posted(FakePosted(ours, {&long_text, &long_bytes}), key);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->args["s"], long_text);
  EXPECT_EQ(r->args["b"].get_binary(), std::vector<std::uint8_t>(lunaro::shell::kBesideMinLength, 7));
  EXPECT_EQ(r->key, key);

  const std::vector<const std::string*> many(8000, &long_text);
  struct Case {
    const char* what;
    FakePosted posted;
    std::string key;
    std::string error;
    std::size_t copied_at_most;
  } cases[] = {
      {"another key, 8000 items", FakePosted(R"({"key":"x",)" + body, many), key, "invoke refused: it did not come from the page's bridge", 1000},
      {"no key", FakePosted("{" + body, {&long_text, &long_bytes}), key, "invoke refused: it did not come from the page's bridge", 1000},
      {"the key not at the head", FakePosted(R"({"cmd":"plugin:a|b","args":{},"options":{},"key":")" + key + R"("})", {}), key,
       "invoke refused: it did not come from the page's bridge", 1000},
      {"a document that is not ours", FakePosted(R"({"key":"",)" + body, {}), "", "invoke refused: it did not come from the page's bridge", 1000},
      {"more items than the size allows", FakePosted(ours, many), key, "invalid invoke message: larger than 64 MiB", 1000},
      {"too large, found while copying", FakePosted(ours, {&third, &third, &third}), key,
       "invalid invoke message: larger than 64 MiB", 61u << 20},
      {"an item that is not a text", FakePosted(ours, {&long_text, nullptr}), key,
       "invalid invoke message: expected a JSON text", 1u << 20},
  };
  for (auto& c : cases) {
    auto refused = read_posted(c.posted, c.key);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
    EXPECT_LE(c.posted.copied, c.copied_at_most) << c.what;
  }
}

TEST(InvokeMessage, CutsLongCommandNamesAtACharacterBoundary) {
  std::string name = "plugin:x|" + std::string(117, 'a') + "\xE6\x9C\x88\xE6\x9C\x88";  // crosses byte 128
  auto r = parse_message(R"({"cmd":")" + name + R"(","args":{},"options":{}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid command name: plugin:x|" + std::string(117, 'a') + "...");
}

}  // namespace
