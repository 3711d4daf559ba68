// Read, Write and Edit against real files, sharing one run's read-file state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/base64.hpp"
#include "base/image/png_writer.hpp"
#include "base/json/value.hpp"
#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/tools/fileedit.hpp"
#include "cadrel-kit/tools/fileread.hpp"
#include "cadrel-kit/tools/filewrite.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

using tarsk::testing::read_file;
using tarsk::testing::TempDir;
using tarsk::testing::write_file;

// Every test gets its own folder and context, and the calls within one test share that context.
// What Read records in it is therefore what a later Write or Edit in the same test is checked
// against.
class FileTools : public ::testing::Test {
 protected:
  // The tools name files by this absolute path in their answers and use it as the key of the
  // read-file state, even when the input gave a relative name.
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  // The text of the answer; a ToolError as "ToolError: {display}".
  std::string run(const Tool& tool, const Json& input) {
    const auto outcome = tool.call(input, context_);
    // This return leaves last_is_error_ as the call before set it, so the flag says something only
    // after an answer without the "ToolError: " prefix.
    if (!outcome) return "ToolError: " + outcome.error().display();
    last_is_error_ = outcome->is_error;
    // Only the first content block is looked at, and at(0) throws when there is none, which fails
    // the test.
    const auto* text = std::get_if<ToolResultText>(&outcome->content.at(0));
    return text ? text->text : "(image)";
  }

  // Declared before context_, whose initializer takes its cwd from this folder; members are
  // initialized in the order of declaration.
  TempDir dir_;
  ToolContext context_{.cwd = dir_.path().string(), .shell = {}, .tool_text = "", .abort = {}};
  bool last_is_error_ = false;
  ReadTool read_;
  WriteTool write_;
  EditTool edit_;
};

TEST(ContentFingerprint, IsSipHash13WithZeroKeysAndATerminator) {
  // The values of Python's bytes hash with PYTHONHASHSEED=0 (SipHash-1-3,
  // keys 0) over the same bytes with 0xff appended.
  for (const char* text : {"abc", "", "a longer text of more than eight bytes\n", "字"}) {
    // The text goes to the shell in single quotes, so a line feed passes unchanged and the empty
    // text is still an argument, but a text holding a single quote could not be added here. The "%
    // 2**64" turns Python's signed hash into the unsigned value.
    const std::string command = std::string(
                                    "PYTHONHASHSEED=0 python3 -c 'import sys; "
                                    "print(format(hash(sys.argv[1].encode()+b\"\\xff\")"
                                    " % 2**64, \"x\"))' '") +
                                text + "' > fingerprint.txt";
    TempDir dir;
    // An assertion, because the shell creates the output file even when python3 cannot run, and
    // pop_back on the empty string read from it would be undefined.
    ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && " + command).c_str()), 0);
    std::string expected = read_file(dir / "fingerprint.txt");
    // Drops the line feed that print adds.
    expected.pop_back();
    EXPECT_EQ(content_fingerprint(text), expected) << text;
  }
}

