/*
 * Turns a launch plan into a digest and lets that digest be redeemed once through a random token.
 * Issuing hashes the plan and files the digest under a new token; checking hashes the plan
 * presented later and compares the two, so the plan itself is not stored. Both sides must go
 * through the same canonical text, since a change to its member order or spelling changes the
 * digest. The free functions at the end forward to one store shared by the process.
 */
#include "acp-client/registry/installer_approval.hpp"

#include "base/json/writer.hpp"
#include "core/error.hpp"
#include "core/file_store.hpp"

namespace tarsk::acp {
namespace {

// Writes null for an absent value instead of dropping the key, so an unset installerKind and an
// empty one give different texts and therefore different digests.
void optional_member(base::json::JsonTextWriter& out, std::string_view key,
                     const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

std::string installer_plan_canonical_text(const RegistryLaunchPlan& plan,
                                          std::string_view agent_id) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("agentId");
  out.string(agent_id);
  out.key("outcome");
  out.string(plan_outcome_name(plan.outcome));
  out.key("command");
  out.string(plan.command);
  out.key("args");
  out.begin_array();
  for (const auto& arg : plan.args) out.string(arg);
  out.end_array();
  // A std::map iterates its names in byte order.
  out.key("env");
  out.begin_array();
  for (const auto& [name, value] : plan.env) {
    out.begin_array();
    out.string(name);
    out.string(value);
    out.end_array();
  }
  out.end_array();
  out.key("kind");
  out.string(plan.kind);
  out.key("source");
  out.string(plan.source);
  optional_member(out, "installerKind", plan.installer_kind);
  optional_member(out, "installerSpec", plan.installer_spec);
  out.end_object();
  return out.take();
}

std::string installer_plan_digest(const RegistryLaunchPlan& plan, std::string_view agent_id) {
  return core::sha256_hex(installer_plan_canonical_text(plan, agent_id));
}

InstallerApprovalStore::InstallerApprovalStore(Clock now) : now_(std::move(now)) {}

// The caller must hold mutex_. An entry dies at the very instant of its expiry: issued at 0 s, it
// survives a prune at 599 s and is removed at 600 s.
void InstallerApprovalStore::prune_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

std::string InstallerApprovalStore::issue(const RegistryLaunchPlan& plan,
                                          std::string_view agent_id) {
  // The token and the digest depend on no shared state, so both are made before the lock is taken.
  std::string token = core::new_uuid();
  std::string digest = installer_plan_digest(plan, agent_id);
  const auto expires_at = now_() + kInstallerApprovalLifetime;
  std::lock_guard lock(mutex_);
  prune_locked(now_());
  pending_.insert_or_assign(token, Pending{std::move(digest), expires_at});
  return token;
}

std::expected<void, std::string> InstallerApprovalStore::check(std::string_view agent_id,
                                                               const RegistryLaunchPlan& plan,
                                                               std::string_view token) {
  std::lock_guard lock(mutex_);
  prune_locked(now_());
  auto it = pending_.find(token);
  if (it == pending_.end()) return std::unexpected(std::string(kApprovalMissingOrExpired));
  // The digest is moved out first because erase destroys the entry that holds it.
  const std::string digest = std::move(it->second.digest);
  pending_.erase(it);
  if (installer_plan_digest(plan, agent_id) != digest)
    return std::unexpected(std::string(kApprovalDoesNotMatch));
  return {};
}

std::size_t InstallerApprovalStore::size_for_testing() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

InstallerApprovalStore& installer_approvals() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers get the
  // same store.
  static InstallerApprovalStore store;
  return store;
}

std::string issue_installer_approval(const RegistryLaunchPlan& plan, std::string_view agent_id) {
  return installer_approvals().issue(plan, agent_id);
}

std::expected<void, std::string> check_installer_approval(std::string_view agent_id,
                                                          const RegistryLaunchPlan& plan,
                                                          std::string_view token) {
  return installer_approvals().check(agent_id, plan, token);
}

}  // namespace tarsk::acp
