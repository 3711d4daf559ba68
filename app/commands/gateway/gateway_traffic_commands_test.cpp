/*
 * Runs the traffic commands by name through the command fixture and compares their JSON with rows
 * the tests put into its database. The recording functions take no time, so rows are written
 * through the repository first and then restamped with SQL, which lets a test place them on either
 * side of a day or window boundary. Several checks compare dumped text, which fixes the order of
 * the fields as well as their values.
 */
#include "app/commands/gateway/gateway_traffic_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands/gateway/gateway_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/time.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "gateway/gateway_control.hpp"

namespace tarsk::app {
namespace {

// GoogleTest builds a new fixture object for each test, so the clock readings below are taken anew
// each time. The commands read the clock again later; figures for today agree as long as both
// readings fall on the same UTC day.
class GatewayTrafficCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp would merely return from it; the wrapper stops here
    // too, before state_ is used.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    // The key commands are needed as well, since the tests create, disable and delete keys through
    // them.
    add_commands(gateway_commands());
    add_commands(gateway_traffic_commands());
    // The second argument is an aliasing shared_ptr: it points at the master key inside the state
    // but shares ownership of the whole state, so the key cannot go away while the service holds
    // it.
    states_.manage(std::make_shared<gateway::GatewayService>(
        state_->db, std::shared_ptr<const core::MasterKey>(state_, &state_->master_key)));
  }
  // Creates a key through the real command and returns its id, which the usage rows and SQL
  // updates refer to.
  std::string key(const std::string& name) {
    return ok("create_gateway_key", {{"name", name}})["gateway_key"]["id"];
  }
  // A usage row stamped at `at`.
  void usage(const std::string& key_id, const std::string& provider, int in, int out,
             std::int64_t at) {
    ASSERT_TRUE(core::record_gateway_usage(state_->db, key_id, provider, "m", in, out));
    // The newest id is the row just recorded, which holds because nothing else writes usage
    // between the two statements.
    sql("UPDATE gateway_usage SET created_at = " + std::to_string(at) +
        " WHERE id = (SELECT MAX(id) FROM gateway_usage)");
  }
  // The lease is a temporary that ends with this statement, so the connection is back in the pool
  // before the next command runs.
  void sql(const std::string& text) { ASSERT_TRUE(state_->db.acquire().value()->execute(text)); }

  // Must stay declared before day_start_, because members are initialised in declaration order and
  // day_start_ is computed from it.
  const std::int64_t now_ = base::time::now_unix_seconds();
  const std::int64_t day_start_ = now_ - now_ % 86400;
};

TEST_F(GatewayTrafficCommandsTest, EmptyTables) {
  EXPECT_EQ(ok("list_gateway_request_logs"), Json::array());
  EXPECT_EQ(ok("clear_gateway_request_logs"), 0);
  EXPECT_EQ(ok("get_gateway_usage_by_day"), Json::array());
  EXPECT_EQ(ok("get_gateway_usage_by_provider"), Json::array());
  EXPECT_EQ(ok("get_gateway_usage_by_key"), Json::array());
  EXPECT_EQ(ok("get_connected_programs"), Json::array());
  // With no rows the sums have to come out as 0, not null, and all nine fields must be there.
  EXPECT_EQ(
      ok("get_gateway_metrics").dump(),
      R"({"total_requests":0,"total_tokens":0,"total_request_tokens":0,"total_response_tokens":0,"active_connections":0,"today_requests":0,"today_tokens":0,"today_request_tokens":0,"today_response_tokens":0})");
}

