/*
 * Runs base64 data:image/ URIs through the streaming capture, which decodes them into staging
 * files and leaves a pending URL in the content and a marker in the display text. run() feeds one
 * text piece by piece and then finishes it; run_all_ways() repeats that under different splits and
 * demands equal outcomes. Further tests drive the capture directly to pin what is held back
 * between chunks, the size limit, who deletes the files and the folder's permissions. The last two
 * cover the marker for failed pending URLs and the redactor.
 */
#include "core/inline_media_stream.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "base/base64.hpp"
#include "core/inline_media.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;

// Pending ids are random: outputs are compared with each one written "ID".
std::string normalize(std::string text) {
  const std::string prefix(kPendingMediaUrlPrefix);
  for (std::size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + 1)) {
    text.replace(at + prefix.size(), 36, "ID");
  }
  return text;
}

// What one run leaves behind, reduced to values that compare equal across runs: file contents
// stand in for the random staging paths.
struct Outcome {
  std::string content;
  std::string display;
  std::string error;                // the first error's message, empty when none
  std::vector<std::string> staged;  // "mime:bytes" of each staged file
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "content=" << o.content << " display=" << o.display << " error=" << o.error << " staged=";
  for (const auto& s : o.staged) os << "[" << s << "]";
  return os;
}

// Feeds the text in pieces of the given sizes (the last piece takes the
// rest), then finishes; stops at the first error.
Outcome run(const fs::path& dir, const std::string& text, const std::vector<std::size_t>& sizes) {
  // Each run has its own capture on the same folder, so the check for an empty folder after a
  // failure relies on earlier captures having removed their files when they were destroyed.
  InlineMediaStreamCapture capture(dir / "staging");
  Outcome out;
  auto take = [&](const Result<StreamCaptureOutput>& r) {
    if (!r) {
      out.error = r.error().message();
      return false;
    }
    out.content += r->content_text;
    out.display += r->display_text;
    return true;
  };
  std::size_t pos = 0;
  // The sizes may add up to more than the text. substr() cuts the last piece short, but it throws
  // when pos itself lies past the end, so pos is tested before each call.
  for (std::size_t size : sizes) {
    if (pos >= text.size()) break;
    if (!take(stream_inline_image_to_staging(capture, text.substr(pos, size)))) break;
    pos += size;
  }
  if (out.error.empty() && pos < text.size()) {
    take(stream_inline_image_to_staging(capture, text.substr(pos)));
  }
  if (out.error.empty()) take(finish_inline_image_staging(capture));
  if (out.error.empty()) {
    for (const auto& s : capture.staged()) {
      EXPECT_EQ(fs::file_size(s.staging_path), s.size_bytes);
      EXPECT_TRUE(s.pending_url.starts_with(kPendingMediaUrlPrefix));
      out.staged.push_back(s.mime_type + ":" + read_file(s.staging_path));
    }
  } else {
    // What was passed on before the failure depends on the chunking.
    out.content.clear();
    out.display.clear();
    EXPECT_EQ(capture.state(), InlineMediaStreamCapture::State::Failed);
    EXPECT_TRUE(capture.staged().empty());
    if (fs::exists(dir / "staging")) {
      EXPECT_TRUE(fs::is_empty(dir / "staging"));
    }
  }
  out.content = normalize(out.content);
  return out;
}

class InlineMediaStreamTest : public ::testing::Test {
 protected:
  tarsk::testing::TempDir dir_;

  // Whole, byte by byte and in random chunks: the same outcome each way.
  Outcome run_all_ways(const std::string& text) {
    const Outcome whole = run(dir_.path(), text, {text.size()});
    EXPECT_EQ(run(dir_.path(), text, std::vector<std::size_t>(text.size(), 1)), whole) << text;
    // The fixed seed makes the splits repeat from one test run to the next, and the three rounds
    // draw on from one generator instead of repeating a split. Sizes run from 1 to 9, so the
    // eleven characters of "data:image/" are cut at least once.
    std::mt19937 random(7);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::size_t> sizes;
      for (std::size_t n = 0; n < text.size();)
        sizes.push_back(1 + random() % 9), n += sizes.back();
      EXPECT_EQ(run(dir_.path(), text, sizes), whole) << text;
    }
    return whole;
  }
};

