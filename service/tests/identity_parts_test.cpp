// The identity pieces that need no server: the signing key on disk, token
// checks for algorithm tricks, user codes, and web-root path resolution.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "identity/crypto.h"
#include "identity/jwt.h"
#include "identity/login_throttle.h"
#include "identity/password.h"
#include "identity/provider.h"
#include "night/relink.h"
#include "pages/static_files.h"
#include "support/api_server.h"

namespace lunaro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Calls the key, token, password, throttle, user-code and web-path functions directly and compares
// their results with known good and bad input. The tests share no state; those that need a folder,
// a key or a database make their own. Tokens are signed with a key and then judged by verify_jwt,
// first across a reload of the key and then with altered parts. Order matters most in the throttle
// test, where every reservation adds to counts that later lines rely on.
TEST(SigningKey, CreatedOnceWithOwnerOnlyModeAndReloaded) {
  TempDir dir;
  fs::path file = dir.path / "signing-key.pem";
  auto created = identity::SigningKey::load_or_create(file);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto reloaded = identity::SigningKey::load_or_create(file);
  EXPECT_EQ(reloaded.kid(), created.kid());

  // A token from before the restart still verifies.
  std::string token = created.sign({{"iss", "i"}, {"aud", "a"}, {"exp", 4102444800}});
  EXPECT_TRUE(identity::verify_jwt(token, reloaded, {"i", "a", TimePoint{}}));

  std::ofstream(dir.path / "garbage.pem") << "not a key";
  EXPECT_THROW(identity::SigningKey::load_or_create(dir.path / "garbage.pem"), std::runtime_error);
}

