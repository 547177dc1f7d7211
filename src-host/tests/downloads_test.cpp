// Which downloads the host takes, where they go and the names they get.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <glib/gstdio.h>
#include <unistd.h>

#include "shell/downloads.h"
#include "shell/handles.h"

namespace lunaro::shell {
namespace {

// Counts repetitions and not bytes: 70 copies of a three-byte character make 210 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

TEST(Downloads, OnlyBlobUrlsOfThePageItself) {
  const std::string page = "lunaro://localhost";
  EXPECT_TRUE(download_allowed("blob:lunaro://localhost/5f0c-41", page));
  for (const char* uri : {"blob:lunaro://localhost.evil/5f0c", "blob:https://example.com/5f0c", "blob:null/5f0c",
                          "lunaro://localhost/x.csv", "https://localhost:8443/api/sleep/export",
                          "blob:lunaro://localhost", "blob:lunaro://localhost/", "file:///etc/passwd",
                          "data:text/csv,a"})
    EXPECT_FALSE(download_allowed(uri, page)) << uri;
  // With an empty origin, `blob:/5f0c` would fit that shape, so an empty origin must allow
  // nothing.
  EXPECT_FALSE(download_allowed("blob:/5f0c", ""));
}

// Only the part after the last slash or backslash counts, and leading dots are dropped:
// `../../.bashrc` becomes `.bashrc`, then `bashrc`. If nothing is left, the name is `download`. In
// the length case 66 characters fill 198 bytes and one more would reach 201. Trailing dots and
// spaces must also be trimmed after the cut, since 198 letters plus ` .b` lose the `b` and would
// end in ` .`.
TEST(Downloads, SafeNamesStayInTheFolder) {
  struct Case {
    std::string suggested, name;
  } cases[] = {
      {"lunaro-sleep-2026-12-16.csv", "lunaro-sleep-2026-12-16.csv"},
      {"../../.bashrc", "bashrc"},
      {"a\\b/..\\睡眠.json", "睡眠.json"},
      {"..", "download"},
      {"", "download"},
      {"x\n\ty.csv", "xy.csv"},
      {"name. ", "name"},
      // Cut below 200 bytes without splitting a character: 67 three-byte characters.
      {repeat("睡", 70), repeat("睡", 66)},
      // What would hide or reorder the name on screen: bidirectional and C1 controls.
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"\u202Dx\u202Ay\u202B\u202C\u200E\u200F\u061C\u2066\u2067\u2068\u2069.csv", "xy.csv"},
      {"a\u0080b\u0085c\u009F.txt", "abc.txt"},
      {"a\u00A0b\u00E9.txt", "a\u00A0b\u00E9.txt"},  // the first characters past C1 stay
      {std::string("a\0b\xff\xfe.txt", 9), "ab\uFFFD\uFFFD.txt"},
      // A trailing " ." uncovered by the cut goes too.
      {repeat("a", 198) + " .b", repeat("a", 198)},
      {repeat("a", 198) + ". tail", repeat("a", 198)},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.suggested), c.name) << c.suggested;
}

// Numbering starts at 2 and goes up until the predicate reports a free name, so with `(2)` taken
// as well the answer is `(3)`. Only the last dot starts an extension, and a leading dot does not,
// which is why `.hidden` gets its number at the end.
TEST(Downloads, NeverOverwritesAddsANumberBeforeTheExtension) {
  const std::set<std::string> taken = {"lunaro-sleep.csv", "lunaro-sleep (2).csv", "README", ".hidden", "a.b.json"};
  struct Case {
    const char* name;
    const char* free;
  } cases[] = {
      {"new.csv", "new.csv"},
      {"lunaro-sleep.csv", "lunaro-sleep (3).csv"},
      {"README", "README (2)"},
      {".hidden", ".hidden (2)"},
      {"a.b.json", "a.b (2).json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(free_file_name(c.name, [&](const std::string& n) { return taken.count(n) > 0; }), c.free) << c.name;
}

TEST(Downloads, DestinationInARealFolder) {
  GTextPtr tmp(g_dir_make_tmp("lunaro-dl-XXXXXX", nullptr));
  ASSERT_TRUE(tmp);
  // Not created yet, because destination_in has to make it.
  const std::string dir = std::string(tmp.get()) + "/Downloads";
  auto first = destination_in(dir, "lunaro-sleep-2026-12-16.csv");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "lunaro-sleep-2026-12-16.csv");
  EXPECT_TRUE(g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) << "the folder is made";
  // The returned name is not yet a file; creating it here makes the next call find it taken.
  g_file_set_contents((dir + "/" + *first).c_str(), "x", 1, nullptr);
  // An existence test that follows links would report this name as free, since the target does not
  // exist.
  ASSERT_EQ(symlink("/nonexistent/target", (dir + "/lunaro-sleep-2026-12-16 (2).csv").c_str()), 0);
  EXPECT_EQ(*destination_in(dir, "lunaro-sleep-2026-12-16.csv"), "lunaro-sleep-2026-12-16 (3).csv")
      << "an existing file and a dangling link are both taken";

  // A regular file stands where a parent folder is needed, so creating the folder must fail.
  const std::string blocked = std::string(tmp.get()) + "/file";
  g_file_set_contents(blocked.c_str(), "x", 1, nullptr);
  auto refused = destination_in(blocked + "/Downloads", "a.csv");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot create " + blocked + "/Downloads");

  // The files and the link go first, because a directory can be removed only when it is empty.
  for (const char* f : {"/Downloads/lunaro-sleep-2026-12-16.csv", "/Downloads/lunaro-sleep-2026-12-16 (2).csv", "/file"})
    g_remove((std::string(tmp.get()) + f).c_str());
  g_rmdir(dir.c_str());
  g_rmdir(tmp.get());
}

// Changes the environment of the whole test process and leaves the variable unset at the end.
TEST(Downloads, FolderFromTheEnvironmentElseTheDesktopsElseHome) {
  g_setenv("XDG_DOWNLOAD_DIR", "/tmp/lunaro-dl", TRUE);
  EXPECT_EQ(download_dir(), "/tmp/lunaro-dl");
  g_setenv("XDG_DOWNLOAD_DIR", "relative/dir", TRUE);  // not a folder anyone meant
  EXPECT_TRUE(g_path_is_absolute(download_dir().c_str()));
  g_unsetenv("XDG_DOWNLOAD_DIR");
  // Even without the variable, downloads must not land directly in the home directory.
  EXPECT_NE(download_dir(), g_get_home_dir());
}

}  // namespace
}  // namespace lunaro::shell
