#pragma once

// Documents whose indexing a run left unfinished. A document is "indexing"
// while its job runs (a rebuild marks all of a base's documents so before
// it starts); a program that ends meanwhile (a kill, a crash, a power cut)
// leaves it so, with the chunks and vectors of the batches stored so far.
// At start-up no job runs yet, so that status is proof that the work was
// cut off. A "pending" document has not begun: its base has no embedding
// model, or its index was cleared and waits for a rebuild, or its job was
// queued when the program ended; it is left as it is. Searches never serve
// the chunks of a document that is not "ready" (ready_chunks.hpp).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::string_view kIndexingInterruptedText = "indexing was interrupted";

struct InterruptedDocument {
  std::string knowledge_base_id;
  std::string document_id;
};

// What the pass did: the documents it mended, and those it could not (each
// with the error), which stay as they were for the next start.
struct InterruptedIndexingPass {
  std::vector<InterruptedDocument> failed;
  std::vector<std::pair<InterruptedDocument, CoreError>> left;
};

// Every document left "indexing": its chunks and vectors are deleted (a
// base whose index was cleared has chunk rows and no vector table), then it
// is marked "failed" with `kIndexingInterruptedText`, one transaction per
// document (a stop in between leaves it as it was, for the next start). A
// document that cannot be mended does not stop the pass. Fails only when
// the documents cannot be listed.
Result<InterruptedIndexingPass> fail_interrupted_documents(const DbPool& db);

}  // namespace tarsk::core
