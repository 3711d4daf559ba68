#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "base/sqlite/connection.hpp"

namespace tarsk::base::sqlite {

// A connection opened under a database's final name while the database is
// still a staging file (written whole, being flushed) waiting to be renamed
// there, so that SQLite reads its schema before the rename rather than
// after it. One thread uses the connection at a time, as any other.
//
// Until `take_renamed_file` the connection reads the staging file and
// nothing else: it sees the file as a rollback-journal database (so that no
// write-ahead log or shared-memory file is made beside the final name, where
// no database stands yet), takes no lock above a shared one, writes nothing
// and opens no other file. A read that would need more (a log or journal
// left at the final name) fails, and the caller opens the database as usual
// once it is in place.
//
// After the rename, `take_renamed_file` moves the connection onto the file
// at the final name (the same one, checked by its device and inode): from
// then on it is an ordinary connection on it, its log and shared memory
// named after the final path, and the pages it read are read again (its
// parsed schema is kept while the file's schema cookie says it holds).
Result<Connection> open_before_rename(const std::filesystem::path& final_path,
                                      const std::filesystem::path& staging_path);

// Fails, leaving the connection on the staging file, when nothing or
// another file is at the final name, or the connection holds a lock.
Result<void> take_renamed_file(Connection& conn);

}  // namespace tarsk::base::sqlite
