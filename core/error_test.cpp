/*
 * Pins the exact texts that errors display, the JSON of coded errors, and the form of fresh ids.
 * Expected strings are compared whole, so a changed prefix, key order or escape fails here.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace tarsk::core {
namespace {

TEST(CoreErrorTest, DisplayTexts) {
  // The operating system case relies on the platform's own message and number for a missing file,
  // 2 on Linux.
  static const struct {
    CoreError error;
    const char* display;
  } cases[] = {
      {CoreError(base::sqlite::Error{1, "no such table: x"}), "Database error: no such table: x"},
      {CoreError::provider("p"), "Provider error: p"},
      {CoreError::gateway("g"), "Gateway error: g"},
      {CoreError::crypto("c"), "Crypto error: c"},
      {CoreError::not_found("Conversation abc"), "Not found: Conversation abc"},
      {CoreError::validation("v"), "Validation error: v"},
      {CoreError::io("disk full"), "IO error: disk full"},
      {CoreError(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO error: No such file or directory (os error 2)"},
      {CoreError::coded("EMBEDDING_ARTIFACT_BUSY", nlohmann::ordered_json::object()),
       R"({"code":"EMBEDDING_ARTIFACT_BUSY","args":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(CoreErrorTest, CodedJsonKeepsCodeFirstAndArgsOrder) {
  nlohmann::ordered_json args;
  // Sorted keys would put "bytes" before "limit", so this insertion order shows that nothing sorts
  // them.
  args["limit"] = 5000;
  args["bytes"] = 6001;
  EXPECT_EQ(CoreError::coded("MEMORY_L1_TOO_LARGE", args).display(),
            R"({"code":"MEMORY_L1_TOO_LARGE","args":{"limit":5000,"bytes":6001}})");

  // An inner "code" must stay within "args" and leave the outer one alone.
  nlohmann::ordered_json tricky;
  tricky["code"] = "inner";
  tricky["reason"] = "quote \" backslash \\ line\nbreak 中文";
  EXPECT_EQ(
      CoreError::coded("X\"Y", tricky).display(),
      "{\"code\":\"X\\\"Y\",\"args\":{\"code\":\"inner\",\"reason\":\"quote \\\" backslash \\\\ "
      "line\\nbreak 中文\"}}");

  // A Linux path need not be UTF-8: the bad byte is written as U+FFFD, no throw.
  nlohmann::ordered_json path;
  // The escape ends at the dot, which is no hexadecimal digit, so the string holds the single byte
  // 0xff.
  path["path"] = std::string("/tmp/a\xff.txt");
  EXPECT_EQ(CoreError::coded("FILE_MISSING", path).display(),
            "{\"code\":\"FILE_MISSING\",\"args\":{\"path\":\"/tmp/a\uFFFD.txt\"}}");
}

TEST(NewUuidTest, IsRandomVersionFourInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid();
    // Ends the test on a wrong length, so the fixed indexes below stay inside the string.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 is the high half of byte 8: two bits fixed, two random, hence four possible digits.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id)
      EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 200 entries mean no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tarsk::core
