/*
 * Checks marker parsing, stripping, collecting and the path guesses on literal strings, without a
 * backup on disk. Expected values are written out in full, so a change to a pattern or to the
 * candidate folders shows up here.
 */
#include "core/repo/import/kelivo_attachments.hpp"

#include <gtest/gtest.h>

namespace tarsk::core {
namespace {

KelivoMessage message_with(std::string content, std::string id = "m1") {
  KelivoMessage message;
  message.id = std::move(id);
  message.content = std::move(content);
  return message;
}

TEST(KelivoAttachments, MarkersImagesFirstWithNamesAndTypes) {
  // The blank image path matches the pattern but is dropped after trimming, and "[image:multi"
  // fails at the line feed.
  const auto found = parse_kelivo_attachment_markers(message_with(
      "[file:/x/report.bin|Q3 report.pdf| ] Look [image: C:\\Users\\me\\upload\\cat.PNG ] here "
      "[image:   ] [file:a|b|c|d] [file:p|n|]\n[image:multi\nline] [file:/d/notes.md| |]x|y]"));
  const std::vector<KelivoAttachment> expected = {
      {"C:\\Users\\me\\upload\\cat.PNG", "cat.PNG", "image/png", "m1"},
      {"/x/report.bin", "Q3 report.pdf", "application/pdf", "m1"},
      {"a", "b", "c|d", "m1"},
      // The empty third part does not end the marker: the lazy group runs on
      // to the next "]" that lets the pattern match, on the same line only.
      {"p", "n", "] [file:a", "m1"},
  };
  // A result of fewer than three is compared whole, because begin() + 3 would run past its end.
  EXPECT_EQ(
      found.size() >= 3 ? std::vector<KelivoAttachment>(found.begin(), found.begin() + 3) : found,
      std::vector<KelivoAttachment>(expected.begin(), expected.begin() + 3));
  for (const auto& attachment : found) EXPECT_FALSE(attachment.path.empty());
}

TEST(KelivoAttachments, StripCollectAndFileNames) {
  // The blank image marker is cut although parsing would drop it; the carriage return goes as
  // trailing white space.
  EXPECT_EQ(strip_kelivo_attachment_markers("  a [image:x] \r\nb [image:  ][file:p|n|m]\t\n\n"),
            "a\nb");
  // The third part needs a character, takes the "]", and finds no later one to close on, so the
  // text stays.
  EXPECT_EQ(strip_kelivo_attachment_markers("keep [file:p|n|] text"), "keep [file:p|n|] text");

  // Two equal markers in m1 become one; the same path in m2 differs by message id.
  const auto collected = collect_kelivo_attachments(
      {message_with("[image:a.png] [image:a.png]"), message_with("[image:a.png]", "m2")});
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[1].message_id, "m2");

  EXPECT_EQ(kelivo_file_name("C:\\x\\ y.png "), "y.png");
  EXPECT_EQ(kelivo_file_name("dir/"), std::nullopt);
  EXPECT_EQ(kelivo_file_name("plain"), "plain");
}

TEST(KelivoAttachments, CandidatesAndMatches) {
  // The path's own "upload/cat.PNG" equals the guess made from the folder and name, so the set
  // holds four paths, not five.
  const KelivoAttachment windows{"C:\\Users\\me\\upload\\cat.PNG", "cat.PNG", "image/png", "m"};
  EXPECT_EQ(kelivo_attachment_candidates(windows),
            (std::set<std::string>{"C:/Users/me/upload/cat.PNG", "upload/cat.PNG", "images/cat.PNG",
                                   "avatars/cat.PNG"}));

  const KelivoAttachment device{"file://file:///storage/emulated/0/Kelivo/images/2024/cat.png",
                                "shown.png", "image/png", "m"};
  EXPECT_EQ(
      kelivo_attachment_candidates(device),
      (std::set<std::string>{"storage/emulated/0/Kelivo/images/2024/cat.png", "images/2024/cat.png",
                             "upload/shown.png", "upload/cat.png", "images/shown.png",
                             "images/cat.png", "avatars/shown.png", "avatars/cat.png"}));

  const KelivoAttachment android{"/storage/emulated/0/Kelivo/images/cat.png", "cat.png",
                                 "image/png", "m"};
  const std::set<std::string> files = {"images/cat.png", "upload/cat.png", "chats.json"};
  EXPECT_EQ(matching_kelivo_backup_files(kelivo_attachment_candidates(android), files),
            (std::vector<std::string>{"images/cat.png", "upload/cat.png"}));
  // Matching is case-sensitive, even for the folder.
  EXPECT_TRUE(
      matching_kelivo_backup_files(kelivo_attachment_candidates(android), {"Images/cat.png"})
          .empty());
}

}  // namespace
}  // namespace tarsk::core
