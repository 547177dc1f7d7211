/*
 * Checks how Args reads the arguments of a command: which values each typed reading accepts, and
 * the exact error text for each refusal. One JSON object holds a value for every kind of mistake,
 * and a table pairs a reading with the text expected from it. The table sees only errors or
 * "(ok)", so the values that accepted readings return are compared separately after the loop.
 */
#include "shell/args.h"

#include <functional>

#include <gtest/gtest.h>

namespace lunaro::shell {
namespace {

using json = nlohmann::json;

// Every reading, with the one text each mistake gets, whichever command makes it.
TEST(ArgsReader, RefusesEachMistakeWithItsOneWording) {
  // Each key serves one mistake or edge. `big` is 2^32, one more than 32 bits can hold; `wide` has
  // a good first byte, so its refusal shows that later elements are checked too, and `list` does
  // the same for strings.
  const json args = {{"n", 5}, {"s", "x"}, {"neg", -1}, {"big", 4294967296}, {"list", {"a", 2}},
                     {"obj", {{"inner", true}}}, {"nul", nullptr}, {"bytes", {0, 104, 255}}, {"wide", {1, 256}},
                     {"below", {-1}}, {"half", {1.5}}, {"chars", {"a"}}, {"empty", json::array()}};
  const Args in("fetch", args);
  const std::string p = "invalid args ";
  // The reading is stored as a closure and runs only in the loop below, so a mismatch is reported
  // under its own `what`.
  struct Case {
    const char* what;
    std::function<std::string()> read;  // the error text, or "(ok)"
    std::string expected;
  };
  // Generic because the readings return results of different value types; error() is asked for
  // only when the result holds no value.
  auto err = [](const auto& r) { return r ? std::string("(ok)") : r.error(); };
  const Case cases[] = {
      {"missing text", [&] { return err(in.text("url")); },
       p + "`url` for command `fetch`: command fetch missing required key url"},
      {"number for text", [&] { return err(in.text("n")); },
       p + "`n` for command `fetch`: invalid type: number, expected a string"},
      {"null for text", [&] { return err(in.text("nul")); },
       p + "`nul` for command `fetch`: invalid type: null, expected a string"},
      {"number for optional text", [&] { return err(in.optional_text("n")); },
       p + "`n` for command `fetch`: invalid type: number, expected a string"},
      {"text for id", [&] { return err(in.id("s")); },
       p + "`s` for command `fetch`: invalid type: string, expected a resource id"},
      {"negative id", [&] { return err(in.id("neg")); },
       p + "`neg` for command `fetch`: invalid type: number, expected a resource id"},
      {"id past 32 bits", [&] { return err(in.id("big")); },
       p + "`big` for command `fetch`: invalid type: number, expected a resource id"},
      {"missing id", [&] { return err(in.id("rid")); },
       p + "`rid` for command `fetch`: command fetch missing required key rid"},
      {"mixed list", [&] { return err(in.texts("list")); },
       p + "`list` for command `fetch`: invalid type: number, expected a list of strings"},
      {"text for object", [&] { return err(in.field("s")); },
       p + "`s` for command `fetch`: invalid type: string, expected an object"},
      {"nested missing", [&] { return err(in.field("obj")->text("url")); },
       p + "`obj.url` for command `fetch`: command fetch missing required key obj.url"},
      {"nested wrong type", [&] { return err(in.field("obj")->text("inner")); },
       p + "`obj.inner` for command `fetch`: invalid type: boolean, expected a string"},
      {"own rule", [&] { return in.field("obj")->refuse("inner", "not an HTTP method").text; },
       p + "`obj.inner` for command `fetch`: not an HTTP method"},
      {"text for bytes", [&] { return err(in.optional_bytes("s")); },
       p + "`s` for command `fetch`: invalid type: string, expected a list of byte values"},
      {"byte past 255", [&] { return err(in.optional_bytes("wide")); },
       p + "`wide` for command `fetch`: invalid value: 256, expected a byte value"},
      {"negative byte", [&] { return err(in.optional_bytes("below")); },
       p + "`below` for command `fetch`: invalid value: -1, expected a byte value"},
      {"fraction for a byte", [&] { return err(in.optional_bytes("half")); },
       p + "`half` for command `fetch`: invalid type: number, expected a byte value"},
      {"text for a byte", [&] { return err(in.optional_bytes("chars")); },
       p + "`chars` for command `fetch`: invalid type: string, expected a byte value"},
      {"present text", [&] { return err(in.text("s")); }, "(ok)"},
      {"absent optional", [&] { return err(in.optional_text("none")); }, "(ok)"},
  };
  // Nested readers put their parent's key in front, so `url` read inside `obj` is reported as
  // `obj.url`, both in the argument name and in the missing key.
  for (const Case& c : cases) EXPECT_EQ(c.read(), c.expected) << c.what;
  EXPECT_EQ(*in.id("n"), 5u);
  // Two layers here: the star unwraps a successful result, and the optional inside it is empty. A
  // null therefore counts as absent for optional readings, while the required text() above refuses
  // it.
  EXPECT_EQ(*in.optional_text("nul"), std::nullopt);
  EXPECT_EQ(*in.optional_bytes("bytes"), std::vector<unsigned char>({0, 104, 255}));
  // An empty list is present with no bytes, which differs from the null on the next line.
  EXPECT_EQ(*in.optional_bytes("empty"), std::vector<unsigned char>());
  EXPECT_EQ(*in.optional_bytes("nul"), std::nullopt);
  // Bytes may also arrive as a JSON binary value instead of a list of numbers, and both forms must
  // read alike.
  const json binary = {{"b", json::binary({1, 2, 3})}};
  EXPECT_EQ(*Args("fetch", binary).optional_bytes("b"), std::vector<unsigned char>({1, 2, 3}));
}

}  // namespace
}  // namespace lunaro::shell
