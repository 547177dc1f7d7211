/*
 * Checks how request URLs are answered from a table of brotli-compressed files: which entry is
 * chosen, with what type and headers, and what happens when an entry is corrupt or the entry
 * document is gone. Most tests go through build_response with the shared fixture table and compare
 * the body with the entry decompressed directly. Tests that need a damaged or reduced table copy
 * the fixture's entries into a vector of their own and leave the fixture alone. The smaller steps,
 * percent decoding, type detection and decompression, are also tested by themselves.
 */
#include "assets.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lunaro::assets {
const AssetTable& fixture_asset_table();
}

namespace {

using lunaro::assets::AssetEntry;
using lunaro::assets::AssetTable;
using lunaro::assets::build_response;
using lunaro::assets::fixture_asset_table;

constexpr std::string_view kOrigin = "lunaro://localhost";

// Returns the first header whose name matches exactly, case included. A missing header gives a
// marker and not an empty string, so the two cannot be confused in a failed comparison.
std::string header(const lunaro::assets::Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// Gives the expected body for a key. A missing or corrupt entry records a failure naming the key,
// but the function still returns, so the calling test goes on with whatever was decoded.
std::string file_of(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = table.find(key);
  std::string out;
  EXPECT_TRUE(e && lunaro::assets::brotli_decompress({e->data, e->size}, out)) << key;
  return out;
}

// One request and its expected answer. The key is stated apart from the URL because many URLs are
// answered by a file they do not name.
struct ServeCase {
  std::string url;
  std::string served_key;  // whose bytes answer
  std::string type;
};

class AssetServing : public testing::TestWithParam<ServeCase> {};

TEST_P(AssetServing, AnswersTheRightEntryWithItsType) {
  const ServeCase& c = GetParam();
  const AssetTable& table = fixture_asset_table();
  auto r = build_response(table, c.url, kOrigin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, file_of(table, c.served_key));
  EXPECT_EQ(header(r, "Content-Type"), c.type);
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "lunaro://localhost");
  // The count is what proves that no other header was added, since the two expected ones were
  // checked just above.
  EXPECT_EQ(r.headers.size(), 2u) << "no CSP, caching, length or date header";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssetServing,
    testing::Values(
        ServeCase{"lunaro://localhost/", "/index.html", "text/html"},
        ServeCase{"lunaro://localhost", "/index.html", "text/html"},
        ServeCase{"lunaro://localhost/sleep/12", "/index.html", "text/html"},
        ServeCase{"lunaro://localhost/sleep/12/", "/index.html", "text/html"},
        ServeCase{"lunaro://localhost/assets/index-X.css?v=1#x", "/assets/index-X.css", "text/css"},
        ServeCase{"lunaro://localhost/assets/index-X.css#x?v=1", "/assets/index-X.css", "text/css"},
        ServeCase{"lunaro://localhost/assets/index-X.js", "/assets/index-X.js", "text/javascript"},
        // A stale script reference gets the entry document, typed by its markup.
        ServeCase{"lunaro://localhost/assets/missing.js", "/index.html", "text/html"},
        ServeCase{"lunaro://localhost/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
        ServeCase{"lunaro://localhost/favicon%2Eico", "/favicon.ico", "image/vnd.microsoft.icon"},
        ServeCase{"lunaro://localhost/%2Ffavicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
        ServeCase{"lunaro://localhost/about", "/about.html", "text/html"},
        ServeCase{"lunaro://localhost/sleep", "/sleep/index.html", "text/html"},
        ServeCase{"lunaro://localhost/sleep/", "/sleep/index.html", "text/html"},
        ServeCase{"lunaro://localhost/assets/logo.svg", "/assets/logo.svg", "image/svg+xml"},
        // Invalid percent sequences stay literal or become U+FFFD; either way no file matches.
        ServeCase{"lunaro://localhost/%zz", "/index.html", "text/html"},
        ServeCase{"lunaro://localhost/%", "/index.html", "text/html"},
        ServeCase{"lunaro://localhost/%FF%FE.js", "/index.html", "text/html"},
        ServeCase{"lunaro://localhost/a%2", "/index.html", "text/html"},
        // Other origins have the empty path: the entry document.
        ServeCase{"lunaro://elsewhere/favicon.ico", "/index.html", "text/html"},
        ServeCase{"lunaro://localhostfavicon.ico", "/index.html", "text/html"},
        ServeCase{"https://localhost/favicon.ico", "/index.html", "text/html"},
        ServeCase{"", "/index.html", "text/html"}));

// A corrupt entry is treated as if it were not there: the request falls through to the entry
// document with status 200, and the type is that document's and not the one the `.js` or `.css`
// name suggests.
TEST(AssetLookup, SkipsAnEntryThatDoesNotDecompress) {
  const AssetTable& fixture = fixture_asset_table();
  static const unsigned char kGarbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  std::vector<AssetEntry> entries(fixture.entries.begin(), fixture.entries.end());
  entries.push_back({"/broken.js", kGarbage, sizeof kGarbage});
  // A truncated copy of a real stream is corrupt too.
  const AssetEntry* css = fixture.find("/assets/index-X.css");
  // Shares the fixture's bytes but claims one fewer, so the stream ends before its last byte.
  entries.push_back({"/truncated.css", css->data, css->size - 1});
  // Puts the two appended entries into key order among the others.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.key < b.key; });
  AssetTable table{entries, {}};

  for (std::string_view url : {"lunaro://localhost/broken.js", "lunaro://localhost/truncated.css"}) {
    auto r = build_response(table, url, kOrigin);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.body, file_of(fixture, "/index.html")) << url;
    EXPECT_EQ(header(r, "Content-Type"), "text/html") << url;
  }
}

TEST(AssetLookup, TheDecodedSizeOnlySizesTheBuffer) {
  const AssetTable& fixture = fixture_asset_table();
  const AssetEntry* script = fixture.find("/assets/index-X.js");
  ASSERT_TRUE(script);
  const std::string expected = file_of(fixture, "/assets/index-X.js");
  // The generated table knows each size; a stale or wrong one must still give the file's bytes.
  EXPECT_EQ(script->decoded_size, expected.size());
  // Hints that are zero, too small by one, exact, too large by one and far too large must all give
  // the same bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, expected.size() - 1, expected.size(),
                           expected.size() + 1, 4 * expected.size()}) {
    // Starts with old text so that output appended to it, and not replacing it, would show.
    std::string out = "stale";
    EXPECT_TRUE(lunaro::assets::brotli_decompress({script->data, script->size}, out, size)) << size;
    EXPECT_EQ(out, expected) << size;
  }
  std::string out;
  // A correct size hint does not rescue a truncated stream, and no partly decoded text may be left
  // in the output.
  EXPECT_FALSE(lunaro::assets::brotli_decompress({script->data, script->size - 1}, out, expected.size()));
  EXPECT_TRUE(out.empty());
}