TEST_F(GatewayTrafficCommandsTest, LogPagesAndClearing) {
  // `i` is stored as the duration, which then identifies the row for its new time: times run from
  // 1000 to 1024. Row 0 has no model, for the null check further down.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(core::record_gateway_request_log(
        state_->db, {"k1", "cli", "POST", "/v1/chat/completions",
                     i == 0 ? std::nullopt : std::optional<std::string>("m"), std::nullopt, 200, i,
                     1, 2, std::nullopt}));
    sql("UPDATE gateway_request_logs SET created_at = " + std::to_string(1000 + i) +
        " WHERE duration_ms = " + std::to_string(i));
  }
  // An explicit null limit must act like an absent one; the default of 100 covers all 25 rows.
  const Json all = ok("list_gateway_request_logs", {{"limit", nullptr}});
  ASSERT_EQ(all.size(), 25u);
  // Newest first: the last row written has the time 1000 + 24.
  EXPECT_EQ(all[0]["createdAt"], 1024);
  const Json page = ok("list_gateway_request_logs", {{"limit", 10}, {"offset", 10}});
  ASSERT_EQ(page.size(), 10u);
  // The offset skips durations 24 down to 15, so the second page starts at 14.
  EXPECT_EQ(page[0]["durationMs"], 14);
  EXPECT_EQ(ok("list_gateway_request_logs", {{"offset", 25}}), Json::array());
  EXPECT_EQ(ok("list_gateway_request_logs", {{"limit", 0}}), Json::array());
  // The last entry is row 0, the one with model, provider and error all missing.
  const Json& oldest = all[24];
  std::vector<std::string> keys;
  for (const auto& [name, value] : oldest.items()) keys.push_back(name);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "keyId", "keyName", "method", "path", "model",
                                      "providerId", "statusCode", "durationMs", "requestTokens",
                                      "responseTokens", "errorMessage", "createdAt"}));
  EXPECT_TRUE(oldest["model"].is_null());
  EXPECT_TRUE(oldest["providerId"].is_null());
  EXPECT_TRUE(oldest["errorMessage"].is_null());
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(oldest["id"].get<std::string>().size(), 36u);
  // A negative limit is refused by name and not turned into a huge unsigned number.
  EXPECT_THAT(error("list_gateway_request_logs", {{"limit", -1}}), ::testing::HasSubstr("limit"));
  EXPECT_EQ(ok("clear_gateway_request_logs"), 25);
  EXPECT_EQ(ok("clear_gateway_request_logs"), 0);
}

TEST_F(GatewayTrafficCommandsTest, UsageFiguresCountUtcDays) {
  const std::string a = key("alpha");
  const std::string b = key("beta");
  // Just p1 gets a provider row, so usage under "gone" has no name to look up.
  sql("INSERT INTO providers (id, name, provider_type, api_host, enabled, sort_order, created_at, "
      "updated_at) VALUES ('p1', 'Provider One', 'openai', 'http://x', 1, 0, 0, 0)");
  usage(a, "p1", 10, 5, day_start_);         // today, on the boundary
  usage(a, "gone", 1, 1, day_start_ - 1);    // yesterday, a deleted provider
  usage(b, "p1", 100, 0, now_ - 5 * 86400);  // five days ago
  usage(b, "p1", 1, 0, now_ - 40 * 86400);   // outside the default window

  const Json by_day = ok("get_gateway_usage_by_day");
  // Three days remain, oldest first: five days ago, yesterday and today. The row from 40 days ago
  // lies outside the default 30.
  ASSERT_EQ(by_day.size(), 3u);
  EXPECT_EQ(by_day[0]["date"], base::time::format_sqlite_utc(now_ - 5 * 86400).substr(0, 10));
  EXPECT_EQ(by_day[2].dump(),
            R"({"date":")" + base::time::format_sqlite_utc(day_start_).substr(0, 10) +
                R"(","request_count":1,"token_count":15,"request_tokens":10,"response_tokens":5})");
  // Zero days start the window at the present moment, and the rows are all older.
  EXPECT_EQ(ok("get_gateway_usage_by_day", {{"days", 0}}), Json::array());
  // The largest 32-bit value puts the start far before 1970 and brings in the fourth day.
  EXPECT_EQ(ok("get_gateway_usage_by_day", {{"days", 4294967295u}}).size(), 4u);
  EXPECT_THAT(error("get_gateway_usage_by_day", {{"days", 1.5}}), ::testing::HasSubstr("days"));

  const Json by_provider = ok("get_gateway_usage_by_provider");
  ASSERT_EQ(by_provider.size(), 2u);
  // Three rows for p1: 15 + 100 + 1 = 116 tokens, of which 5 are response tokens.
  EXPECT_EQ(
      by_provider[0].dump(),
      R"({"provider_id":"p1","provider_name":"Provider One","request_count":3,"token_count":116,"request_tokens":111,"response_tokens":5})");
  // Without a provider row the id takes the place of the name.
  EXPECT_EQ(by_provider[1]["provider_name"], "gone");

  const Json metrics = ok("get_gateway_metrics");
  EXPECT_EQ(metrics["total_requests"], 4);
  // 15 + 2 + 100 + 1. The row one second before midnight counts here but not in today's 15.
  EXPECT_EQ(metrics["total_tokens"], 118);
  EXPECT_EQ(metrics["today_requests"], 1);
  EXPECT_EQ(metrics["today_tokens"], 15);

  ok("toggle_gateway_key", {{"id", b}, {"enabled", false}});
  // beta leads with 101 tokens against alpha's 17, at two requests each.
  EXPECT_EQ(ok("get_gateway_usage_by_key")[0]["key_name"], "beta");  // disabled keys stay
  ok("delete_gateway_key", {{"id", b}});
  const Json by_key = ok("get_gateway_usage_by_key");
  ASSERT_EQ(by_key.size(), 1u);
  EXPECT_EQ(
      by_key[0].dump(),
      R"({"key_id":")" + a +
          R"(","key_name":"alpha","request_count":2,"token_count":17,"request_tokens":11,"response_tokens":6})");
  // Deleting a key takes its usage along: beta's two requests leave the overall total too, not
  // just the list by key.
  EXPECT_EQ(ok("get_gateway_metrics")["total_requests"], 2);
}

