/*
 * Marks documents whose indexing was cut off as failed and logs one line for each. The core call
 * does the work and returns two lists, those marked and those it could not mend, which are logged
 * in turn as info and warnings.
 */
#include "app/startup/indexing_recovery.hpp"

#include "app/startup_diagnostics/log_fields.hpp"
#include "base/log.hpp"
#include "core/retrieval/interrupted_indexing.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kIndexingRecoveryTarget = "tarsk_lib";

}  // namespace

void recover_interrupted_indexing(const core::DbPool& db) {
  auto failed = core::fail_interrupted_documents(db);
  // An error here means the pass as a whole gave no lists; trouble with a single document arrives
  // in `left` instead and does not hide the others.
  if (!failed) {
    base::log::warn(kIndexingRecoveryTarget, "{}",
                    log_line("Failed to recover interrupted document indexing",
                             {{"error", failed.error().display()}}));
    return;
  }
  for (const auto& document : failed->failed) {
    base::log::info(kIndexingRecoveryTarget, "{}",
                    log_line("Marked interrupted document indexing as failed",
                             {{"knowledge_base_id", document.knowledge_base_id},
                              {"document_id", document.document_id}}));
  }
  for (const auto& [document, error] : failed->left) {
    base::log::warn(
        kIndexingRecoveryTarget, "{}",
        log_line("Could not mend interrupted document indexing; left for the next start",
                 {{"knowledge_base_id", document.knowledge_base_id},
                  {"document_id", document.document_id},
                  {"error", error.display()}}));
  }
}

}  // namespace tarsk::app
