// The command line: `user add` reading the password from standard input, and
// the listen addresses and the origins they imply.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "identity/users.h"
#include "night/relink.h"
#include "server/cli.h"
#include "server/service.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/api_server.h"

namespace lunaro::testing {
namespace {

// Runs the command line inside the test process, with string streams for its input and output, and
// compares the exit status with what was printed or stored. In these tests 0 means done, 1 a user
// that was refused and 2 bad usage. The user tests then look into the data directory itself,
// through the password check or the owner of the files. The listen address tests call the parser
// and the origin function directly.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// The input is the complete standard input of one command. With the default empty text, a command
// that reads finds the end at once.
CliRun run(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int status = server::run_cli(args, {in, out, err, false});
  return {status, out.str(), err.str()};
}

TEST(UserAdd, ReadsThePasswordTwiceFromStandardInput) {
  TempDir dir;
  std::string data = (dir.path / "data").string();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* input;
    int status;
  };
  // The rows share one data directory and run in order. "added" succeeds only if the refused rows
  // before it left no alice behind, and "taken" is refused because "added" made her. The added
  // password comes once with CR LF and once with LF, so the line ending must be cut off before the
  // two are compared.
  const Row rows[] = {
      {"mismatch refused", {"user", "add", "alice", "--data", data}, "one\ntwo\n", 1},
      {"one line only", {"user", "add", "alice", "--data", data}, "one\n", 1},
      {"empty password", {"user", "add", "alice", "--data", data}, "\n\n", 1},
      {"bad name", {"user", "add", "al ice", "--data", data}, "pw\npw\n", 1},
      {"no data dir", {"user", "add", "alice"}, "pw\npw\n", 2},
      {"added", {"user", "add", "alice", "--data", data, "--display-name", "Alice A."}, "s3cret pass\r\ns3cret pass\n", 0},
      {"taken", {"user", "add", "alice", "--data", data}, "other\nother\n", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CliRun r = run(row.args, row.input);
    EXPECT_EQ(r.status, row.status) << r.err;
    // The password must not be echoed on either stream, whether the user was added or refused.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  }
  // Opens the file that the commands wrote, to check the stored user and not just the exit status.
  Database db((dir.path / "data" / "lunaro.db").string());
  night::migrate(db);
  auto alice = identity::check_password(db, "alice", "s3cret pass");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->display_name, "Alice A.");
  // "one" was typed in the rows that were refused, so it must not open the account.
  EXPECT_FALSE(identity::check_password(db, "alice", "one"));
}

// The system service's directory belongs to its own account; root adding a user there
// must leave files that account can open.
TEST(UserAdd, AsRootWorksAsTheDataDirectorysOwner) {
  // Only root may give directories to another account, as the chown calls below do.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::filesystem::path data = dir.path / "data";
  std::filesystem::create_directories(data);
  const uid_t owner = 65534;  // nobody
  // The parent goes to the same owner too, so that the command can still reach data through it
  // after giving up root.
  ASSERT_EQ(::chown(dir.path.c_str(), owner, owner), 0);
  ASSERT_EQ(::chown(data.c_str(), owner, owner), 0);
  // The command gives up root for good, so it runs in a child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child with the command's status at once, without running the exit handlers it
  // inherited from the test process.
  if (child == 0) ::_exit(run({"user", "add", "alice", "--data", data.string()}, "pw\npw\n").status);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only for a child that exited by itself, so a child killed by a
  // signal has to fail here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner) << entry.path();
  }
  // The loop above would pass on an empty directory, so this makes sure that the database was
  // really created.
  struct stat db {};
  EXPECT_EQ(::stat((data / "lunaro.db").c_str(), &db), 0);
}

TEST(Cli, HelpAndBadUsage) {
  EXPECT_EQ(run({"--help"}).status, 0);
  EXPECT_NE(run({"--help"}).out.find("lunaro-service serve"), std::string::npos);
  // No command, a serve with only --data and an unknown command all count as bad usage and give 2.
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"serve", "--data", "/tmp/x"}).status, 2);
  EXPECT_EQ(run({"frobnicate"}).status, 2);
}

TEST(ListenAddress, ParsesAndNamesTheOrigin) {
  struct Row {
    // Refused are a missing host, a missing port, a port above 65535, and an IPv6 address without
    // brackets, whose own colons could be taken for the one before the port.
    const char* text;
    bool ok;
    const char* origin;
  };
  const Row rows[] = {
      {"127.0.0.1:8443", true, "https://localhost:8443"},
      {"localhost:9443", true, "https://localhost:9443"},
      {"[::1]:8443", true, "https://localhost:8443"},
      {"192.168.1.5:8443", true, "https://192.168.1.5:8443"},
      {"sleep.example:443", true, "https://sleep.example"},
      {"8443", false, ""},
      {"host:", false, ""},
      {"host:99999", false, ""},
      {"::1:8443", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = server::parse_listen(row.text);
    // Asserted first, as the origin is worked out only for an address that parsed.
    ASSERT_EQ(parsed.has_value(), row.ok);
    if (parsed) {
      EXPECT_EQ(server::origin_for(*parsed), row.origin);
    }
  }
}

}  // namespace
}  // namespace lunaro::testing
