// Hostile knowledge documents: small files that claim or unfold into far
// more than they hold. PDF and legacy Word files are read by a library and a
// helper program; each file here must end with a clear error or a bounded
// text, within the limits the reader sets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/retrieval/document_parser.hpp"
#include "core/testing/documents.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

// `total` bytes of `piece` repeated, deflated: raw for a ZIP entry, with the
// zlib wrapper for a PDF stream.
std::string deflate_repeated(std::string_view piece, std::size_t total, bool raw) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, raw ? -15 : 15, 9, Z_RLE), Z_OK);
  std::string block;
  while (block.size() < (1u << 20)) block += piece;
  std::string out;
  std::string buffer(1 << 16, '\0');
  std::size_t left = total;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t take = std::min(left, block.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(block.data());
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// A ZIP holding one deflated entry whose headers give `declared` as its
// inflated size, whatever the data inflates to.
std::string zip_with_declared_size(const std::string& name, const std::string& data,
                                   std::uint32_t declared) {
  auto header = [&](bool central) {
    std::string h;
    put32(h, central ? 0x02014b50 : 0x04034b50);
    if (central) put16(h, 20);
    put16(h, 20);  // version needed
    put16(h, 0);   // flags
    put16(h, 8);   // deflated
    put16(h, 0);
    put16(h, 0x21);
    put32(h, 0);  // CRC
    put32(h, static_cast<std::uint32_t>(data.size()));
    put32(h, declared);
    put16(h, static_cast<std::uint16_t>(name.size()));
    put16(h, 0);
    if (central) {
      put16(h, 0);
      put16(h, 0);
      put16(h, 0);
      put32(h, 0);
      put32(h, 0);  // the local header's offset
    }
    return h + name;
  };
  std::string zip = header(false) + data;
  const std::size_t directory = zip.size();
  zip += header(true);
  const std::size_t directory_size = zip.size() - directory;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 1);
  put16(zip, 1);
  put32(zip, static_cast<std::uint32_t>(directory_size));
  put32(zip, static_cast<std::uint32_t>(directory));
  put16(zip, 0);
  return zip;
}

// A PDF whose page tree and content are `pages` and `content` (a stream
// object's whole text).
std::string pdf_with(const std::string& pages, const std::string& content) {
  return testing::pdf_from_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      pages,
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      content,
  });
}

// A PDF 1.5 file whose catalog sits in an object stream that claims
// `objects` objects, found through a cross-reference stream.
std::string pdf_with_object_stream(std::int64_t objects) {
  std::string pdf = "%PDF-1.5\n";
  std::vector<std::size_t> offsets(6, 0);
  auto add = [&](int number, const std::string& body) {
    offsets[static_cast<std::size_t>(number)] = pdf.size();
    pdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  const std::string inside = "1 0 << /Type /Catalog /Pages 2 0 R >>";
  add(4, "<< /Type /ObjStm /N " + std::to_string(objects) + " /First 4 /Length " +
             std::to_string(inside.size()) + " >>\nstream\n" + inside + "\nendstream");
  std::string entries;
  auto entry = [&](int type, std::uint32_t field, std::uint16_t index) {
    entries += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) entries += static_cast<char>(field >> shift);
    entries += static_cast<char>(index >> 8);
    entries += static_cast<char>(index & 0xff);
  };
  offsets[5] = pdf.size();
  entry(0, 0, 0xffff);
  entry(2, 4, 0);  // the catalog: object stream 4, first entry
  for (int number = 2; number <= 5; ++number)
    entry(1, static_cast<std::uint32_t>(offsets[static_cast<std::size_t>(number)]), 0);
  pdf += "5 0 obj\n<< /Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R /Length " +
         std::to_string(entries.size()) + " >>\nstream\n" + entries + "\nendstream\nendobj\n";
  pdf += "startxref\n" + std::to_string(offsets[5]) + "\n%%EOF\n";
  return pdf;
}

std::string parse_outcome(const fs::path& path, std::string_view mime) {
  auto parsed = parse_knowledge_document(path, mime);
  return parsed ? "=" + std::to_string(parsed->size()) : "!" + parsed.error().message();
}

constexpr std::string_view kDocxMime =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

