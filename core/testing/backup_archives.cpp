/*
 * Reads archives back with several independent tools and writes ZIP files, sound or damaged on
 * purpose, for reader tests. The readers run Python, unzip or bsdtar as commands, except for one
 * that uses libarchive in this process. The writer puts all requested entries into a text spec,
 * and one Python run turns it into archives. That script first writes each archive whole and then
 * patches the damage into its raw bytes, because zipfile itself would write only consistent
 * headers.
 */
#include "core/testing/backup_archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <locale.h>

#include <memory>

#include <fstream>
#include <sstream>

#include "tests/support/command.hpp"

namespace tarsk::core::testing {
namespace {

using tarsk::testing::run_command;
using tarsk::testing::shell_quote;

// testzip() returns the name of the first entry with a wrong CRC, or None. sys.exit with a text
// prints it to stderr and exits with 1, which the caller sees as a failed command. The upper 16
// bits of external_attr hold the Unix mode, and 0x800 is the UTF-8 name flag.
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

// Writes to the binary buffer of stdout, since print would encode the bytes as text and add a
// newline.
constexpr const char* kReadScript = R"PY(
import sys, zipfile
sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))
)PY";

// getline drops each newline and yields nothing after the last one, so "a\nb\n" gives two lines
// and an empty text gives none.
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
  // Unlike the other commands, stderr is not merged here: the output is the entry's content, and a
  // warning mixed into it would look like data.
  const auto done = run_command("python3 -c " + shell_quote(kReadScript) + " " +
                                shell_quote(archive.string()) + " " + shell_quote(name));
  EXPECT_EQ(done.exit_code, 0) << done.output;
  return done.output;
}

std::string unzip_test(const std::filesystem::path& archive) {
  const auto done = run_command("unzip -tq " + shell_quote(archive.string()) + " 2>&1");
  // An unsound archive is not a test failure here; the caller compares the returned text with "",
  // and a mismatch then shows what unzip said.
  return done.exit_code == 0 ? "" : done.output;
}

std::vector<std::pair<std::string, std::string>> libarchive_entries(
    const std::filesystem::path& archive) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Names are UTF-8; this thread reads them in a UTF-8 locale.
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // uselocale changes the locale of the calling thread only and returns the former one, which is
  // kept for restoring.
  const locale_t previous = uselocale(utf8);
  // Restores the locale on each way out, including the early return. The former locale goes back
  // first, because a locale must not be freed while the thread still uses it. As this object is
  // declared before the reader, the reader is freed earlier, still under the UTF-8 locale.
  struct RestoreLocale {
    locale_t previous, utf8;
    ~RestoreLocale() {
      uselocale(previous);
      freelocale(utf8);
    }
  } restore{previous, utf8};
  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                       archive_read_free);
  // Only the seekable ZIP reader is enabled, so a file in another format fails to open or read
  // instead of being accepted.
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and the
    // empty list returned by hand.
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
    // archive_read_data returns a positive count per block, 0 at the end of the entry and a
    // negative value on an error such as a CRC mismatch. The check below tells the last two apart.
    while ((got = archive_read_data(reader.get(), block, sizeof block)) > 0)
      bytes.append(block, static_cast<std::size_t>(got));
    EXPECT_EQ(got, 0) << archive_error_string(reader.get());
    // The name is copied out now, since the entry belongs to the reader and is reused for the next
    // header.
    entries.emplace_back(archive_entry_pathname_utf8(entry), std::move(bytes));
  }
  // The loop ends on any status other than OK or WARN. Only EOF means that the whole archive was
  // read.
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader.get());
  return entries;
}

std::vector<std::string> bsdtar_names(const std::filesystem::path& archive) {
  const auto done = run_command("bsdtar -tf " + shell_quote(archive.string()) + " 2>&1");
  EXPECT_EQ(done.exit_code, 0) << done.output;
  return lines_of(done.output);
}

}  // namespace tarsk::core::testing

