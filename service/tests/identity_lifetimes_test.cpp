// How long codes, refresh tokens and browser sessions live, that they are deleted once
// they can no longer be used, and how often an address may start a sign-in: the
// provider and the sessions over a real database with a settable clock, no server.

#include <gtest/gtest.h>

#include <atomic>

#include "identity/provider.h"
#include "night/relink.h"
#include "pages/browser_login.h"
#include "storage/schema.h"
#include "support/api_server.h"
#include "util/periodic.h"

namespace lunaro::testing {
namespace {

using namespace std::chrono_literals;
constexpr char kClient[] = "client";

class IdentityLifetimes : public ::testing::Test {
 protected:
  IdentityLifetimes()
      : db(test_database(dir.path)),
        clock(at("2025-03-08T15:00:00Z")),
        keys(db),
        provider(db, keys, clock, {"https://localhost:9443", kClient}),
        sessions(db, clock) {
    night::migrate(db);
    identity::SigningKeys::ensure(db, dir.path / "no-key-file.pem", clock);
    user = add_user(db, "alice", "");
  }

  int64_t rows(const char* table) {
    ReadTransaction tx(db);
    Statement q(tx, std::string("SELECT COUNT(*) FROM ") + table);
    q.step();
    return q.int64(0);
  }

  // A device code, approved when asked; answers the device code.
  std::string device_code(bool approve) {
    auto started = provider.device_authorization(kClient, "openid offline_access", "192.0.2.1");
    if (approve) {
      EXPECT_EQ(provider.decide(started.body["user_code"], user, identity::Decision::kApprove),
                identity::DecisionResult::kDone);
    }
    return started.body["device_code"];
  }

  std::string signed_in() {
    auto answer = provider.device_grant(kClient, device_code(true));
    EXPECT_EQ(answer.status, 200);
    return answer.body["refresh_token"];
  }

  TempDir dir;
  Database db;
  TestClock clock;
  identity::SigningKeys keys;
  identity::IdentityProvider provider;
  pages::BrowserSessions sessions;
  int64_t user = 0;
};

TEST_F(IdentityLifetimes, ARefreshFamilyEndsNinetyDaysAfterItsSignIn) {
  std::string token = signed_in();
  for (int day = 29; day <= 87; day += 29) {
    clock.advance(29 * 24h);
    auto answer = provider.refresh_grant(kClient, token);
    ASSERT_EQ(answer.status, 200) << "day " << day;
    token = answer.body["refresh_token"];
  }
  {
    // The newest token ends with its family, not thirty days after it was made.
    ReadTransaction tx(db);
    Statement q(tx, "SELECT MAX(t.expires_at - f.created_at) FROM refresh_tokens t JOIN refresh_families f ON f.id = t.family_id");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.int64(0), std::chrono::milliseconds(90 * 24h).count());
  }
  clock.advance(3 * 24h);  // day 90
  EXPECT_EQ(provider.refresh_grant(kClient, token).body["error"], "invalid_grant");
  EXPECT_EQ(provider.refresh_grant(kClient, signed_in()).status, 200) << "a new sign-in starts a new family";
}

// Each row leaves identity rows in some state, then the purge runs at a later time.
TEST_F(IdentityLifetimes, PurgeDeletesWhatCanNoLongerBeUsed) {
  std::string pending = device_code(false);
  std::string consumed = device_code(true);
  ASSERT_EQ(provider.device_grant(kClient, consumed).status, 200);
  std::string reused = signed_in();
  std::string rotated = provider.refresh_grant(kClient, reused).body["refresh_token"];
  ASSERT_EQ(provider.refresh_grant(kClient, reused).body["error"], "invalid_grant");  // revokes its family
  std::string live = signed_in();
  clock.advance(1s);

  provider.purge_expired();
  EXPECT_EQ(rows("device_authorizations"), 1) << "consumed codes go at once, the pending one stays";
  EXPECT_EQ(rows("refresh_families"), 2) << "the revoked family goes";
  EXPECT_EQ(provider.refresh_grant(kClient, rotated).body["error"], "invalid_grant");

  clock.advance(10min);  // the pending code expired, but still says so
  provider.purge_expired();
  EXPECT_EQ(provider.device_grant(kClient, pending).body["error"], "expired_token");
  clock.advance(10min);
  provider.purge_expired();
  EXPECT_EQ(rows("device_authorizations"), 0);

  clock.advance(30 * 24h);  // every token expired
  provider.purge_expired();
  EXPECT_EQ(rows("refresh_tokens"), 0);
  EXPECT_EQ(rows("refresh_families"), 0);
  EXPECT_EQ(provider.refresh_grant(kClient, live).body["error"], "invalid_grant");
}

TEST_F(IdentityLifetimes, ABrowserSessionEndsUnusedForTwelveHoursOrAfterFourteenDays) {
  TimePoint login = clock.now();
  auto idle = sessions.create(user);
  auto busy = sessions.create(user);
  clock.advance(11h);
  ASSERT_TRUE(sessions.find(busy.session_id));
  clock.advance(1h);
  EXPECT_FALSE(sessions.find(idle.session_id)) << "twelve hours unused";
  EXPECT_TRUE(sessions.find(busy.session_id)) << "used an hour ago";
  sessions.purge_expired();
  EXPECT_EQ(rows("browser_sessions"), 1);

  // Used every eleven hours, it still ends fourteen days after the login.
  while (clock.now() + 11h < login + 14 * 24h) {
    clock.advance(11h);
    ASSERT_TRUE(sessions.find(busy.session_id));
  }
  clock.set(login + 14 * 24h);
  EXPECT_FALSE(sessions.find(busy.session_id));
  sessions.purge_expired();
  EXPECT_EQ(rows("browser_sessions"), 0);
}

TEST_F(IdentityLifetimes, DeviceAuthorizationsAreLimitedPerAddress) {
  auto start = [&](const char* address) { return provider.device_authorization(kClient, "openid", address); };
  for (int i = 0; i < identity::kDeviceRequestsPerAddress; ++i) ASSERT_EQ(start("192.0.2.1").status, 200) << i;
  auto refused = start("192.0.2.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["error"], "slow_down");
  EXPECT_EQ(start("192.0.2.2").status, 200) << "another address has its own count";
  EXPECT_EQ(provider.device_authorization("someone-else", "openid", "192.0.2.1").status, 401);
  clock.advance(identity::kDeviceRequestWindow);
  EXPECT_EQ(start("192.0.2.1").status, 200);
}

TEST(PeriodicTask, RunsAtOnceAndAgainAndStopsWithoutWaitingTheInterval) {
  std::atomic<int> runs{0};
  {
    Periodic often(1ms, [&] {
      if (++runs == 2) throw std::runtime_error("a failing run is not the last");
    });
    while (runs < 5) std::this_thread::yield();
  }
  std::atomic<int> once{0};
  {
    Periodic rarely(24h, [&] { ++once; });
    while (once == 0) std::this_thread::yield();
  }  // returns now, not in a day
  EXPECT_EQ(once, 1);
}

}  // namespace
}  // namespace lunaro::testing
