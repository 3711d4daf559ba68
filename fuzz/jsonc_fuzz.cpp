// The JSON-with-comments reader of the coding tools' settings files and its
// splice editor (`core/repo/cli_config/jsonc.hpp`), over any text: the
// first byte picks the edit, the second the dialect (strict, comments,
// comments and closing commas), the rest is the text.
//
// Whatever the input: stripping keeps the text's length and every line
// feed, and turns only comment bytes and commas into spaces; a text with a
// NUL byte outside its comments reads in no dialect (the tools refuse it);
// a text without one
// that the strict reader reads, every dialect reads as the same value, and what a
// dialect reads the widest reads the same; a text that reads as
// an object is spliced back to itself byte for byte when nothing changes,
// and edited (members added, changed, removed, at the root and in its first
// object member) into text that reads back as the edited value, or refused
// for one of the two reasons an edit may not be made in the text (a
// comment inside a replaced value, a removed member whose earlier twin
// would be read); an edit that only adds members keeps every comment, in
// its order.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/compare.hpp"
#include "base/json/parse.hpp"
#include "core/repo/cli_config/jsonc.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::jsonc_target {
namespace {

using tarsk::core::cli_config::Json;
namespace cli = tarsk::core::cli_config;

// An edit of `object` picked by `choice`: the first member removed or
// changed, the gateway's members added, in the first object member too.
// False when it removed or changed a member.
bool edit(Json& object, std::uint8_t choice, int depth) {
  bool only_added = (choice & 3) == 0;
  if (!object.is_object()) return true;
  if ((choice & 1) && !object.empty()) object.erase(object.begin());
  if ((choice & 2) && !object.empty()) object.begin().value() = Json::array({1, "two"});
  // Setting a member the object has changes it.
  if ((choice & 4) && object.contains("apiKey")) only_added = false;
  if ((choice & 8) && object.contains("env")) only_added = false;
  if (choice & 4) object["apiKey"] = "tk-key";
  if (choice & 8) object["env"] = Json::object({{"ANTHROPIC_BASE_URL", "http://127.0.0.1:1"}});
  if (depth == 0) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (it->is_object()) {
        only_added = edit(*it, static_cast<std::uint8_t>(choice >> 4), 1) && only_added;
        break;
      }
    }
  }
  return only_added;
}

// Whether every comment of `text` stands in `edited`, in the same order.
bool comments_kept(std::string_view text, std::string_view edited,
                   const cli::StrippedJsonc& stripped) {
  std::size_t at = 0;
  for (const auto& [begin, end] : stripped.comments) {
    const std::size_t found = edited.find(text.substr(begin, end - begin), at);
    if (found == std::string_view::npos) return false;
    at = found + (end - begin);
  }
  return true;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(jsonc)(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t choice = data[0];
  const auto dialect = static_cast<cli::JsonDialect>(data[1] % 3);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  auto stripped = cli::strip_jsonc(text, dialect);
  if (stripped) {
    FUZZ_CHECK(stripped->text.size() == text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (stripped->text[i] == text[i]) continue;
      FUZZ_CHECK(stripped->text[i] == ' ');
      FUZZ_CHECK(text[i] != '\n');
    }
    for (const std::size_t comma : stripped->trailing_commas) FUZZ_CHECK(text[comma] == ',');
  } else {
    FUZZ_CHECK(!stripped.error().message.empty());
  }

  auto value = cli::parse_jsonc(text, dialect);
  // The strict reader ends its text at a NUL byte; the tools refuse one
  // outside a comment, and so does every dialect.
  const bool nul = text.find('\0') != std::string_view::npos;
  if (value && nul) {
    for (std::size_t at = text.find('\0'); at != std::string_view::npos;
         at = text.find('\0', at + 1)) {
      bool in_comment = false;
      for (const auto& [begin, end] : stripped->comments)
        in_comment = in_comment || (begin <= at && at < end);
      FUZZ_CHECK(in_comment);
    }
  }
  if (base::json::parse(text) && !nul) {
    FUZZ_CHECK(value.has_value());
    auto strict = cli::parse_jsonc(text, cli::JsonDialect::Strict);
    FUZZ_CHECK(strict.has_value());
    FUZZ_CHECK(base::json::same_members(*strict, *value));
  }
  if (!value || !value->is_object()) return 0;
  // What a dialect reads, a wider one reads the same.
  auto widest = cli::parse_jsonc(text, cli::JsonDialect::CommentsAndClosingCommas);
  FUZZ_CHECK(widest.has_value());
  FUZZ_CHECK(base::json::same_members(*widest, *value));

  const auto same = cli::splice_jsonc(text, *value, dialect);
  FUZZ_CHECK(same.has_value());
  FUZZ_CHECK(*same == text);

  Json changed = *value;
  const bool only_added = edit(changed, choice, 0);
  const auto spliced = cli::splice_jsonc(text, changed, dialect);
  if (!spliced) {
    const std::string& reason = spliced.error().message;
    FUZZ_CHECK(!only_added);
    FUZZ_CHECK((reason.starts_with("a comment inside the value of ") &&
                reason.ends_with(" would be lost")) ||
               reason.ends_with(" is repeated in its object"));
    return 0;
  }
  auto reread = cli::parse_jsonc(*spliced, dialect);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(base::json::same_members(*reread, changed));
  if (only_added) FUZZ_CHECK(comments_kept(text, *spliced, *stripped));
  return 0;
}

}  // namespace tarsk::fuzz::jsonc_target
