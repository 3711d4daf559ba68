// One-time approval tokens of launch plans.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "acp-client/registry/installer_approval.hpp"

namespace tarsk::acp {
namespace {

using namespace std::chrono_literals;

// An npx plan whose env is written as b, a, B. The map puts it in byte order B, a, b, because
// upper-case letters precede lower-case ones in ASCII.
RegistryLaunchPlan npx_plan() {
  RegistryLaunchPlan plan;
  plan.outcome = PlanOutcome::InstallRequired;
  plan.command = "npx";
  plan.args = {"-y", "--registry=https://npm.test/", "pkg@1.0.0"};
  plan.env = {{"b", "2"}, {"a", "1"}, {"B", "3"}};
  plan.kind = "npx";
  plan.source = "npx";
  plan.version = "1.0.0";
  plan.catalog_version = "1.0.0";
  plan.installer_kind = "npx";
  plan.installer_spec = "pkg@1.0.0";
  return plan;
}

// A store whose clock the test moves.
struct ManualClock {
  // Shared between the test and the store's clock callback, which captures a copy of the pointer,
  // so moving *now moves the store's time. It must be declared before store, whose initialiser
  // reads it.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  InstallerApprovalStore store{[now = now] { return *now; }};
};

TEST(InstallerApproval, TheCanonicalTextCoversTheLaunchAndNotTheDescription) {
  const auto plan = npx_plan();
  EXPECT_EQ(installer_plan_canonical_text(plan, "pkg"),
            R"({"agentId":"pkg","outcome":"installRequired","command":"npx",)"
            R"("args":["-y","--registry=https://npm.test/","pkg@1.0.0"],)"
            R"("env":[["B","3"],["a","1"],["b","2"]],"kind":"npx","source":"npx",)"
            R"("installerKind":"npx","installerSpec":"pkg@1.0.0"})");
  const std::string digest = installer_plan_digest(plan, "pkg");
  // SHA-256 yields 32 bytes, written as two hex digits each.
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto local = plan;
  local.outcome = PlanOutcome::ReuseLocal;
  local.installer_kind.reset();
  local.installer_spec.reset();
  // Absent installer members stay in the text as null, and they close the object, hence the brace
  // in the expected fragment.
  EXPECT_NE(installer_plan_canonical_text(local, "pkg")
                .find(R"("installerKind":null,"installerSpec":null})"),
            std::string::npos);

  // Not covered: the versions, reasons, token and configured entry.
  auto described = plan;
  described.version = "2";
  described.catalog_version = "2";
  described.manual_reason = "x";
  described.approval_token = "t";
  EXPECT_EQ(installer_plan_digest(described, "pkg"), digest);
  // Covered: everything that starts the process.
  auto changed = plan;
  // args[2] is the package spec, so one changed patch digit is enough to alter the digest.
  changed.args[2] = "pkg@1.0.1";
  EXPECT_NE(installer_plan_digest(changed, "pkg"), digest);
  EXPECT_NE(installer_plan_digest(plan, "other"), digest);
}

TEST(InstallerApproval, ATokenIsSpentByItsFirstCheck) {
  ManualClock clock;
  const auto plan = npx_plan();
  const std::string first = clock.store.issue(plan, "pkg");
  const std::string second = clock.store.issue(plan, "pkg");
  EXPECT_NE(first, second);
  // A textual UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.size(), 36u);

  EXPECT_TRUE(clock.store.check("pkg", plan, first));
  EXPECT_EQ(clock.store.check("pkg", plan, first).error(), kApprovalMissingOrExpired);

  // Another agent id: a mismatch, and the token is gone all the same.
  EXPECT_EQ(clock.store.check("other", plan, second).error(), kApprovalDoesNotMatch);
  EXPECT_EQ(clock.store.check("pkg", plan, second).error(), kApprovalMissingOrExpired);

  // The same environment in another order: the map holds it sorted.
  auto reordered = plan;
  reordered.env = {{"a", "1"}, {"B", "3"}, {"b", "2"}};
  const std::string third = clock.store.issue(plan, "pkg");
  EXPECT_TRUE(clock.store.check("pkg", reordered, third));
  EXPECT_EQ(clock.store.check("pkg", plan, "unknown").error(), kApprovalMissingOrExpired);
}

TEST(InstallerApproval, TokensExpireAfterTenMinutesAndArePrunedByTheNextUse) {
  ManualClock clock;
  const auto plan = npx_plan();
  const std::string token = clock.store.issue(plan, "pkg");
  const std::string later = clock.store.issue(plan, "pkg");
  *clock.now += 599s;
  // At 599 s both entries still have a second left, so the prune inside check keeps them and this
  // call spends only `later`.
  EXPECT_TRUE(clock.store.check("pkg", plan, later));
  *clock.now += 1s;
  EXPECT_EQ(clock.store.size_for_testing(), 1u);  // expired, not yet pruned
  // Now 600 s have passed and the expiry equals the clock; the prune runs before the lookup, so
  // the token is reported as missing.
  EXPECT_EQ(clock.store.check("pkg", plan, token).error(), kApprovalMissingOrExpired);
  // The failed check already emptied the map, so the one entry counted next is the token issued
  // here.
  clock.store.issue(plan, "pkg");
  EXPECT_EQ(clock.store.size_for_testing(), 1u);
}

TEST(InstallerApproval, OneTokenSucceedsOnceWhateverTheRace) {
  InstallerApprovalStore store;
  const auto plan = npx_plan();
  for (int round = 0; round < 20; ++round) {
    const std::string token = store.issue(plan, "pkg");
    std::atomic<int> successes{0};
    // Holds the threads at the spin loop until all four have been created, so that their checks
    // compete for the token.
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (store.check("pkg", plan, token)) ++successes;
      });
    }
    go = true;
    // Destroying a jthread joins it, so all four checks are finished before successes is read and
    // before the locals they capture by reference go away.
    threads.clear();
    EXPECT_EQ(successes.load(), 1);
  }
  // The process-wide store behaves the same.
  const std::string token = issue_installer_approval(plan, "pkg");
  EXPECT_TRUE(check_installer_approval("pkg", plan, token));
  EXPECT_FALSE(check_installer_approval("pkg", plan, token));
}

}  // namespace
}  // namespace tarsk::acp