// For an image outside code, content gets the pending URL where display gets the receiving marker.
// Inside code both get the omitted marker and nothing is staged, even when the backtick never
// closes. Expected failures have empty texts because run() clears them.
TEST_F(InlineMediaStreamTest, CasesGiveTheSameOutcomeHoweverChunked) {
  const std::string p = "tarsk-inline://pending/ID";
  static const std::string kRecv(kImageReceivingMarker);
  static const std::string kOmit(kImageDataOmittedMarker);
  // After "data:image/" a header of 32 characters is merely unfinished, while 33 is too long.
  // QUJDRA has six characters, no whole number of four-character groups. QQ== decodes to A with
  // the four spare bits of its second character zero; in QR== they are 0001, so it is refused
  // although its length is right.
  const struct {
    std::string text;
    Outcome expected;
  } cases[] = {
      {"plain text, no d", {"plain text, no d", "plain text, no d", "", {}}},
      {"![a](data:image/png;base64,QUJD) end",
       {"![a](" + p + ") end", "![a](" + kRecv + ") end", "", {"image/png:ABC"}}},
      {"<img src=\"DATA:Image/JPEG;BASE64,QUI=\">",
       {"<img src=\"" + p + "\">", "<img src=\"" + kRecv + "\">", "", {"image/jpeg:AB"}}},
      {"a ![x](data:image/gif;base64,QQ==) b ![y](data:image/webp;base64,QUJDRA==)",
       {"a ![x](" + p + ") b ![y](" + p + ")",
        "a ![x](" + kRecv + ") b ![y](" + kRecv + ")",
        "",
        {"image/gif:A", "image/webp:ABCD"}}},
      {"```\n![a](data:image/png;base64,QUJD)\n```\nafter",
       {"```\n![a](" + kOmit + ")\n```\nafter", "```\n![a](" + kOmit + ")\n```\nafter", "", {}}},
      {"`data:image/png;base64,QUJD` x", {"`" + kOmit + "` x", "`" + kOmit + "` x", "", {}}},
      {"`data:image/png x", {"`" + kOmit + " x", "`" + kOmit + " x", "", {}}},
      // A skipped header ends at the blank, though a comma comes later.
      {"`data:image/png x`, y", {"`" + kOmit + " x`, y", "`" + kOmit + " x`, y", "", {}}},
      // Closing rules: four tildes need four; two backticks need exactly two.
      {"~~~~\n~~~\ndata:image/png;base64,QUJD)",
       {"~~~~\n~~~\n" + kOmit + ")", "~~~~\n~~~\n" + kOmit + ")", "", {}}},
      {"``a`data:image/png;base64,QUJD)", {"``a`" + kOmit + ")", "``a`" + kOmit + ")", "", {}}},
      {"``a``data:image/png;base64,QUJD)",
       {"``a``" + p + ")", "``a``" + kRecv + ")", "", {"image/png:ABC"}}},
      // Ended by the finish with complete groups.
      {"data:image/png;base64,QUJD", {p, kRecv, "", {"image/png:ABC"}}},
      {"x data:image/svg+xml;base64,QUJD)",
       {"", "", "Unsupported inline image data URI header", {}}},
      {"data:image/jpg;base64,QUJD)", {"", "", "Unsupported inline image data URI header", {}}},
      {"data:image/" + std::string(33, 'p'),
       {"", "", "Inline image data URI header is too long", {}}},
      {"data:image/" + std::string(33, 'p') + ",QUJD)",
       {"", "", "Inline image data URI header is too long", {}}},
      {"data:image/" + std::string(32, 'p'),
       {"", "", "Inline image data URI ended before its payload", {}}},
      {"data:image/png;base64,)", {"", "", "Inline image data URI has an empty payload", {}}},
      {"data:image/png;base64,", {"", "", "Inline image data URI payload has an invalid size", {}}},
      {"data:image/png;base64,QUJDRA)",
       {"", "", "Inline image base64 payload has an invalid length", {}}},
      {"data:image/png;base64,QR==)",
       {"", "", "Validation error: Inline image base64 payload is invalid", {}}},
      {"data:image/png;base64,QR==QUJD)",
       {"", "", "Validation error: Inline image base64 payload is invalid", {}}},
      // Fewer than four characters after the padding: refused as data after
      // padding, whether or not the padding ended a chunk.
      {"data:image/png;base64,QQ==QU)",
       {"", "", "Validation error: Inline image base64 data continues after padding", {}}},
      {"data:image/png;base64,QQ==A",
       {"", "", "Validation error: Inline image base64 data continues after padding", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_all_ways(c.text), c.expected) << c.text;
  }
}

TEST_F(InlineMediaStreamTest, HoldsBackOnlyWhatMayStartAUri) {
  InlineMediaStreamCapture capture(dir_ / "staging");
  auto a = stream_inline_image_to_staging(capture, "see da").value();
  EXPECT_EQ(a, (StreamCaptureOutput{"see ", "see "}));
  // The held "da" joins "ta:Image/" to make the prefix, in mixed case. The last "d" is held in
  // turn and comes out as "dx" once the next chunk rules out a URI. Only the display text is
  // compared, as the content carries a random id.
  auto b = stream_inline_image_to_staging(capture, "ta:Image/png;base64,QUJD) d").value();
  EXPECT_EQ(b.display_text, std::string(kImageReceivingMarker) + ") ");
  auto c = stream_inline_image_to_staging(capture, "x").value();
  EXPECT_EQ(c, (StreamCaptureOutput{"dx", "dx"}));
  // The length is that of a tail which could still grow into the prefix, in either case: 1 for the
  // D, 10 for "DATA:IMAGE". The complete prefix gives 0, as nothing is left to wait for.
  EXPECT_EQ(data_image_prefix_tail_len("abc"), 0u);
  EXPECT_EQ(data_image_prefix_tail_len("abD"), 1u);
  EXPECT_EQ(data_image_prefix_tail_len("x DATA:IMAGE"), 10u);
  EXPECT_EQ(data_image_prefix_tail_len("data:image/"), 0u);
}

TEST_F(InlineMediaStreamTest, PaddingAcrossChunksAndFailedState) {
  InlineMediaStreamCapture capture(dir_ / "staging");
  ASSERT_TRUE(stream_inline_image_to_staging(capture, "data:image/png;base64,QUI="));
  EXPECT_EQ(stream_inline_image_to_staging(capture, "QUJD").error().message(),
            "Validation error: Inline image base64 data continues after padding");
  // The failure sticks: more text and the finish are both refused. The folder is empty while the
  // capture still lives, so the files go at the failure and not at destruction.
  EXPECT_EQ(stream_inline_image_to_staging(capture, "x").error().message(),
            "Inline media capture is already failed");
  EXPECT_EQ(finish_inline_image_staging(capture).error().message(),
            "Inline media capture is already failed");
  EXPECT_TRUE(fs::is_empty(dir_ / "staging"));

  // Padding in the middle of one chunk.
  InlineMediaStreamCapture second(dir_ / "staging");
  // A full group after padding has two messages: this one when both lie in one chunk, the one
  // above when a chunk ended at the padding. The text depends on the split, so this input cannot
  // go through run_all_ways().
  EXPECT_EQ(
      stream_inline_image_to_staging(second, "data:image/png;base64,QQ==QUJD)").error().message(),
      "Validation error: Inline image base64 padding is not terminal");
}

TEST_F(InlineMediaStreamTest, SizeLimitIsInclusiveAndFilesAreDropped) {
  const std::string group = "AAAA";  // three zero bytes
  InlineMediaStreamCapture capture(dir_ / "staging");
  ASSERT_TRUE(stream_inline_image_to_staging(capture, "![a](data:image/png;base64,"));
  // 65536 characters decode to 49152 bytes, so 682 blocks give 33521664 bytes and 10922 single
  // groups add 32766. That makes 33554430, two short of the limit, which is why the closing group
  // is "AAA=".
  const std::string block(64 * 1024, 'A');  // a whole number of groups
  std::size_t decoded = 0;
  while (decoded + block.size() / 4 * 3 <= MAX_INLINE_IMAGE_BYTES) {
    ASSERT_TRUE(stream_inline_image_to_staging(capture, block));
    decoded += block.size() / 4 * 3;
  }
  while (decoded + 3 <= MAX_INLINE_IMAGE_BYTES) {
    ASSERT_TRUE(stream_inline_image_to_staging(capture, group));
    decoded += 3;
  }
  // 33554432 is not a multiple of three: the last group carries two bytes.
  ASSERT_TRUE(stream_inline_image_to_staging(capture, "AAA=)"));
  ASSERT_EQ(capture.staged().size(), 1u);
  const fs::path staged = capture.staged().front().staging_path;
  EXPECT_EQ(fs::file_size(staged), MAX_INLINE_IMAGE_BYTES);
  EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "staging").permissions() & fs::perms::all, fs::perms::owner_all);

  // One group more than the limit fails, and every staging file goes.
  ASSERT_TRUE(stream_inline_image_to_staging(capture, "data:image/png;base64,"));
  for (decoded = 0; decoded + block.size() / 4 * 3 <= MAX_INLINE_IMAGE_BYTES;) {
    ASSERT_TRUE(stream_inline_image_to_staging(capture, block));
    decoded += block.size() / 4 * 3;
  }
  while (decoded + 3 <= MAX_INLINE_IMAGE_BYTES) {
    ASSERT_TRUE(stream_inline_image_to_staging(capture, group));
    decoded += 3;
  }
  // Six more bytes on 33554430 make 33554436, over the limit. The failure also removes the first
  // image, which was complete and within the limit.
  EXPECT_EQ(stream_inline_image_to_staging(capture, group + group).error().message(),
            "Validation error: Inline image exceeds the 32 MiB limit");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::is_empty(dir_ / "staging"));
}