TEST_F(FileTools, ReadWindowsAndNotes) {
  write_file(dir_ / "abc.txt", "a\nb\nc");
  write_file(dir_ / "crlf.txt", "a\r\nb\r\nc\r\n");
  // Only a CR directly before a line feed belongs to the line end. The last line here is "y\r",
  // and its CR has to show up in the answer.
  write_file(dir_ / "cr_last.txt", "x\r\n\ny\r");
  std::string many;
  for (int i = 1; i <= 2500; ++i) many += "l\n";
  write_file(dir_ / "many.txt", many);
  const struct {
    Json input;
    std::string text;
  } cases[] = {
      {{{"file_path", "abc.txt"}}, "1\ta\n2\tb\n3\tc\n"},
      {{{"file_path", at("crlf.txt")}}, "1\ta\n2\tb\n3\tc\n"},
      {{{"file_path", "abc.txt"}, {"offset", 1}, {"limit", 1}}, "2\tb\n\n(showing lines 2-2 of 3)"},
      {{{"file_path", "abc.txt"}, {"offset", 10}}, ""},
      {{{"file_path", "abc.txt"}, {"offset", 2}}, "3\tc\n"},
      {{{"file_path", "cr_last.txt"}, {"offset", 1}}, "2\t\n3\ty\r\n"},
      {{{"file_path", "abc.txt"}, {"limit", 0}}, "\n(showing lines 1-0 of 3)"},
      {{{"file_path", "abc.txt"}, {"offset", 1}, {"limit", 18446744073709551615ull}},
       "2\tb\n3\tc\n"},
      {{{"file_path", "abc.txt"}, {"offset", 1.5}, {"limit", -2}}, "1\ta\n2\tb\n3\tc\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(read_, c.input), c.text) << tarsk::base::json::compact(c.input);
  // Without a limit the window is 2000 lines, so 500 of the 2500 are left out and the note
  // follows.
  const std::string window = run(read_, {{"file_path", "many.txt"}});
  EXPECT_TRUE(window.starts_with("1\tl\n"));
  EXPECT_TRUE(window.ends_with("2000\tl\n\n(showing lines 1-2000 of 2500)"));
}

TEST_F(FileTools, ReadCutsLongOutputAtACharacter) {
  // Line 1 is "1\t" + 99997 bytes, so the third byte of "字" falls past 100000.
  std::string text = std::string(99997, 'x') + "字\nmore\n";
  write_file(dir_ / "long.txt", text);
  // The number, the tab and the x's take 99999 bytes, which leaves room for one byte of a
  // three-byte character, so the whole character is dropped. With limit 1 a line remains unread
  // too, and both notes appear.
  const std::string out = run(read_, {{"file_path", "long.txt"}, {"limit", 1}});
  EXPECT_EQ(
      out, "1\t" + std::string(99997, 'x') + "\n... (content truncated)\n(showing lines 1-1 of 2)");
  // The fingerprint covers the whole text, not what was shown.
  EXPECT_EQ(context_.read_file_state->lookup(at("long.txt")), content_fingerprint(text));
}

// The file is read in blocks of 1 MiB: a line end, a CR LF, a character
// and a bad byte at the first block's end give what a whole reading gives.
TEST_F(FileTools, ReadAcrossBlockEdges) {
  constexpr std::size_t kBlockEnd = (1 << 20) - 1;  // the first block's last byte
  std::string lines;  // 524287 lines of "a", ending just before kBlockEnd - 1
  for (std::size_t i = 0; i < kBlockEnd / 2; ++i) lines += "a\n";
  // The lines of "a" fill indexes 0 to 1048573. A tail's first byte is thus at 1048574, its second
  // at 1048575 as the last of the block, and its third opens the next block. In "b\r\nc\n" the
  // edge falls between CR and LF, and in "x\xc3\xa9\n" between the two bytes of one character.
  // Both UTF-8 errors name 1048575, where the broken character begins.
  const struct {
    std::string tail;  // its first byte at kBlockEnd - 1
    std::string shown;
  } cases[] = {
      {"b\r\nc\n", "524288\tb\n524289\tc\n"},
      {"b\nc", "524288\tb\n524289\tc\n"},
      {"x\xc3\xa9\n", "524288\tx\xc3\xa9\n"},
      {"z\r", "524288\tz\r\n"},
      {"x\xc3", "ToolError: IO error: incomplete UTF-8 sequence at byte index 1048575"},
      {"x\xc3\xff\n", "ToolError: IO error: invalid UTF-8 sequence at byte index 1048575"},
  };
  for (const auto& c : cases) {
    const std::string text = lines + c.tail;
    write_file(dir_ / "edge.txt", text);
    // The offset skips exactly the 524287 lines of "a", so the tail's first line is number 524288.
    EXPECT_EQ(run(read_, {{"file_path", "edge.txt"}, {"offset", 524287}}), c.shown) << c.tail;
    if (!c.shown.starts_with("ToolError")) {
      // The cases overwrite one file with differing texts, so a fingerprint left over from the
      // case before would not match.
      EXPECT_EQ(context_.read_file_state->lookup(at("edge.txt")), content_fingerprint(text));
    }
  }
  EXPECT_EQ(run(read_, {{"file_path", "edge.txt"}, {"offset", 1}, {"limit", 1}}),
            "ToolError: IO error: invalid UTF-8 sequence at byte index 1048575");
}

// A cancelled Read ends between blocks with the abort.
TEST_F(FileTools, ReadStopsAtTheAbort) {
  // Three blocks without a line feed, so the first line does not end before the file does.
  write_file(dir_ / "big.txt", std::string(3 << 20, 'x'));
  std::stop_source stop;
  // Stopped before the call starts, so the result does not depend on timing.
  stop.request_stop();
  context_.abort = stop.get_token();
  EXPECT_EQ(run(read_, {{"file_path", "big.txt"}, {"limit", 1}}), "ToolError: Tool aborted");
  // A Read that was cut short must leave no record, or a later Write would be compared with a text
  // nobody saw.
  EXPECT_FALSE(context_.read_file_state->lookup(at("big.txt")));
}

// Edit refuses a file past its limit from the file's size; Write over one
// still guards it by its fingerprint and writes it without a diff.
TEST_F(FileTools, EditRefusesAFileOverTheLimit) {
  // One byte past the limit, 67108864 + 1 = 67108865, the smallest size that is refused.
  const std::string big = std::string(kMaxEditFileBytes, 'x') + "\n";
  write_file(dir_ / "big.txt", big);
  EXPECT_EQ(run(edit_, {{"file_path", "big.txt"}, {"old_string", "x"}, {"new_string", "y"}}),
            "File is too large to edit: " + at("big.txt") +
                " is 67108865 bytes; files of up to 67108864 bytes (64 MiB) can be edited");
  // The refusal is an ordinary tool result marked as an error, not a ToolError, so the flag is set
  // and the text has no prefix.
  EXPECT_TRUE(last_is_error_);
  // Past the edit limit Read stops at the lines asked; the size and the part
  // read are what a later Write is checked against.
  EXPECT_EQ(run(read_, {{"file_path", "big.txt"}, {"limit", 0}}),
            "\n(showing lines 1-0; the file is larger than 67108864 bytes (64 MiB), so it was "
            "read only as far as these lines)");
  // The old bytes all stay and eight are added, so it is the size in the record that gives the
  // change away.
  write_file(dir_ / "big.txt", big + "changed\n");
  EXPECT_EQ(run(write_, {{"file_path", "big.txt"}, {"content", "small\n"}}),
            "File has been modified since last read. Please Read the file again before writing.");
  // Putting the same bytes back makes the record match again: size and content are compared, not
  // the time of the change.
  write_file(dir_ / "big.txt", big);
  EXPECT_EQ(run(write_, {{"file_path", "big.txt"}, {"content", "small\n"}}),
            "Updated file: " + at("big.txt") + " (6 bytes)");
  EXPECT_EQ(read_file(dir_ / "big.txt"), "small\n");
}

TEST_F(FileTools, ReadRefusals) {
  std::filesystem::create_directory(dir_ / "folder");
  write_file(dir_ / "latin1.txt", "caf\xe9\n");
  // No one opens the other end, so a plain blocking open would wait forever; the test finishing
  // shows that Read does not get that far.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The name looks harmless and lies in the folder, but it leads to an endless device, so the
  // refusal has to go by the target.
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero");
  // What the model can act on comes back as plain text, while a decoding failure or bad input
  // comes back as a ToolError. The last case passes a bare string instead of an object and is
  // treated as an object lacking the field.
  const struct {
    Json input;
    std::string text;
  } cases[] = {
      {{{"file_path", "/dev/zero"}}, "Cannot read device or proc files"},
      {{{"file_path", "/proc/self/status"}}, "Cannot read device or proc files"},
      {{{"file_path", "zero"}}, "Cannot read device or proc files"},
      {{{"file_path", "fifo"}}, "Cannot read device or proc files"},
      {{{"file_path", "missing.txt"}}, "File not found: " + at("missing.txt")},
      {{{"file_path", "folder"}},
       at("folder") + " is a directory, not a file. Use Bash with 'ls' to list directory "
                      "contents."},
      {{{"file_path", "latin1.txt"}},
       "ToolError: IO error: invalid UTF-8 sequence at byte index 3"},
      {{{"path", "x"}}, "ToolError: Invalid input: Missing 'file_path' field"},
      {Json("abc.txt"), "ToolError: Invalid input: Missing 'file_path' field"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(read_, c.input), c.text) << tarsk::base::json::compact(c.input);
  // The failed read leaves no record.
  EXPECT_FALSE(context_.read_file_state->lookup(at("latin1.txt")));
}

TEST_F(FileTools, ReadImages) {
  // Just the first four of the eight bytes that open a PNG. They are handed over as they are, and
  // the upper-case extension still gives image/png.
  write_file(dir_ / "PHOTO.PNG", "\x89PNG");
  write_file(dir_ / "empty.svg", "");
  auto outcome = read_.call({{"file_path", "PHOTO.PNG"}}, context_);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(
      outcome->content,
      (std::vector<ToolResultContentBlock>{ToolResultImage{{"base64", "image/png", "iVBORw=="}}}));
  // An empty image file is no error; its data is the empty string.
  outcome = read_.call({{"file_path", "empty.svg"}}, context_);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(
      outcome->content,
      (std::vector<ToolResultContentBlock>{ToolResultImage{{"base64", "image/svg+xml", ""}}}));
  // Images are not entered in the read-file state, so a later Write has no fingerprint to compare.
  EXPECT_FALSE(context_.read_file_state->lookup(at("PHOTO.PNG")));

  // An image the decoders know is decoded first: whole, it is given; cut
  // after its headers, it is refused. Past 20 MiB it is refused from its
  // size, unread.
  const std::vector<std::uint8_t> pixels(2 * 2 * 4, 0x7f);
  const auto png = tarsk::base::image::encode_png(pixels, 2, 2, 4);
  ASSERT_TRUE(png);
  const std::string whole(png->begin(), png->end());
  write_file(dir_ / "whole.png", whole);
  // Keeps the chunk name IDAT and two bytes after it: the header is complete, the pixel data is
  // not.
  write_file(dir_ / "cut.png", whole.substr(0, whole.find("IDAT") + 6));
  outcome = read_.call({{"file_path", "whole.png"}}, context_);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->content, (std::vector<ToolResultContentBlock>{ToolResultImage{
                                  {"base64", "image/png", tarsk::base::base64_encode(whole)}}}));
  // Only the beginning is compared, since the rest is the decoder's own text.
  EXPECT_THAT(run(read_, {{"file_path", "cut.png"}}),
              ::testing::StartsWith("Image file " + at("cut.png") + " could not be decoded: PNG"));
  write_file(dir_ / "large.jpg", "");
  // Sets the size without writing 20 MiB of data; a check by size needs no more.
  std::filesystem::resize_file(dir_ / "large.jpg", kMaxReadImageBytes + 1);
  EXPECT_EQ(run(read_, {{"file_path", "large.jpg"}}),
            "Image file is too large to read: " + at("large.jpg") +
                " is 20971521 bytes; images of up to 20971520 bytes (20 MiB) can be read");
  EXPECT_TRUE(last_is_error_);
}

TEST_F(FileTools, WriteCreatesUpdatesAndGuardsChangedFiles) {
  // Neither folder exists yet, so Write has to create both. The count is in bytes: "é" is one
  // character but two bytes in UTF-8.
  EXPECT_EQ(run(write_, {{"file_path", "new/dir/a.txt"}, {"content", "é"}}),
            "Created file: " + at("new/dir/a.txt") + " (2 bytes)");
  EXPECT_EQ(read_file(dir_ / "new/dir/a.txt"), "é");
  // Its own write is recorded: writing again passes the check.
  EXPECT_EQ(run(write_, {{"file_path", "new/dir/a.txt"}, {"content", "x\n"}}),
            "Updated file: " + at("new/dir/a.txt") +
                "\n\n--- a/new/dir/a.txt\n+++ b/new/dir/a.txt\n@@ -1,1 +1,1 @@\n-é\n+x\n");

  // Read, an outside change, then Write: refused, the outside change stays.
  write_file(dir_ / "b.txt", "one\n");
  // The answer is dropped; the call is made for the fingerprint it records.
  run(read_, {{"file_path", "b.txt"}});
  write_file(dir_ / "b.txt", "outside\n");
  // Read was given the relative name and Write the absolute one. Both must come to the same key,
  // or the outside change would go unnoticed.
  EXPECT_EQ(run(write_, {{"file_path", at("b.txt")}, {"content", "mine\n"}}),
            "File has been modified since last read. Please Read the file again before writing.");
  EXPECT_TRUE(last_is_error_);
  EXPECT_EQ(read_file(dir_ / "b.txt"), "outside\n");

  // Never read in this run: replaced, with the diff.
  write_file(dir_ / "c.txt", "old\n");
  EXPECT_EQ(run(write_, {{"file_path", "c.txt"}, {"content", "new\n"}}),
            "Updated file: " + at("c.txt") +
                "\n\n--- a/c.txt\n+++ b/c.txt\n@@ -1,1 +1,1 @@\n-old\n+new\n");
  // Not text: replaced without check or diff.
  write_file(dir_ / "bin.txt", "\xff\xfe");
  EXPECT_EQ(run(write_, {{"file_path", "bin.txt"}, {"content", ""}}),
            "Updated file: " + at("bin.txt") + " (0 bytes)");
}

TEST_F(FileTools, WriteAndEditRefuseWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "folder");
  // Write reports these as a ToolError, where Read answers the same two kinds of file with a plain
  // text.
  for (const char* name : {"fifo", "folder"}) {
    EXPECT_EQ(run(write_, {{"file_path", name}, {"content", "x"}}),
              "ToolError: IO error: " + at(name) + " is not a regular file");
  }
  EXPECT_EQ(run(edit_, {{"file_path", "fifo"}, {"old_string", "a"}, {"new_string", "b"}}),
            "ToolError: IO error: " + at("fifo") + " is not a regular file");
  // The device exists, so Edit's check for a missing file passes and the refusal comes from the
  // open.
  EXPECT_EQ(run(edit_, {{"file_path", "/dev/null"}, {"old_string", "a"}, {"new_string", "b"}}),
            "ToolError: IO error: /dev/null is not a regular file");
}

// A link is opened through its target (the file the permission check
// judged); the opens themselves never follow a link in the last component.
TEST_F(FileTools, LinksAreOpenedThroughTheirTargets) {
  write_file(dir_ / "real.txt", "a\n");
  std::filesystem::create_symlink("real.txt", dir_ / "link.txt");
  // The target and its folder are both missing, so writing through this link has to create "sub"
  // as well.
  std::filesystem::create_symlink("sub/created.txt", dir_ / "dangling.txt");
  std::filesystem::create_symlink("loop_b", dir_ / "loop_a");
  std::filesystem::create_symlink("loop_a", dir_ / "loop_b");

  EXPECT_EQ(run(read_, {{"file_path", "link.txt"}}), "1\ta\n");
  // The answer names the link as the caller gave it, although the bytes change in its target.
  EXPECT_TRUE(run(edit_, {{"file_path", "link.txt"}, {"old_string", "a"}, {"new_string", "b"}})
                  .starts_with("Edited file: " + at("link.txt") + "\n"));
  EXPECT_EQ(read_file(dir_ / "real.txt"), "b\n");
  EXPECT_EQ(run(write_, {{"file_path", "dangling.txt"}, {"content", "new\n"}}),
            "Created file: " + at("dangling.txt") + " (4 bytes)");
  EXPECT_EQ(read_file(dir_ / "sub" / "created.txt"), "new\n");
  // Both links are still links, so the writes went into the targets and did not put a new file in
  // the link's place.
  for (const char* name : {"link.txt", "dangling.txt"})
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / name)) << name;
  EXPECT_EQ(run(read_, {{"file_path", "loop_a"}}),
            "ToolError: IO error: Too many levels of symbolic links");

  // Called directly, without tool_open_path before it, so the name is still a link. The system's
  // error for that has the same text as a link loop.
  auto through_link = read_regular_file(dir_ / "link.txt");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().message, "Too many levels of symbolic links");
  EXPECT_FALSE(write_file_in_place(dir_ / "link.txt", "x").has_value());
  EXPECT_EQ(read_file(dir_ / "real.txt"), "b\n");
}

