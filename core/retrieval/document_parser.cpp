/*
 * Turns a document file into plain UTF-8 text, with the reader chosen by the exact MIME type: text
 * is decoded, PDF text arrives through a callback, DOCX text comes from one ZIP entry, and older
 * Word files go through the antiword program. A path is checked to be a regular file before it is
 * opened, and the descriptor is checked again afterwards. Size limits are applied to the bytes
 * actually read and not just to declared sizes. The helpers give bare reasons, and the parse
 * functions put them behind a prefix that names the failed step.
 */
#include "core/retrieval/document_parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/process/child_run.hpp"
#include "base/unicode.hpp"
#include "core/archive_library.hpp"
#include "core/retrieval/pdf_text.hpp"

namespace tarsk::core {
namespace {

// Compared exactly, so "text/plain; charset=utf-8" is not in the list. Such a type still reaches
// the text fallback of parse_knowledge_document and differs only in the wording of its errors.
constexpr std::array<std::string_view, 7> kTextTypes = {
    "text/plain", "text/markdown",   "text/html",       "text/csv",
    "text/xml",   "application/xml", "application/json"};
constexpr std::string_view kDocxType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kDocumentXml = "word/document.xml";

// Also serves as a marker: parse_word compares the error of run_reader with this text to choose
// its prefix, so both must keep using the same constant.
constexpr std::string_view kTextTooLarge = "the text is larger than 64 MiB";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kStopped = "stopped";

// An `err` of 0 is replaced by EIO, so that a failure is never reported with the system's text for
// success.
std::string errno_text(int err) {
  return CoreError(std::error_code(err != 0 ? err : EIO, std::system_category())).message();
}

// Sole owner of one descriptor, closed on destruction; a negative value means there is nothing to
// close. With copying deleted there is no move either, which is why OpenedDocument holds it
// through a unique_ptr.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A source that exists but is not a regular file (a FIFO would block the
// reader for good, a device would never end) is refused before it is
// opened: the reason, or none for a regular file or one that is missing
// (whose open then gives the system's reason).
std::optional<std::string> refuse_irregular(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  // Opening a directory read-only succeeds on Linux, so the system would give no reason at the
  // open and it is spelled out here.
  if (status.type() == std::filesystem::file_type::directory)
    return std::string("Is a directory (os error 21)");
  if (status.type() != std::filesystem::file_type::regular) return std::string(kNotRegular);
  return std::nullopt;
}

// `size` is what fstat reported at opening. The file can still grow, so readers must count for
// themselves.
struct OpenedDocument {
  std::unique_ptr<FileDescriptor> file;
  std::uint64_t size = 0;
};

// The regular file opened for reading, or the reason it cannot be.
std::expected<OpenedDocument, std::string> open_document(const std::filesystem::path& path) {
  if (auto refused = refuse_irregular(path)) return std::unexpected(std::move(*refused));
  // O_NONBLOCK keeps a FIFO put in place after the check from blocking the open, O_NOCTTY keeps a
  // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs
  // started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Owned before fstat runs, so both error returns below close it.
  auto file = std::make_unique<FileDescriptor>(fd);
  // Opened without waiting: what was swapped in since the check is seen here.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotRegular));
  return OpenedDocument{std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

// The whole file as bytes, up to `limit` of them, or the reason ("the text
// is larger than 64 MiB" past the limit).
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path,
                                                   std::size_t limit, std::stop_token stop) {
  auto opened = open_document(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->file->get();
  // Refusing by the reported size first also bounds the reserve below, which could otherwise ask
  // for as much memory as the file claims to hold.
  if (opened->size > limit) return std::unexpected(std::string(kTextTooLarge));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(opened->size));
  std::array<char, 256 * 1024> buffer;
  for (;;) {
    // Looked at before each block, so a stop takes effect after at most 256 KiB more.
    if (stop.stop_requested()) return std::unexpected(std::string(kStopped));
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal has transferred nothing and is simply tried again, after
    // another look at the stop token.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("read error"));
    if (n == 0) break;
    // Needed besides the size check above, because a file can grow while it is read or report a
    // size smaller than its content. A file of exactly `limit` bytes passes.
    if (bytes.size() + static_cast<std::size_t>(n) > limit)
      return std::unexpected(std::string(kTextTooLarge));
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

// UTF-16 text (without its byte-order mark) as UTF-8, or none when a
// surrogate is unpaired or a byte is left over.
std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  // One and a half times the input is the worst case: a two-byte unit becomes at most three bytes
  // of UTF-8, and a four-byte surrogate pair becomes four.
  out.reserve(bytes.size() + bytes.size() / 2);
  auto unit = [&](std::size_t at) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    // The bytes 41 00 give 0x0041 in little-endian order, and 00 41 gives the same in big-endian
    // order.
    return big_endian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
  };
  for (std::size_t at = 0; at < bytes.size(); at += 2) {
    char32_t c = unit(at);
    // A low surrogate is valid only as the second half of a pair, and those are consumed below, so
    // one met here is unpaired.
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (at + 2 >= bytes.size()) return std::nullopt;
      const char32_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits. For D83D DE00 the high half gives 0x3D << 10 = 0xF400 and the
      // low half 0x200, which with 0x10000 makes 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low half; the loop's own step then moves past the high one.
      at += 2;
    }
    base::unicode::append_utf8(out, c);
  }
  return out;
}

// The whole file as UTF-8 text, or the reason it cannot be had. The text is
// read as its byte-order mark says: UTF-16 (either order) is converted, and
// a UTF-8 mark is dropped.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path,
                                                       std::stop_token stop) {
  auto bytes = read_bytes(path, kMaxDocumentTextBytes, std::move(stop));
  if (!bytes) return bytes;
  const std::string_view view = *bytes;
  // Tested before the UTF-8 check, which would refuse such a file: the bytes FF and FE never occur
  // in valid UTF-8.
  if (view.starts_with("\xFF\xFE") || view.starts_with("\xFE\xFF")) {
    auto text = utf16_to_utf8(view.substr(2), view.starts_with("\xFE"));
    if (!text) return std::unexpected("stream did not contain valid UTF-16");
    // Measured again because conversion can lengthen the text: a unit from 0x0800 up takes two
    // bytes in UTF-16 and three in UTF-8.
    if (text->size() > kMaxDocumentTextBytes) return std::unexpected(std::string(kTextTooLarge));
    return std::move(*text);
  }
  if (!base::unicode::validate_utf8(*bytes)) {
    return std::unexpected("stream did not contain valid UTF-8");
  }
  // `view` points into `bytes`, so this erase has to stay the last use of it.
  if (view.starts_with("\xEF\xBB\xBF")) bytes->erase(0, 3);
  return bytes;
}

// ---- ZIP entries (libarchive) ----

using ArchivePtr = std::unique_ptr<archive, libarchive::ReadFree>;

// `kind` decides which prefix the caller puts before `message`. For NotFound the message is empty
// and the caller supplies the words.
struct ZipEntryError {
  enum class Kind { NotZip, NotFound, Read };
  Kind kind;
  std::string message;
};

// Returns a copy because the library's text belongs to the archive handle, which read_zip_entry
// frees on its way out.
std::string archive_error_text(archive* a, std::string_view fallback) {
  const char* text = libarchive::error_string(a);
  return text != nullptr ? std::string(text) : std::string(fallback);
}

// The bytes of one entry of the ZIP archive open on `fd`, at most `limit`
// of them. An archive whose first header cannot be read is not a ZIP; a
// failure while looking further is "not found".
std::expected<std::string, ZipEntryError> read_zip_entry(int fd, std::string_view name,
                                                         std::size_t limit) {
  ArchivePtr a(libarchive::read_new());
  if (!a)
    return std::unexpected(
        ZipEntryError{ZipEntryError::Kind::NotZip, libarchive::no_handle_reason()});
  libarchive::read_support_format_zip(a.get());
  // Reading starts at the descriptor's current offset, so the caller must hand it over still at
  // the start of the file.
  if (libarchive::read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(
        ZipEntryError{ZipEntryError::Kind::NotZip, archive_error_text(a.get(), "invalid archive")});
  }
  archive_entry* entry = nullptr;
  bool first = true;
  for (;;) {
    const int r = libarchive::read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return std::unexpected(ZipEntryError{ZipEntryError::Kind::NotFound, {}});
    // libarchive's codes grow more negative with severity. A plain warning still yields a usable
    // entry, so only codes below ARCHIVE_WARN end the search.
    if (r < ARCHIVE_WARN) {
      if (first) {
        return std::unexpected(ZipEntryError{ZipEntryError::Kind::NotZip,
                                             archive_error_text(a.get(), "invalid Zip archive")});
      }
      return std::unexpected(ZipEntryError{ZipEntryError::Kind::NotFound, {}});
    }
    first = false;
    const char* path = libarchive::entry_name(entry);
    // The whole name must match, case included. Asking for the next header skips the data of an
    // entry passed over, and if a name occurs twice the first entry is used.
    if (path == nullptr || std::string_view(path) != name) continue;
    // Spares inflating an entry that admits to being too large. A ZIP entry may carry no size
    // here, or a wrong one, so this does not replace the count kept in the read loop.
    if (libarchive::entry_size_is_set(entry) && libarchive::entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(libarchive::entry_size(entry)) > limit) {
      return std::unexpected(ZipEntryError{
          ZipEntryError::Kind::Read, "entry is larger than " + std::to_string(limit) + " bytes"});
    }
    std::string out;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      const la_ssize_t n = libarchive::read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        return std::unexpected(
            ZipEntryError{ZipEntryError::Kind::Read, archive_error_text(a.get(), "read error")});
      }
      // Checked before appending, so `out` never holds more than `limit` bytes however far the
      // entry inflates.
      if (out.size() + static_cast<std::size_t>(n) > limit) {
        return std::unexpected(ZipEntryError{
            ZipEntryError::Kind::Read, "entry is larger than " + std::to_string(limit) + " bytes"});
      }
      out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
  }
}

