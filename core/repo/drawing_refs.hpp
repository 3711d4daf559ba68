#pragma once

// Resolution of the records a stored drawing job refers to by id: its
// reference files (stored files) and its source images (earlier generated
// images). The drawing history loads the records of a page of jobs into
// lookup tables by id and turns each job's two id lists into record lists
// here. A job that names a record that no longer exists is not shown with a
// gap: the page fails with a message naming the job and the missing id.
//
//   std::unordered_map<std::string, StoredFileRow> files = ...;
//   auto refs = TRY(resolve_generation_reference_files(job.id, reference_ids, files));
//
// The tables are any map from id text to record (`std::map`,
// `std::unordered_map`); they are only read, and the records returned are
// copies the caller owns.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

namespace drawing_refs_detail {

// Validation "Drawing generation {generation_id} references missing {what} {id}".
CoreError missing_reference(std::string_view generation_id, std::string_view what,
                            std::string_view id);

template <typename Table>
Result<std::vector<typename Table::mapped_type>> resolve(std::string_view generation_id,
                                                         std::span<const std::string> ids,
                                                         const Table& table,
                                                         std::string_view what) {
  std::vector<typename Table::mapped_type> records;
  records.reserve(ids.size());
  for (const std::string& id : ids) {
    auto found = table.find(id);
    if (found == table.end()) {
      return std::unexpected(missing_reference(generation_id, what, id));
    }
    records.push_back(found->second);
  }
  return records;
}

}  // namespace drawing_refs_detail

// The job's reference files in the order of `ids`, one copy per id (an id
// given twice gives two copies). The first id without a record fails with
// Validation "Drawing generation {job} references missing stored file {id}".
template <typename StoredFileTable>
Result<std::vector<typename StoredFileTable::mapped_type>> resolve_generation_reference_files(
    std::string_view generation_id, std::span<const std::string> ids,
    const StoredFileTable& stored_files) {
  return drawing_refs_detail::resolve(generation_id, ids, stored_files, "stored file");
}

// The job's source images in the order of `ids`, one copy per id. The first
// id without a record fails with Validation
// "Drawing generation {job} references missing source image {id}".
template <typename DrawingImageTable>
Result<std::vector<typename DrawingImageTable::mapped_type>> resolve_generation_source_images(
    std::string_view generation_id, std::span<const std::string> ids,
    const DrawingImageTable& images) {
  return drawing_refs_detail::resolve(generation_id, ids, images, "source image");
}

}  // namespace tarsk::core
