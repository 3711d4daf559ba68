#include "core/repo/skill_states.hpp"

#include "base/result.hpp"

namespace tarsk::core {

Result<std::set<std::string>> load_skill_states(const DbPool& pool) {
  auto lease = TRY(pool.acquire());
  auto stmt = TRY(lease->prepare("SELECT name FROM skill_states WHERE enabled = 0"));
  std::set<std::string> disabled;
  while (TRY(stmt.step())) disabled.insert(TRY(stmt.get_text("name")));
  return disabled;
}

}  // namespace tarsk::core
