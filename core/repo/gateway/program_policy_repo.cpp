/*
 * Checks, stores, lists and deletes program policies over a pooled connection. A save first looks
 * up the ids the input names, then runs one upsert on the same lease, so a refused id leaves the
 * table untouched. Lists of ids go in as JSON text and come back as that same text, never parsed
 * here. A listing turns stored rows into the public policy type, whose rate limit is narrower than
 * the column's. Errors travel up through TRY, which leaves the function at the first failure.
 */
#include "core/repo/gateway/program_policy_repo.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/entity/program_policies.hpp"
#include "core/repo/provider/provider_repo.hpp"

namespace tarsk::core {
namespace {

// Order and duplicates survive, and quotes inside an id are escaped by the JSON writer; no ids
// give "[]", not an empty text or null.
std::string compact_id_list(const std::vector<std::string>& ids) {
  base::json::Json list = base::json::Json::array();
  for (const auto& id : ids) list.push_back(id);
  return base::json::compact(list);
}

// Takes the row by value so that its strings can be moved out instead of copied.
ProgramPolicy policy_from_row(ProgramPolicyRow row) {
  ProgramPolicy policy;
  policy.id = std::move(row.id);
  policy.program_name = std::move(row.program_name);
  policy.allowed_provider_ids_json = std::move(row.allowed_provider_ids_json);
  policy.allowed_model_ids_json = std::move(row.allowed_model_ids_json);
  policy.default_provider_id = std::move(row.default_provider_id);
  policy.default_model_id = std::move(row.default_model_id);
  // Going through unsigned types keeps just the low 32 bits: 4294967297 (2^32 + 1) becomes 1,
  // while -5 wraps to 2^64 - 5, then 2^32 - 5, and ends as -5 again. A null limit stays unset.
  if (row.rate_limit_per_minute) {
    policy.rate_limit_per_minute = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(*row.rate_limit_per_minute)));
  }
  return policy;
}

// A model id some provider offers (of `provider_id` when one is named).
Result<bool> model_is_offered(base::sqlite::Connection& conn,
                              const std::optional<std::string>& provider_id,
                              const std::string& model_id) {
  // The text and the second bind below must follow the same condition, since only the first text
  // has a ?2. LIMIT 1 suffices because only the presence of a row matters.
  auto stmt = TRY(conn.prepare(provider_id ? "SELECT 1 AS found FROM models WHERE model_id = ?1 "
                                             "AND provider_id = ?2 LIMIT 1"
                                           : "SELECT 1 AS found FROM models WHERE model_id = ?1 "
                                             "LIMIT 1"));
  TRY(stmt.bind(1, model_id));
  if (provider_id) TRY(stmt.bind(2, *provider_id));
  return TRY(stmt.step());
}

// Every provider and model a policy names is one that is stored; an empty
// text names none.
Result<void> check_policy_ids(base::sqlite::Connection& conn, const SaveProgramPolicyInput& input) {
  // The order of the checks decides which error a caller sees when several ids are unknown:
  // allowed providers, default provider, allowed models, default model.
  for (const auto& id : input.allowed_provider_ids)
    if (!id.empty()) TRY(require_provider(conn, id));
  // An unset and an empty default provider are treated alike, so the default model is then looked
  // up among all providers.
  const bool has_default_provider =
      input.default_provider_id && !input.default_provider_id->empty();
  // Runs before the default model's check, so an unknown provider is reported as such and not as a
  // missing provider/model pair.
  if (has_default_provider) TRY(require_provider(conn, *input.default_provider_id));
  for (const auto& id : input.allowed_model_ids) {
    if (!id.empty() && !TRY(model_is_offered(conn, std::nullopt, id)))
      return std::unexpected(CoreError::not_found("Model " + id));
  }
  if (input.default_model_id && !input.default_model_id->empty()) {
    const std::string& model = *input.default_model_id;
    if (has_default_provider) {
      // The pair has to match one row: with provider "a" and a model offered only by "b", this
      // fails although the model exists.
      if (!TRY(model_is_offered(conn, input.default_provider_id, model))) {
        return std::unexpected(
            CoreError::not_found(fmt::format("Model {}/{}", *input.default_provider_id, model)));
      }
    } else if (!TRY(model_is_offered(conn, std::nullopt, model))) {
      return std::unexpected(CoreError::not_found("Model " + model));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<ProgramPolicy>> list_program_policies(const DbPool& pool) {
  auto lease = TRY(pool.acquire());
  auto rows = TRY(entity::find<ProgramPolicyRow>()
                      .order_by(entity::col(&ProgramPolicyRow::program_name) + " ASC")
                      .all(*lease));
  std::vector<ProgramPolicy> policies;
  policies.reserve(rows.size());
  for (auto& row : rows) policies.push_back(policy_from_row(std::move(row)));
  return policies;
}

Result<ProgramPolicy> save_program_policy(const DbPool& pool, const SaveProgramPolicyInput& input) {
  // Filled from the input before the write and returned afterwards with just the id added, so the
  // row is not read back.
  ProgramPolicy policy;
  policy.program_name = input.program_name;
  policy.allowed_provider_ids_json = compact_id_list(input.allowed_provider_ids);
  policy.allowed_model_ids_json = compact_id_list(input.allowed_model_ids);
  policy.default_provider_id = input.default_provider_id;
  policy.default_model_id = input.default_model_id;
  policy.rate_limit_per_minute = input.rate_limit_per_minute;

  // Widened to the 64-bit type the row uses; an unset limit stays empty and replaces a stored one
  // on update.
  std::optional<std::int64_t> rate;
  if (input.rate_limit_per_minute) rate = *input.rate_limit_per_minute;
  auto lease = TRY(pool.acquire());
  TRY(check_policy_ids(*lease, input));
  // One statement; the row that ends up stored names its id, which is the
  // new one only when the statement inserted.
  auto stmt = TRY(lease->prepare(
      "INSERT INTO program_policies (id, program_name, allowed_provider_ids_json, "
      "allowed_model_ids_json, default_provider_id, default_model_id, rate_limit_per_minute) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(program_name) DO UPDATE SET "
      "allowed_provider_ids_json = excluded.allowed_provider_ids_json, "
      "allowed_model_ids_json = excluded.allowed_model_ids_json, "
      "default_provider_id = excluded.default_provider_id, "
      "default_model_id = excluded.default_model_id, "
      "rate_limit_per_minute = excluded.rate_limit_per_minute "
      "RETURNING id"));
  // The values must stay in the order of ?1 to ?7. The fresh UUID is used only if no row has this
  // program name.
  TRY(stmt.bind_all(new_uuid(), policy.program_name, policy.allowed_provider_ids_json,
                    policy.allowed_model_ids_json, policy.default_provider_id,
                    policy.default_model_id, rate));
  // This step performs the write and also yields the RETURNING row, which carries the id.
  if (!TRY(stmt.step())) return std::unexpected(CoreError::database("no row returned"));
  policy.id = TRY(stmt.get_text("id"));
  return policy;
}

Result<void> delete_program_policy(const DbPool& pool, std::string_view id) {
  auto lease = TRY(pool.acquire());
  const std::int64_t deleted = TRY(entity::delete_by_id<ProgramPolicyRow>(*lease, std::string(id)));
  // The delete itself succeeds when nothing matches, so the count is what tells an unknown id
  // apart.
  if (deleted == 0)
    return std::unexpected(CoreError::not_found(fmt::format("ProgramPolicy {}", id)));
  return {};
}

}  // namespace tarsk::core
