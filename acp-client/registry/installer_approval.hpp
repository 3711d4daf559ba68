#pragma once

// One-time approval of a launch plan that starts a program on this machine.
//
// The preview issues a token with each ReuseLocal or InstallRequired plan; the
// add command plans the agent again and presents the token back. A token is a
// random version-4 UUID; the store keeps, per token, the plan's digest and an
// expiry 600 seconds after the issue (monotonic clock). Tokens live in memory
// only.
//
// The digest: SHA-256, in lower-case hex, of the compact canonical text
//   {"agentId":…,"outcome":…,"command":…,"args":[…],"env":[[name,value],…],
//    "kind":…,"source":…,"installerKind":…|null,"installerSpec":…|null}
// with `env` sorted by name in byte order. `version`, `catalogVersion`, the
// reasons, `approvalToken` and `configured` are not covered.
//
// Every issue and check first removes the entries whose expiry is not later
// than now. A check removes the token's entry before comparing, so a token is
// spent by the first check that presents it, whether the plan matches or not,
// and one token succeeds at most once however many checks race for it. All of
// it happens under the store's one mutex; nothing waits while it is held.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "acp-client/registry/launch_plan.hpp"

namespace tarsk::acp {

inline constexpr std::chrono::seconds kInstallerApprovalLifetime{600};
inline constexpr std::string_view kApprovalMissingOrExpired =
    "ACP installer approval token is missing or expired";
inline constexpr std::string_view kApprovalDoesNotMatch =
    "ACP installer approval token does not match the current launch plan";

// The canonical text above, and its digest.
std::string installer_plan_canonical_text(const RegistryLaunchPlan& plan,
                                          std::string_view agent_id);
std::string installer_plan_digest(const RegistryLaunchPlan& plan, std::string_view agent_id);

class InstallerApprovalStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit InstallerApprovalStore(Clock now = &std::chrono::steady_clock::now);

  // A new token for the plan of `agent_id`.
  std::string issue(const RegistryLaunchPlan& plan, std::string_view agent_id);
  // Spends the token; fails with one of the two texts above.
  std::expected<void, std::string> check(std::string_view agent_id, const RegistryLaunchPlan& plan,
                                         std::string_view token);

  // Entries held, expired ones included until the next issue or check.
  std::size_t size_for_testing() const;

 private:
  struct Pending {
    std::string digest;
    std::chrono::steady_clock::time_point expires_at;
  };
  void prune_locked(std::chrono::steady_clock::time_point now);

  Clock now_;
  mutable std::mutex mutex_;
  std::map<std::string, Pending, std::less<>> pending_;
};

// The process-wide store, created empty on first use.
InstallerApprovalStore& installer_approvals();

std::string issue_installer_approval(const RegistryLaunchPlan& plan, std::string_view agent_id);
std::expected<void, std::string> check_installer_approval(std::string_view agent_id,
                                                          const RegistryLaunchPlan& plan,
                                                          std::string_view token);

}  // namespace tarsk::acp