// Opens a regular file for reading, or gives the system's reason.
std::expected<int, std::string> open_for_reading(const std::filesystem::path& path) {
  if (auto refused = refuse_irregular(path)) return std::unexpected(std::move(*refused));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(kNotRegular));
  }
  // The caller now owns the descriptor and must close it; parse_docx and parse_word wrap it in a
  // FileDescriptor at once.
  return fd;
}

// ---- DOCX ----

Result<std::string> parse_docx(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(CoreError::provider("Failed to open DOCX file: " + fd.error()));
  FileDescriptor file(*fd);
  // The limit applies to the inflated XML and not to the size of the DOCX file.
  auto xml = read_zip_entry(file.get(), kDocumentXml, kMaxDocumentXmlBytes);
  if (!xml) {
    // Each kind returns, so the code after this block can rely on `xml` holding the entry.
    switch (xml.error().kind) {
      case ZipEntryError::Kind::NotZip:
        return std::unexpected(
            CoreError::provider("Failed to read DOCX as ZIP: " + xml.error().message));
      case ZipEntryError::Kind::NotFound:
        return std::unexpected(CoreError::provider("DOCX: word/document.xml not found"));
      case ZipEntryError::Kind::Read:
        return std::unexpected(
            CoreError::provider("Failed to read document.xml: " + xml.error().message));
    }
  }
  // The scan works on bytes and cuts only at ASCII tags, so checking the input here is enough to
  // make its result valid UTF-8 as well.
  if (!base::unicode::validate_utf8(*xml)) {
    return std::unexpected(
        CoreError::provider("Failed to read document.xml: stream did not contain valid UTF-8"));
  }
  std::string text = scan_docx_document_xml(*xml);
  if (text.size() > kMaxDocumentTextBytes) {
    return std::unexpected(
        CoreError::provider("Failed to read document.xml: " + std::string(kTextTooLarge)));
  }
  return text;
}

