/*
 * Keeps skill switches in one table through connections leased from the pool. Loading collects the
 * names whose `enabled` is exactly 0, so a row holding 7 counts as enabled, and storing is a
 * single upsert keyed by name.
 */
#include "core/repo/skill_states.hpp"

#include "base/result.hpp"
#include "base/time.hpp"
#include "core/entity/skill_states.hpp"

namespace tarsk::core {

Result<std::set<std::string>> load_skill_states(const DbPool& pool) {
  auto lease = TRY(pool.acquire());
  auto stmt = TRY(lease->prepare("SELECT name FROM skill_states WHERE enabled = 0"));
  std::set<std::string> disabled;
  while (TRY(stmt.step())) disabled.insert(TRY(stmt.get_text("name")));
  return disabled;
}

Result<void> set_skill_enabled(const DbPool& pool, std::string_view name, bool enabled) {
  SkillStateRow row;
  // Read before the lease is acquired, so time spent on getting a connection does not move the
  // stored time.
  row.updated_at = base::time::now_unix_seconds();
  row.name = std::string(name);
  row.enabled = enabled ? 1 : 0;
  auto lease = TRY(pool.acquire());
  TRY(
      lease->run("INSERT INTO skill_states (name, enabled, updated_at) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(name) DO UPDATE SET enabled = excluded.enabled, updated_at = "
                 "excluded.updated_at",
                 row.name, row.enabled, row.updated_at));
  return {};
}

}  // namespace tarsk::core