namespace tarsk::core::testing {
namespace {

// Reads a spec of one entry a line: name, method, mode, zeros, bad CRC,
// declared size and the bytes as hexadecimal, tab-separated.
constexpr const char* kWriteScript = R"PY(
import struct, sys, zipfile, zlib
methods = {'stored': zipfile.ZIP_STORED, 'deflated': zipfile.ZIP_DEFLATED,
           'bzip2': zipfile.ZIP_BZIP2, 'lzma': zipfile.ZIP_LZMA}

class Cp437Info(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode('cp437'), self.flag_bits & ~0x800

def write(out, specs):
    with zipfile.ZipFile(out, 'w') as z:
        for name, method, mode, zeros, bad, size, unicode_path, _, _, data in specs:
            if int(unicode_path):
                info = Cp437Info(name, (2026, 1, 2, 3, 4, 6))
                utf8 = name.encode('utf-8')
                info.extra = struct.pack('<HHBI', 0x7075, 5 + len(utf8), 1,
                                         zlib.crc32(name.encode('cp437'))) + utf8
            else:
                info = zipfile.ZipInfo(name, (2026, 1, 2, 3, 4, 6))
            info.compress_type = methods[method]
            info._compresslevel = 1
            if int(mode):
                info.external_attr = int(mode) << 16
                info.create_system = 3
            with z.open(info, 'w', force_zip64=int(zeros) >= (1 << 31)) as f:
                f.write(bytes.fromhex(data))
                left = int(zeros)
                block = b'\0' * (1 << 20)
                while left > 0:
                    f.write(block[:min(left, len(block))])
                    left -= min(left, len(block))
    raw = bytearray(open(out, 'rb').read())
    with zipfile.ZipFile(out) as z:
        infos = z.infolist()
    for (name, method, mode, zeros, bad, size, unicode_path, delta, bad_stream, data), info in zip(
            specs, infos):
        off = info.header_offset
        # the central record of this entry, found by its name
        cd = raw.find(b'PK\x01\x02')
        while cd >= 0:
            n = struct.unpack_from('<H', raw, cd + 28)[0]
            if raw[cd + 46:cd + 46 + n] == info.filename.encode('utf-8'):
                break
            cd = raw.find(b'PK\x01\x02', cd + 4)
        if int(bad):
            crc = (info.CRC ^ 0xFFFFFFFF)
            struct.pack_into('<I', raw, off + 14, crc)
            struct.pack_into('<I', raw, cd + 16, crc)
        if int(size) >= 0:
            struct.pack_into('<I', raw, off + 22, int(size))
            struct.pack_into('<I', raw, cd + 24, int(size))
        if int(delta):
            struct.pack_into('<I', raw, off + 18, info.compress_size + int(delta))
            struct.pack_into('<I', raw, cd + 20, info.compress_size + int(delta))
        if int(bad_stream):
            n, m = struct.unpack_from('<HH', raw, off + 26)
            raw[off + 30 + n + m] = 0xFF
    open(out, 'wb').write(bytes(raw))

archives = []
for line in open(sys.argv[1], encoding='utf-8'):
    fields = line.rstrip('\n').split('\t')
    if fields[0] == '\x01':
        archives.append((fields[1], []))
    elif line.strip():
        archives[-1][1].append(fields)
for out, specs in archives:
    write(out, specs)
)PY";

// Hexadecimal lets an entry hold tabs, newlines or zero bytes without breaking the line-based
// spec. The loop variable is unsigned so that a byte above 0x7f cannot become a negative index;
// 0xaf gives digits 10 and 15, "af".
std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

// The damage is patched at fixed offsets in both the local header and the central record, so the
// two agree on the false value: the CRC at 14 and 16, the compressed size at 18 and 20, the
// uncompressed size at 22 and 24. The central record is found by its name, so names within an
// archive should be unique. Zeros are written in blocks of 1 MiB, so a huge entry needs no equally
// huge buffer.
void write_py_zips(
    const std::vector<std::pair<std::filesystem::path, std::vector<PyZipEntry>>>& archives) {
  // Without an archive there is no first path to name the spec after.
  if (archives.empty()) return;
  const std::filesystem::path spec = archives.front().first.string() + ".spec";
  {
    // The inner block closes the stream, and so flushes it, before Python opens the file.
    std::ofstream out(spec, std::ios::binary);
    for (const auto& [archive, entries] : archives) {
      // A line whose first field is the byte 1 starts a new archive; the entry lines after it
      // belong to that archive.
      out << '\x01' << '\t' << archive.string() << '\n';
      // The ten fields must keep the order in which the script unpacks them. Names go in as they
      // are, so they must not contain a tab or a newline. Numbers are written in decimal: mode
      // 0100644 becomes 33188, which the script reads back with int().
      for (const auto& e : entries)
        out << e.name << '\t' << e.method << '\t' << e.mode << '\t' << e.zeros << '\t'
            << (e.bad_crc ? 1 : 0) << '\t' << e.declared_size << '\t'
            << (e.unicode_path_field ? 1 : 0) << '\t' << e.compressed_delta << '\t'
            << (e.bad_stream ? 1 : 0) << '\t' << hex_of(e.bytes) << '\n';
    }
  }
  const auto done = run_command("python3 -c " + shell_quote(kWriteScript) + " " +
                                shell_quote(spec.string()) + " 2>&1");
  // Removed before the exit code is checked, because a failing ASSERT returns at once and would
  // leave the spec behind.
  std::filesystem::remove(spec);
  ASSERT_EQ(done.exit_code, 0) << done.output;
}

void write_py_zip(const std::filesystem::path& archive, const std::vector<PyZipEntry>& entries) {
  write_py_zips({{archive, entries}});
}

}  // namespace tarsk::core::testing
