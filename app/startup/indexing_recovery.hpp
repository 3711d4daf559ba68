#pragma once

// The start-up pass over knowledge documents whose indexing the last run
// left unfinished (core/retrieval/interrupted_indexing.hpp): each is
// marked failed with "indexing was interrupted" and its partial chunks and
// vectors dropped, so that no search serves half a document and the user
// can index it again.

#include "core/db.hpp"

namespace tarsk::app {

// Logs what it changed or why it could not; never fails the start.
void recover_interrupted_indexing(const core::DbPool& db);

}  // namespace tarsk::app