TEST(VerifyJwt, RefusesAlgorithmTricks) {
  auto key = identity::SigningKey::generate();
  json claims = {{"iss", "i"}, {"aud", {"x", "a"}}, {"exp", 4102444800}};
  std::string good = key.sign(claims);
  // The payload is what lies between the first and the last dot, so the forged tokens below carry
  // the real claims and differ only in header or signature.
  std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  auto with_header = [&](const json& header, const std::string& sig) {
    return identity::base64url_encode(header.dump()) + "." + payload + "." + sig;
  };
  std::string sig = good.substr(good.rfind('.') + 1);
  struct Row {
    const char* name;
    std::string token;
    bool accepted;
  };
  // The first row shows that the base token is good, so each refusal below comes from the one
  // thing its row alters.
  const Row rows[] = {
      {"audience inside a list", good, true},
      {"alg none without signature", with_header({{"alg", "none"}}, ""), false},
      {"alg HS256 over the same bytes", with_header({{"alg", "HS256"}}, sig), false},
      {"another kid", with_header({{"alg", "ES256"}, {"kid", "other"}}, sig), false},
      {"truncated signature", good.substr(0, good.size() - 4), false},
      {"four segments", good + ".x", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(identity::verify_jwt(row.token, key, {"i", "a", TimePoint{}}).has_value(), row.accepted);
  }
}

TEST(Password, HashesAreSaltedArgon2id) {
  std::string a = identity::hash_password("pässwörd");
  std::string b = identity::hash_password("pässwörd");
  EXPECT_EQ(a.rfind("$argon2id$", 0), 0u);
  // The same password hashed twice gives different text because of the salt, so hashes can be
  // compared only through verify_password.
  EXPECT_NE(a, b);
  EXPECT_TRUE(identity::verify_password("pässwörd", a));
  EXPECT_FALSE(identity::verify_password("password", a));
  // A hash of another scheme, or an empty one, is answered with false and not with an exception.
  EXPECT_FALSE(identity::verify_password("pässwörd", "$2y$10$notargon"));
  EXPECT_FALSE(identity::verify_password("pässwörd", ""));
}

// A right password hands its reserved guess back: it neither counts against the address
// nor leaves the lock that its reservation would have started.
TEST(LoginThrottle, ARightPasswordHandsItsGuessBack) {
  TestClock clock(TimePoint(std::chrono::hours(1000)));
  Database db(":memory:");
  night::migrate(db);
  identity::LoginThrottle throttle(db, clock);
  const std::string address = "192.0.2.7";
  // Each guess uses another name, so only the address's count rises. The results are dropped
  // without succeeded(), which leaves 19 failures.
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(throttle.reserve("name" + std::to_string(i), address)) << i;
  {
    auto guess = throttle.reserve("carol", address);  // the address's twentieth
    ASSERT_TRUE(guess);
    EXPECT_FALSE(throttle.reserve("dave", address)) << "reserved guesses count at once";
    // Takes the address back from 20 to 19, which also lifts the lock that refused dave a line
    // earlier.
    guess.succeeded();
  }
  auto wrong = throttle.reserve("dave", address);
  EXPECT_TRUE(wrong) << "the right password left no failure behind";
  EXPECT_FALSE(throttle.reserve("erin", address)) << "the twentieth failure locks the address";
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(throttle.reserve("erin", address));

  // A name: the fifth failure locks it, each further one doubles the lock.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.reserve("Frank", "198.51.100." + std::to_string(i)));
  EXPECT_FALSE(throttle.reserve("frank", "203.0.113.1")) << "names are compared without case";
  clock.advance(std::chrono::seconds(30));
  // The sixth failure doubles the lock from 30 to 60 seconds: still refused after 59, open again
  // after 60. The refused try in between does not prolong it.
  EXPECT_TRUE(throttle.reserve("frank", "203.0.113.1"));
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(throttle.reserve("frank", "203.0.113.1"));
  clock.advance(std::chrono::seconds(1));
  auto right = throttle.reserve("frank", "203.0.113.1");
  ASSERT_TRUE(right);
  right.succeeded();
  // With the old failures still counted, the first of these would lock the name at once and the
  // second would be refused.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.reserve("frank", "203.0.113.2")) << "count cleared, " << i;
}

TEST(UserCode, NormalizesWhatPeopleType) {
  const std::pair<const char*, const char*> rows[] = {
      {"BCDF-GHJK", "BCDF-GHJK"}, {"bcdf-ghjk", "BCDF-GHJK"}, {"bcdfghjk", "BCDF-GHJK"},
      {" BCDF GHJK ", "BCDF-GHJK"}, {"BCD", "BCD"},
  };
  // Case, spaces and a missing hyphen are mended for a full code of eight letters. The short BCD
  // comes back without a hyphen.
  for (auto [typed, normal] : rows) EXPECT_EQ(identity::normalize_user_code(typed), normal) << typed;
}

TEST(ResolveWebPath, StaysInsideTheRoot) {
  TempDir dir;
  fs::path root = dir.path / "dist";
  fs::create_directories(root / "assets");
  std::ofstream(root / "index.html") << "x";
  std::ofstream(root / "assets" / "app.js") << "x";
  std::ofstream(dir.path / "secret.txt") << "x";
  // The link sits inside the root but its target does not, so checking the path's text alone would
  // let it through.
  fs::create_symlink(dir.path / "secret.txt", root / "leak.txt");
  root = fs::canonical(root);
  using K = pages::WebPathKind;
  // A path such as /sleep/12 with no file behind it gets the entry document, while a missing file
  // or a bare folder under /assets is not found. /sleep/.. is refused although it would lead back
  // to the root itself.
  const std::pair<const char*, K> rows[] = {
      {"/", K::kEntryDocument},          {"/sleep/12", K::kEntryDocument}, {"/assets/app.js", K::kFile},
      {"/./assets//app.js", K::kFile},   {"/assets/nope.js", K::kNotFound}, {"/assets", K::kNotFound},
      {"/../secret.txt", K::kRefused},   {"/assets/../../secret.txt", K::kRefused},
      {"/leak.txt", K::kRefused},        {"/sleep/..", K::kRefused},
  };
  for (auto [path, kind] : rows) EXPECT_EQ(pages::resolve_web_path(root, path).kind, kind) << path;
  // The length of 13 keeps the zero byte and the x after it in the view. Read as a C string, the
  // path would end at /index.html, which exists.
  EXPECT_EQ(pages::resolve_web_path(root, std::string_view("/index.html\0x", 13)).kind, K::kRefused);
}

}  // namespace
}  // namespace lunaro::testing