// With no entry document to fall back on, a path without a file gets a 500 that names it. The path
// is shown as lookup sees it: decoded, without outer slashes, and `index.html` for the root. In
// the last case `%C3%A9` becomes é and the lone `%FF` becomes U+FFFD, bytes EF BF BD.
TEST(AssetLookup, WithoutEntryDocumentAnswers500WithThePath) {
  const AssetTable& fixture = fixture_asset_table();
  std::vector<AssetEntry> entries;
  for (const AssetEntry& e : fixture.entries) {
    // Only the root document goes; `/sleep/index.html` stays, yet it does not answer for
    // `/sleep/12/`.
    if (e.key != "/index.html") entries.push_back(e);
  }
  AssetTable table{entries, {}};

  struct {
    std::string url, body;
  } cases[] = {
      {"lunaro://localhost/", "asset not found: index.html"},
      {"lunaro://localhost/sleep/12/", "asset not found: sleep/12"},
      {"lunaro://localhost/caf%C3%A9%FF", "asset not found: caf\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = build_response(table, c.url, kOrigin);
    EXPECT_EQ(r.status, 500) << c.url;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "lunaro://localhost");
  }
  // Files that exist are still served.
  EXPECT_EQ(build_response(table, "lunaro://localhost/favicon.ico", kOrigin).status, 200);
}

// The result carries both forms of the name: the table key with its leading slash, and the request
// path with both outer slashes removed.
TEST(AssetLookup, ReportsTheKeyThatMatched) {
  auto found = lunaro::assets::lookup(fixture_asset_table(), "/sleep/");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->matched_key, "/sleep/index.html");
  EXPECT_EQ(found->path, "sleep");
}

// The number of replacements depends on where a sequence goes wrong. E6 9C is a valid beginning
// cut short and gives one, but A0 may not follow ED, so each of the three bytes of the surrogate
// gives its own.
TEST(PercentDecode, DecodesUtf8AndReplacesInvalidSequences) {
  struct {
    std::string in, out;
  } cases[] = {
      {"favicon%2Eico", "favicon.ico"},
      {"%E6%9C%88", "\xE6\x9C\x88"},        // 月
      {"%zz%4", "%zz%4"},                    // not escapes: kept
      {"%FF", "\xEF\xBF\xBD"},               // not UTF-8
      {"%E6%9C", "\xEF\xBF\xBD"},            // truncated sequence: one replacement
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '/'
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"a%00b", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(lunaro::assets::percent_decode_lossy(c.in), c.out) << c.in;
}

// Shows the order of the checks: the `.svg` extension first, then the signature in the bytes, then
// the other extensions, and `text/html` when nothing matches. So PNG bytes named `a.txt` are
// `image/png`, and `a.JSON` falls through because extensions are compared with case. The video
// literal is split after `\x18` because the following `f` would otherwise be read as another hex
// digit, and its length of 12 is given because it starts with NUL bytes.
TEST(ContentType, SignatureBeforeExtensionExceptForSvg) {
  using lunaro::assets::content_type;
  struct {
    std::string path, bytes, type;
  } cases[] = {
      {"index.html", "\n  <!DOCTYPE html><html>", "text/html"},
      {"sleep/12", "<!doctype html>", "text/html"},
      {"a.js", "<html>", "text/html"},            // markup wins over the extension
      {"a.js", "<brand>", "text/javascript"},     // not a tag the sniffer knows
      {"a.css", "body{}", "text/css"},
      {"a.png", "\x89PNG\r\n\x1A\nrest", "image/png"},
      {"a.txt", "\x89PNG\r\n\x1A\nrest", "image/png"},
      {"logo.svg", "<html>", "image/svg+xml"},
      {"font", "wOF2....", "font/woff2"},
      {"clip", std::string("\0\0\0\x18" "ftypmp42", 12), "video/mp4"},
      {"data.json", "{}", "application/json"},
      {"a.JSON", "{}", "text/html"},
      {"noext", "plain words", "text/html"},
      {"a.unknown", "plain words", "text/html"},
      {"a.mjs", "export {}", "text/javascript"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.bytes), c.type) << c.path << " " << c.bytes;
}

TEST(AssetTableFixture, HasOneHashPerScript) {
  const AssetTable& table = fixture_asset_table();
  // Stops the test here if the count is wrong, so the index below stays in range.
  ASSERT_EQ(table.script_hashes.size(), 1u);
  // The opening single quote belongs to the value: a content security policy writes hash sources
  // in quotes.
  EXPECT_TRUE(table.script_hashes[0].starts_with("'sha256-"));
}

}  // namespace