// A staged file belongs to its StagedInlineImage: once taken, it outlives the capture and goes
// when the object does.
TEST_F(InlineMediaStreamTest, StagedImagesOwnTheirFiles) {
  std::vector<StagedInlineImage> taken;
  fs::path partial_dir = dir_ / "staging";
  {
    InlineMediaStreamCapture capture(partial_dir);
    ASSERT_TRUE(stream_inline_image_to_staging(capture, "data:image/png;base64,QUJD) "));
    ASSERT_TRUE(stream_inline_image_to_staging(capture, "data:image/png;base64,QUJD) "));
    taken = capture.take_staged();
    ASSERT_TRUE(stream_inline_image_to_staging(capture, "data:image/png;base64,QUJD"));
    EXPECT_EQ(tarsk::testing::names_in(partial_dir).size(), 3u);
  }  // the capture goes mid-payload: its open file goes with it
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(tarsk::testing::names_in(partial_dir).size(), 2u);
  const fs::path first = taken[0].staging_path;
  // Erasing the front element moves the second one into its place, so the move assignment has to
  // delete the file of the image it overwrites.
  taken.erase(taken.begin());
  EXPECT_FALSE(fs::exists(first));
  taken.clear();
  EXPECT_TRUE(fs::is_empty(partial_dir));
}