// ---- PDF ----

// Read by the PDF reader from the file itself, through the descriptor opened
// here (so it reads the file that was checked), never whole into memory.
Result<std::string> parse_pdf(const std::filesystem::path& path, std::stop_token stop) {
  auto opened = open_document(path);
  if (!opened)
    return std::unexpected(CoreError::provider("Failed to read PDF file: " + opened.error()));
  if (stop.stop_requested())
    return std::unexpected(
        CoreError::provider("Failed to read PDF file: " + std::string(kStopped)));
  std::string text;
  std::string_view reason;
  bool first = true;
  // `opened` must stay alive until the read is over, since this path leads to the file only while
  // the descriptor is open.
  const std::string same_file = "/proc/self/fd/" + std::to_string(opened->file->get());
  // A newline goes before every call's text but the first, even when `utf8` is null, so "A", null,
  // "B" gives "A", an empty line and "B". A document without any text thus ends up as newlines
  // only, which the trimmed check at the end turns into an error.
  auto read = read_pdf_pages(same_file, [&](const char* utf8, std::size_t size) {
    if (stop.stop_requested()) {
      // Set before returning false, because the `stopped` outcome below has no other way to tell a
      // stop request from a text that grew too large.
      reason = kStopped;
      return false;
    }
    if (!first) text.push_back('\n');
    first = false;
    if (utf8 == nullptr) return true;
    if (text.size() + size > kMaxDocumentTextBytes) {
      reason = kTextTooLarge;
      return false;
    }
    text.append(utf8, size);
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  switch (*read) {
    case PdfReadOutcome::done:
      break;
    case PdfReadOutcome::unreadable:
      return std::unexpected(
          CoreError::provider("Failed to extract PDF text: the file is not a readable PDF"));
    case PdfReadOutcome::encrypted:
      return std::unexpected(
          CoreError::provider("Failed to extract PDF text: the PDF is encrypted"));
    case PdfReadOutcome::stopped:
      return std::unexpected(
          CoreError::provider("Failed to extract PDF text: " + std::string(reason)));
    case PdfReadOutcome::failed:
      return std::unexpected(
          CoreError::provider("Failed to extract PDF text: the PDF reader failed"));
  }
  // Only images, or pages that could not be read (a page tree that leads
  // back to itself, a stream that inflates to nothing usable).
  if (base::unicode::trim_white_space(text).empty())
    return std::unexpected(CoreError::provider("Failed to extract PDF text: the PDF has no text"));
  return text;
}

// ---- Word ----

// The text of every `t` element below `root`, in document order. A walk
// along the tree's links rather than a recursion: the nesting of a hostile
// file is bounded only by its inflated size.
void collect_runs(const pugi::xml_node& root, std::string& out) {
  pugi::xml_node node = root.first_child();
  while (node) {
    bool descend = false;
    if (node.type() == pugi::node_element) {
      // Only the part after the last colon counts, so "w:t" and "t" are treated alike whatever
      // prefix the file binds to the namespace.
      std::string_view name = node.name();
      if (const auto colon = name.rfind(':'); colon != std::string_view::npos)
        name = name.substr(colon + 1);
      // Each paragraph on a line of its own.
      if (name == "p" && !out.empty() && out.back() != '\n') out.push_back('\n');
      // Text is taken from the direct children alone, and the walk does not go below a `t`.
      // Character data and CDATA sections both count, while comments are passed over.
      if (name == "t") {
        for (pugi::xml_node text = node.first_child(); text; text = text.next_sibling()) {
          if (text.type() == pugi::node_pcdata || text.type() == pugi::node_cdata)
            out += text.value();
        }
      } else {
        descend = static_cast<bool>(node.first_child());
      }
    }
    // Children come before siblings, which keeps document order. Without children to visit, the
    // walk climbs until some ancestor has a next sibling.
    if (descend) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    // Climbing back to `root` means everything below it has been visited; going on to a sibling
    // from here would leave the subtree.
    if (node == root) break;
    node = node.next_sibling();
  }
}

// Reads the same ZIP entry as parse_docx but parses it as real XML. A package that is no ZIP or
// lacks the entry is reported as failing to open, while an entry that cannot be read is reported
// as failing to extract.
Result<std::string> word_package_text(int fd) {
  auto xml = read_zip_entry(fd, kDocumentXml, kMaxDocumentXmlBytes);
  if (!xml) {
    const std::string reason = xml.error().kind == ZipEntryError::Kind::NotFound
                                   ? std::string("word/document.xml not found")
                                   : xml.error().message;
    if (xml.error().kind == ZipEntryError::Kind::Read) {
      return std::unexpected(
          CoreError::provider("Failed to extract Word document text: " + reason));
    }
    return std::unexpected(CoreError::provider("Failed to open Word document: " + reason));
  }
  pugi::xml_document doc;
  // parse_ws_pcdata keeps text nodes made only of white space. Without it the runs "a", " " and
  // "b" would join to "ab". Naming the encoding switches off pugixml's own detection.
  const pugi::xml_parse_result parsed = doc.load_buffer(
      xml->data(), xml->size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected(CoreError::provider(
        std::string("Failed to extract Word document text: ") + parsed.description()));
  }
  std::string out;
  collect_runs(doc, out);
  if (out.size() > kMaxDocumentTextBytes) {
    return std::unexpected(
        CoreError::provider("Failed to extract Word document text: " + std::string(kTextTooLarge)));
  }
  return out;
}

// Runs `argv` with its output on pipes until it ends or the time limit
// passes (then the child's group is ended). Standard output past
// `output_limit` ends the child with "the text is larger than 64 MiB"; of
// its errors the first 64 KiB are kept and the rest drained.
std::expected<base::process::ChildRunOutput, std::string> run_reader(
    std::vector<std::string> argv, std::chrono::milliseconds limit, std::size_t output_limit,
    std::stop_token stop) {
  namespace process = base::process;
  // Copied first, because `argv` is moved into the run below and the name is still needed for the
  // Spawn message.
  const std::string program = argv.front();
  // The deadline is a point on the steady clock, so changing the system's time neither shortens
  // nor extends the limit.
  process::ChildRun run{.argv = std::move(argv),
                        .cwd = {},
                        .env = {},
                        .deadline = std::chrono::steady_clock::now() + limit,
                        .max_stdout_bytes = output_limit,
                        .max_stderr_bytes = 64 * 1024};
  auto output = process::run_child_to_end(run, std::move(stop));
  if (output) return std::move(*output);
  switch (output.error().kind) {
    case process::ChildRunError::Kind::Spawn:
      return std::unexpected(program + ": " + output.error().message);
    case process::ChildRunError::Kind::TimedOut:
      return std::unexpected("timed out");
    case process::ChildRunError::Kind::Aborted:
      return std::unexpected(std::string(kStopped));
    case process::ChildRunError::Kind::OutputTooLarge:
      return std::unexpected(std::string(kTextTooLarge));
    // Leaves the switch for the return below it, which passes on the runner's own message.
    case process::ChildRunError::Kind::Io:
      break;
  }
  return std::unexpected(output.error().message);
}

std::string trimmed(std::string_view text) {
  return std::string(base::unicode::trim_white_space(text));
}

Result<std::string> parse_word(const std::filesystem::path& path, std::stop_token stop) {
  auto fd = open_for_reading(path);
  if (!fd)
    return std::unexpected(CoreError::provider("Failed to open Word document: " + fd.error()));
  FileDescriptor file(*fd);
  std::array<char, 4> magic{};
  // pread leaves the file offset at 0, which word_package_text depends on: after a plain read the
  // archive would be opened four bytes in.
  const ssize_t got = ::pread(file.get(), magic.data(), magic.size(), 0);
  // These four bytes begin a ZIP local file header, so a newer Word package labelled with the old
  // type is read as a package. A file shorter than four bytes goes on to antiword.
  if (got == 4 && std::string_view(magic.data(), 4) == std::string_view("PK\x03\x04", 4)) {
    return word_package_text(file.get());
  }
  // The older binary format: antiword, with UTF-8 output.
  auto run = run_reader({"antiword", "-m", "UTF-8.txt", "-w", "0", path.string()},
                        kWordReaderTimeLimit, kMaxDocumentTextBytes, std::move(stop));
  // The one failure of the run that is reported as failing to extract: by then antiword had opened
  // the document and was producing text.
  if (!run && run.error() == kTextTooLarge) {
    return std::unexpected(
        CoreError::provider("Failed to extract Word document text: " + run.error()));
  }
  if (!run)
    return std::unexpected(CoreError::provider("Failed to open Word document: " + run.error()));
  // The reason is the program's own error output if there is any, otherwise its exit status, and a
  // fixed sentence if that output is not valid UTF-8.
  if (run->status != 0) {
    std::string reason = trimmed(run->stderr_bytes);
    if (reason.empty()) reason = "antiword exited with status " + std::to_string(run->status);
    if (!base::unicode::validate_utf8(reason)) reason = "antiword could not read the file";
    return std::unexpected(CoreError::provider("Failed to open Word document: " + reason));
  }
  if (!base::unicode::validate_utf8(run->stdout_bytes)) {
    return std::unexpected(
        CoreError::provider("Failed to extract Word document text: the text is not valid UTF-8"));
  }
  return std::move(run->stdout_bytes);
}

}  // namespace

// Cuts the XML at each "<w:p" and each piece again at "<w:t", without building a tree. Two
// paragraphs holding A and B give an empty piece before the first tag, then "A", then a newline
// and "B".
std::string scan_docx_document_xml(std::string_view xml) {
  std::string result;
  bool first_piece = true;
  std::size_t start = 0;
  for (;;) {
    // Matched as a prefix, so a tag with attributes is found too, and so is any longer tag name
    // that begins the same way.
    const std::size_t at = xml.find("<w:p", start);
    const std::string_view piece =
        xml.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    // Nothing is added while the result is empty, so pieces without text at the start leave no
    // blank lines.
    if (!first_piece && !result.empty()) result.push_back('\n');
    first_piece = false;
    std::size_t part_start = 0;
    for (;;) {
      const std::size_t t = piece.find("<w:t", part_start);
      const std::string_view part = piece.substr(
          part_start, t == std::string_view::npos ? std::string_view::npos : t - part_start);
      // A part begins just after "<w:t", so its first '>' ends the opening tag, attributes
      // included: from ` xml:space="preserve">Hi</w:t>` comes "Hi". For "<w:tab/>" the part is
      // "ab/>" and whatever precedes the next "<w:t"; it has no "</w:t>", so it adds nothing.
      if (const std::size_t gt = part.find('>'); gt != std::string_view::npos) {
        const std::string_view rest = part.substr(gt + 1);
        if (const std::size_t end = rest.find("</w:t>"); end != std::string_view::npos)
          result.append(rest.substr(0, end));
      }
      if (t == std::string_view::npos) break;
      // Steps over the four characters of "<w:t"; without this the same tag would be found again
      // for ever.
      part_start = t + 4;
    }
    if (at == std::string_view::npos) break;
    // Four is the length of "<w:p" as well, so the next piece starts right behind the tag's
    // prefix.
    start = at + 4;
  }
  return result;
}

Result<std::string> parse_knowledge_document(const std::filesystem::path& path,
                                             std::string_view mime_type, std::stop_token stop) {
  for (auto type : kTextTypes) {
    // Types are compared as they stand, with no change of case and no parameters removed.
    if (mime_type != type) continue;
    auto text = read_utf8_file(path, stop);
    if (!text) return std::unexpected(CoreError::provider("Failed to read file: " + text.error()));
    return std::move(*text);
  }
  if (mime_type == "application/pdf") return parse_pdf(path, stop);
  if (mime_type == "application/msword") return parse_word(path, stop);
  if (mime_type == kDocxType) return parse_docx(path);
  // Any other type is tried as text, so an unknown label on a readable text file still works. The
  // type is named only when that attempt fails, together with the reason of the failed read.
  auto text = read_utf8_file(path, stop);
  if (!text) {
    return std::unexpected(CoreError::provider("Unsupported MIME type '" + std::string(mime_type) +
                                               "', fallback read failed: " + text.error()));
  }
  return std::move(*text);
}

}  // namespace tarsk::core
