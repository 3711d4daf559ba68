#pragma once

// The small data set the restore tests write into a running program's
// database and compare afterwards: `rows` messages in one conversation and
// the stored file images/a.png holding given bytes.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/sqlite/connection.hpp"

namespace tarsk::testing {

// What a data set is made of: its message count, the stored file's recorded
// digest and the digest of the bytes on disk.
struct DataSet {
  std::string messages;
  std::string recorded;
  std::string on_disk;
  bool operator==(const DataSet&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DataSet& set);

// The program's database in `data_dir`, waiting up to 30 s for its locks
// (the program writes at start-up too).
base::sqlite::Connection connect_program_data(const std::filesystem::path& data_dir);

// The first column of what `sql` reads from the program's database in
// `data_dir`, as text.
std::vector<std::string> program_values(const std::filesystem::path& data_dir,
                                        const std::string& sql);

// Runs `sql` on the program's database in `data_dir`; a failure fails the test.
void run_program_sql(const std::filesystem::path& data_dir, const std::string& sql);

// Replaces the messages, stored files and conversations with `rows` messages
// of random text and images/a.png in `images` holding `bytes`. A failure
// fails the test.
void write_data_set(const std::filesystem::path& data_dir, const std::filesystem::path& images,
                    int rows, const std::string& bytes);

// Bytes that do not compress, so that a bundle holding them is as large as
// they are (the same for the same size).
std::string incompressible_bytes(std::size_t size);

DataSet read_data_set(const std::filesystem::path& data_dir, const std::filesystem::path& images);

}  // namespace tarsk::testing