TEST_F(InlineMediaStreamTest, StagingFolderMustBePrivate) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir_ / "link");
  // The staging path is a link to another folder. The capture refuses it with an Io error, and
  // nothing is written through the link.
  InlineMediaStreamCapture capture(dir_ / "link");
  auto refused = stream_inline_image_to_staging(capture, "data:image/png;base64,QUJD");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::create_directories(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::all);
  ASSERT_TRUE(ensure_private_staging_dir(dir_ / "open"));
  EXPECT_EQ(fs::status(dir_ / "open").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(InlineMediaMarkersTest, MarkFailedPendingMedia) {
  EXPECT_EQ(mark_failed_pending_media("![a](tarsk-inline://pending/ab-1_Z) x"),
            "![a](" + std::string(kImageReceiveFailedMarker) + ") x");
  EXPECT_EQ(mark_failed_pending_media("a tarsk-inline://pending/ b tarsk-inline://pending/"),
            "a tarsk-inline://pending/ b tarsk-inline://pending/");
  // The id runs as far as its characters do.
  EXPECT_EQ(mark_failed_pending_media("tarsk-inline://pending/tarsk-inline://pending/x."),
            std::string(kImageReceiveFailedMarker) + "://pending/x.");
}

TEST(InlineMediaMarkersTest, Redactor) {
  const std::string r(kImageReceivingMarker);
  EXPECT_EQ(redact_inline_image_data("![a](data:image/png;base64,QUJD) <img src='DATA:image/x'>"),
            "![a](" + r + ") <img src='" + r + "'>");
  EXPECT_EQ(redact_inline_image_data("tail data:image/png;base64,QUJD"), "tail " + r);
  EXPECT_EQ(redact_inline_image_data("ends in da"), "ends in da");

  InlineImageRedactor chunked;
  // The marker comes out in the chunk that completes the prefix, before the payload has ended.
  // "JD" then adds nothing to show, which push() reports as nullopt and not as an empty string.
  EXPECT_EQ(chunked.push("x da"), "x ");
  EXPECT_EQ(chunked.push("ta:image/png;base64,QU"), r);
  EXPECT_EQ(chunked.push("JD"), std::nullopt);
  EXPECT_EQ(chunked.push(") y"), ") y");
  EXPECT_EQ(chunked.finish(), "");
}

}  // namespace
}  // namespace tarsk::core