TEST_F(GatewayTrafficCommandsTest, ConnectedProgramsAndDiagnostics) {
  const std::string fresh = key("fresh");
  const std::string recent = key("recent");
  const std::string stale = key("stale");
  const std::string off = key("off");
  // Keys made in the same second would tie on creation time, so distinct times are set. The
  // expected order recent, stale, fresh fits both newest creation first and latest use first.
  sql("UPDATE gateway_keys SET created_at = 1 WHERE id = '" + fresh + "'");
  sql("UPDATE gateway_keys SET created_at = 4 WHERE id = '" + recent + "'");
  sql("UPDATE gateway_keys SET created_at = 3 WHERE id = '" + stale + "'");
  // 200 s and 400 s lie 100 s to either side of the 300 s window, which leaves room for the time
  // the test itself takes.
  sql("UPDATE gateway_keys SET last_used_at = " + std::to_string(now_ - 200) + " WHERE id = '" +
      recent + "'");
  sql("UPDATE gateway_keys SET last_used_at = " + std::to_string(now_ - 400) + " WHERE id = '" +
      stale + "'");
  ok("toggle_gateway_key", {{"id", off}, {"enabled", false}});
  usage(recent, "p", 3, 4, day_start_);
  usage(recent, "p", 100, 100, day_start_ - 1);
  // Usage from today does not bring a disabled key into the list; three of the four keys are
  // expected.
  usage(off, "p", 3, 4, day_start_);

  const Json programs = ok("get_connected_programs");
  ASSERT_EQ(programs.size(), 3u);
  EXPECT_EQ(programs[0]["key_name"], "recent");
  EXPECT_EQ(programs[0]["today_requests"], 1);
  // 3 + 4 from the row exactly at midnight; the 200 tokens one second earlier belong to yesterday.
  EXPECT_EQ(programs[0]["today_tokens"], 7);
  EXPECT_EQ(programs[0]["is_active"], true);
  EXPECT_EQ(programs[1]["key_name"], "stale");
  EXPECT_EQ(programs[1]["is_active"], false);
  // A key that was never used: zeros, a null last use and inactive. The prefix is copied from the
  // answer itself, so the comparison checks where it stands and not its value.
  EXPECT_EQ(
      programs[2].dump(),
      R"({"key_id":")" + fresh + R"(","key_name":"fresh","key_prefix":)" +
          programs[2]["key_prefix"].dump() +
          R"(,"today_requests":0,"today_tokens":0,"today_request_tokens":0,"today_response_tokens":0,"last_active_at":null,"is_active":false})");

  const Json first = ok("get_gateway_diagnostics");
  const Json second = ok("get_gateway_diagnostics");
  ASSERT_EQ(first.size(), 4u);
  // Ids differ from call to call, while the rows of one call share their time.
  EXPECT_NE(first[0]["id"], second[0]["id"]);
  EXPECT_EQ(first[0]["createdAt"], first[3]["createdAt"]);
  EXPECT_EQ(first[0]["createdAt"].get<std::string>().size(), 19u);
  EXPECT_EQ(first[3]["category"], "provider_latency");
  EXPECT_EQ(first[3]["status"], "warning");
  EXPECT_EQ(first[0]["message"], "Gateway port 8080 is available");
}

}  // namespace
}  // namespace tarsk::app
