#pragma once

// Document text extraction under a time limit. The extraction runs on a
// thread of its own and the caller waits for it at most `limit`: a stuck
// document (a parser caught in a pathological file) never holds its caller,
// or the indexing queue behind it, longer than that. On time-out the
// extraction is asked to stop, which it does at its next check; its thread
// is then left to end on its own and is joined by a process-wide owner (at
// the next extraction that starts, or when the program's statics go).

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"

namespace tarsk::app {

// How long the text of one document may take to extract.
inline constexpr std::chrono::seconds kDocumentExtractionTimeLimit{120};

using TextExtraction = std::function<core::Result<std::string>(std::stop_token stop)>;

// The extraction's result, or none when `limit` passed first. An exception
// in the extraction is its Provider error.
std::optional<core::Result<std::string>> extract_within(std::chrono::milliseconds limit,
                                                        TextExtraction extract);

// Extraction threads that outlived their caller and have not ended yet.
std::size_t lingering_extractions_for_testing();

}  // namespace tarsk::app