TEST(HostileDocuments, EndWithAClearErrorOrABoundedText) {
  tarsk::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string_view mime;
    std::function<void(const fs::path&)> write;
    // "=<size>" for a text of that size, "<<size>" for one of at most that
    // size, "!<error>" for an error, or a beginning the error must have
    // (ending in ": ").
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"bomb.docx", kDocxMime,
       [](const fs::path& path) {
         // 300 MiB of spaces inflating out of an entry that says 1000 bytes.
         tarsk::testing::write_file(
             path,
             zip_with_declared_size("word/document.xml",
                                    deflate_repeated(" ", std::size_t{300} << 20, true), 1000));
       },
       "!Failed to read document.xml: "},
      {"big.txt", "text/plain",
       [](const fs::path& path) {
         // 200 MB of NUL bytes (valid UTF-8), sparse on disk.
         tarsk::testing::write_file(path, "");
         fs::resize_file(path, 200'000'000);
       },
       "!Failed to read file: the text is larger than 64 MiB"},
      {"flate.pdf", "application/pdf",
       [](const fs::path& path) {
         // A page whose content inflates to 128 MiB of white space.
         const std::string stream = deflate_repeated(" ", std::size_t{128} << 20, false);
         tarsk::testing::write_file(
             path, pdf_with("<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                            "<< /Length " + std::to_string(stream.size()) +
                                " /Filter /FlateDecode >>\nstream\n" + stream + "\nendstream"));
       },
       "!Failed to extract PDF text: "},
      {"pages.pdf", "application/pdf",
       [](const fs::path& path) {
         tarsk::testing::write_file(path,
                                    pdf_with("<< /Type /Pages /Kids [3 0 R] /Count 2147483647 >>",
                                             "<< /Length 2 >>\nstream\n  \nendstream"));
       },
       "!Failed to extract PDF text: "},
      {"length.pdf", "application/pdf",
       [](const fs::path& path) {
         tarsk::testing::write_file(path,
                                    pdf_with("<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                             "<< /Length 99999999999 >>\nstream\n  \nendstream"));
       },
       "!Failed to extract PDF text: "},
      {"objects.pdf", "application/pdf",
       [](const fs::path& path) {
         tarsk::testing::write_file(path, pdf_with_object_stream(100'000'000));
       },
       "!Failed to extract PDF text: "},
      {"sectors.doc", "application/msword",
       [](const fs::path& path) {
         // A compound file header that claims two billion sectors of
         // allocation table.
         std::string header("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
         header.resize(0x18, '\0');
         put16(header, 0x3e);
         put16(header, 3);
         put16(header, 0xfffe);
         put16(header, 9);
         put16(header, 6);
         header.resize(0x2c, '\0');
         put32(header, 0x7fffffff);
         put32(header, 0);
         header.resize(512, '\xff');
         header.append(4096, 'A');
         tarsk::testing::write_file(path, header);
       },
       "!Failed to open Word document: "},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    c.write(path);
    const std::string got = parse_outcome(path, c.mime);
    if (c.outcome.starts_with("<")) {
      ASSERT_TRUE(got.starts_with("=")) << c.name << ": " << got;
      EXPECT_LE(std::stoull(got.substr(1)), std::stoull(c.outcome.substr(1))) << c.name;
    } else if (c.outcome.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.name;
    }
    fs::remove(path);
  }
}

// The text a helper program writes is held up to its cap: a reader that
// writes without end is stopped there.
TEST(HostileDocuments, WordTextPastItsCapIsRefused) {
  tarsk::testing::TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  tarsk::testing::write_file(bin / "antiword", "#!/bin/sh\nexec yes 'endless text'\n");
  fs::permissions(bin / "antiword", fs::perms::owner_all);
  tarsk::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  tarsk::testing::write_file(dir / "a.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  EXPECT_EQ(parse_outcome(dir / "a.doc", "application/msword"),
            "!Failed to extract Word document text: the text is larger than 64 MiB");
  // Its error text is held up to 64 KiB, the rest read and dropped.
  tarsk::testing::write_file(bin / "antiword",
                             "#!/bin/sh\nhead -c 1000000 /dev/zero | tr '\\0' e >&2\nexit 1\n");
  fs::permissions(bin / "antiword", fs::perms::owner_all);
  EXPECT_EQ(parse_outcome(dir / "a.doc", "application/msword"),
            "!Failed to open Word document: " + std::string(64 * 1024, 'e'));
}

}  // namespace
}  // namespace tarsk::core
