#pragma once

// Documents whose indexing a run left unfinished. A document is "pending"
// while its job waits in the scheduler and "indexing" while the job runs; a
// program that ends meanwhile (a kill, a crash, a power cut) leaves it so,
// with the chunks and vectors of the batches stored so far, which searches
// would find and hand to the model. At start-up no job runs yet, so such a
// status is proof that the work was cut off.

#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::string_view kIndexingInterruptedText = "indexing was interrupted";

struct InterruptedDocument {
  std::string knowledge_base_id;
  std::string document_id;
};

// Every document left "pending" or "indexing": its chunks and vectors are
// deleted, then it is marked "failed" with `kIndexingInterruptedText`, one
// transaction per document (a stop in between leaves it as it was, for the
// next start). The documents handled; the first failure ends the pass.
Result<std::vector<InterruptedDocument>> fail_interrupted_documents(const DbPool& db);

}  // namespace tarsk::core
