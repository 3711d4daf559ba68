#include "core/testing/backup_archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <locale.h>

#include <memory>

#include <sstream>

#include "tests/support/command.hpp"

namespace tarsk::core::testing {
namespace {

using tarsk::testing::run_command;
using tarsk::testing::shell_quote;

constexpr const char* kListScript = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad is not None:
    sys.exit('bad CRC in ' + bad)
for i in z.infolist():
    print('%s|%d|%d|%s|%04d-%02d-%02d %02d:%02d:%02d|%d|%d' % (
        (i.filename, i.compress_type, i.create_system, oct(i.external_attr >> 16))
        + i.date_time + (i.flag_bits & 0x800, i.file_size)))
)PY";

constexpr const char* kReadScript = R"PY(
import sys, zipfile
sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))
)PY";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<std::string> zipfile_entries(const std::filesystem::path& archive) {
  const auto done = run_command("python3 -c " + shell_quote(kListScript) + " " +
                                shell_quote(archive.string()) + " 2>&1");
  EXPECT_EQ(done.exit_code, 0) << done.output;
  return lines_of(done.output);
}

std::string zipfile_entry_bytes(const std::filesystem::path& archive, const std::string& name) {
  const auto done = run_command("python3 -c " + shell_quote(kReadScript) + " " +
                                shell_quote(archive.string()) + " " + shell_quote(name));
  EXPECT_EQ(done.exit_code, 0) << done.output;
  return done.output;
}

std::string unzip_test(const std::filesystem::path& archive) {
  const auto done = run_command("unzip -tq " + shell_quote(archive.string()) + " 2>&1");
  return done.exit_code == 0 ? "" : done.output;
}

std::vector<std::pair<std::string, std::string>> libarchive_entries(
    const std::filesystem::path& archive) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Names are UTF-8; this thread reads them in a UTF-8 locale.
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = uselocale(utf8);
  struct RestoreLocale {
    locale_t previous, utf8;
    ~RestoreLocale() {
      uselocale(previous);
      freelocale(utf8);
    }
  } restore{previous, utf8};
  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                       archive_read_free);
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(reader.get());
    return entries;
  }
  archive_entry* entry = nullptr;
  int status;
  // A warning is the conversion of a UTF-8 name to the C locale's
  // characters; the UTF-8 name itself is read below.
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK ||
         status == ARCHIVE_WARN) {
    std::string bytes;
    char block[64 * 1024];
    la_ssize_t got;
    while ((got = archive_read_data(reader.get(), block, sizeof block)) > 0)
      bytes.append(block, static_cast<std::size_t>(got));
    EXPECT_EQ(got, 0) << archive_error_string(reader.get());
    entries.emplace_back(archive_entry_pathname_utf8(entry), std::move(bytes));
  }
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader.get());
  return entries;
}

std::vector<std::string> bsdtar_names(const std::filesystem::path& archive) {
  const auto done = run_command("bsdtar -tf " + shell_quote(archive.string()) + " 2>&1");
  EXPECT_EQ(done.exit_code, 0) << done.output;
  return lines_of(done.output);
}

}  // namespace tarsk::core::testing