TEST_F(FileTools, EditReplacesExactlyAndGuardsChangedFiles) {
  write_file(dir_ / "e.txt", "alpha\r\nbeta\r\nalpha\r\n");
  // Matching is by exact bytes, so "alpha\nbeta" does not match the file's "alpha\r\nbeta". The
  // string "true" is not a boolean and leaves replace_all off, hence the refusal over two
  // occurrences.
  const struct {
    Json input;
    std::string text;
  } refusals[] = {
      {{{"file_path", "e.txt"}, {"old_string", "x"}, {"new_string", "x"}},
       "old_string and new_string must be different"},
      {{{"file_path", "none.txt"}, {"old_string", "x"}, {"new_string", "y"}},
       "File not found: " + at("none.txt")},
      {{{"file_path", "e.txt"}, {"old_string", "alpha\nbeta"}, {"new_string", "y"}},
       "old_string not found in " + at("e.txt") +
           ". Make sure the string matches exactly, including whitespace and indentation."},
      {{{"file_path", "e.txt"},
        {"old_string", "gamma"},
        {"new_string", "y"},
        {"replace_all", true}},
       "old_string not found in " + at("e.txt") +
           ". Make sure the string matches exactly, including whitespace and indentation."},
      {{{"file_path", "e.txt"},
        {"old_string", "alpha"},
        {"new_string", "y"},
        {"replace_all", "true"}},
       "old_string found 2 times in " + at("e.txt") +
           ". Either provide more context to make it unique, or set replace_all to true."},
      {{{"file_path", "e.txt"}, {"new_string", "y"}},
       "ToolError: Invalid input: Missing 'old_string' field"},
      {{{"file_path", "e.txt"}, {"old_string", "y"}},
       "ToolError: Invalid input: Missing 'new_string' field"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(run(edit_, c.input), c.text) << tarsk::base::json::compact(c.input);
  // No refusal may have written anything.
  EXPECT_EQ(read_file(dir_ / "e.txt"), "alpha\r\nbeta\r\nalpha\r\n");

  // The diff shows lines without their CR, while the file keeps CR LF on the lines that were not
  // replaced.
  EXPECT_EQ(run(edit_,
                {{"file_path", "e.txt"}, {"old_string", "alpha\r\nbeta"}, {"new_string", "gamma"}}),
            "Edited file: " + at("e.txt") +
                "\n\n--- a/e.txt\n+++ b/e.txt\n@@ -1,3 +1,2 @@\n-alpha\n-beta\n+gamma\n alpha\n");
  EXPECT_EQ(read_file(dir_ / "e.txt"), "gamma\r\nalpha\r\n");
  // Its own edit is recorded, so a second edit passes; replace_all counts.
  const std::string e = at("e.txt");
  // The diff header repeats the path as given, so an absolute one yields "a/" followed by a second
  // slash.
  EXPECT_EQ(
      run(edit_,
          {{"file_path", e}, {"old_string", "gamma"}, {"new_string", "g"}, {"replace_all", true}}),
      "Edited file: " + e + " (1 replacements)\n\n--- a/" + e + "\n+++ b/" + e +
          "\n@@ -1,2 +1,2 @@\n-gamma\n+g\n alpha\n");

  // Read, an outside change, then Edit: refused.
  run(read_, {{"file_path", "e.txt"}});
  write_file(dir_ / "e.txt", "changed\n");
  // The new content does contain "changed", so the refusal can only come from the fingerprint
  // check, which runs before the search.
  EXPECT_EQ(run(edit_, {{"file_path", "e.txt"}, {"old_string", "changed"}, {"new_string", "c"}}),
            "File has been modified since last read. Please Read the file again before editing.");
  EXPECT_EQ(read_file(dir_ / "e.txt"), "changed\n");
}

TEST_F(FileTools, EditWithAnEmptyOldString) {
  write_file(dir_ / "empty.txt", "");
  // An empty text has one place for an empty string, 0 characters + 1, so the match is unique
  // without replace_all.
  EXPECT_EQ(run(edit_, {{"file_path", "empty.txt"}, {"old_string", ""}, {"new_string", "hi\n"}}),
            "Edited file: " + at("empty.txt") +
                "\n\n--- a/empty.txt\n+++ b/empty.txt\n@@ -1,0 +1,1 @@\n+hi\n");
  EXPECT_EQ(read_file(dir_ / "empty.txt"), "hi\n");
  write_file(dir_ / "ten.txt", "0123456789");
  // Ten characters give 10 + 1 = 11 places: one before each and one at the end.
  EXPECT_EQ(run(edit_, {{"file_path", "ten.txt"}, {"old_string", ""}, {"new_string", "-"}}),
            "old_string found 11 times in " + at("ten.txt") +
                ". Either provide more context to make it unique, or set replace_all to true.");
  write_file(dir_ / "latin1.txt", "caf\xe9");
  // Here the file ends right after the lead byte, so the sequence is incomplete; with a line feed
  // behind it, it would be invalid.
  EXPECT_EQ(run(edit_, {{"file_path", "latin1.txt"}, {"old_string", "caf"}, {"new_string", "x"}}),
            "ToolError: IO error: incomplete UTF-8 sequence at byte index 3");
  EXPECT_EQ(read_file(dir_ / "latin1.txt"), "caf\xe9");
}

}  // namespace
}  // namespace cadrel
