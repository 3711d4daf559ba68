/*
 * Chooses the path of a conversation's workspace folder from the settings, the conversation id and
 * its creation time. A base text picked by the naming strategy is sanitized into one path
 * component, joined to the configured or default root, and given suffixes until the path is free
 * on disk. The disk is only looked at; nothing is created here.
 */
#include "core/repo/agent/agent_workspace.hpp"

#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "base/unicode.hpp"
#include "core/error.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::core {
namespace {

namespace unicode = base::unicode;

constexpr std::string_view kDefaultDatetimePattern = "YYYY-MM-DD-HH-mm-ss";
constexpr int kMaxSuffixNumber = 9999;

// The hyphen counts as bad although it is also the replacement, so hyphens already in the text
// merge with replaced neighbours: "a:-/b" becomes "a-b".
bool is_bad_character(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U'-':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return false;
  }
}

// Returns a view into `text`, which must outlive it; a text made only of blanks, hyphens and dots
// gives an empty view.
std::string_view trim_name_ends(std::string_view text) {
  constexpr std::string_view kTrimmed = " -.";
  auto first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kTrimmed);
  return text.substr(first, last - first + 1);
}

std::string or_workspace(std::string_view text) {
  return text.empty() ? std::string("workspace") : std::string(text);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never scanned again. `from`
  // must not be empty.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

std::string fill_datetime_pattern(std::string pattern, std::int64_t created) {
  std::time_t when = static_cast<std::time_t>(created);
  std::tm local{};
  // A time that does not fit `time_t`, or whose year does not fit `tm`, falls back to second 0,
  // also shown in local time.
  if (static_cast<std::int64_t>(when) != created || localtime_r(&when, &local) == nullptr) {
    when = 0;
    localtime_r(&when, &local);
  }
  // Letter case matters: "MM" is the month and "mm" the minute.
  replace_all(pattern, "YYYY", fmt::format("{:04}", local.tm_year + 1900));
  replace_all(pattern, "MM", fmt::format("{:02}", local.tm_mon + 1));
  replace_all(pattern, "DD", fmt::format("{:02}", local.tm_mday));
  replace_all(pattern, "HH", fmt::format("{:02}", local.tm_hour));
  replace_all(pattern, "mm", fmt::format("{:02}", local.tm_min));
  replace_all(pattern, "ss", fmt::format("{:02}", local.tm_sec));
  return pattern;
}

// A path whose attributes cannot be read counts as free.
bool path_taken(const std::filesystem::path& path) {
  std::error_code ec;
  // Links are not followed, so a link whose target is missing still counts as taken.
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return false;
  return status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::string sanitize_workspace_name(std::string_view text) {
  std::string out;
  bool in_bad_run = false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto decoded = unicode::decode_utf8(text, pos);
    // A malformed byte has no character to keep: it counts as a bad one.
    if (decoded.fault || is_bad_character(decoded.code_point)) {
      if (!in_bad_run) out += '-';
      in_bad_run = true;
    } else {
      out.append(text.substr(pos, decoded.length));
      in_bad_run = false;
    }
    pos += decoded.length;
  }
  std::string name = or_workspace(trim_name_ends(out));
  // The cut can expose a blank, dot or hyphen at the new end, so the ends are trimmed again.
  return or_workspace(trim_name_ends(unicode::cut_utf8(name, kMaxWorkspaceNameBytes)));
}

// The suffix is kept whole and the base gives up bytes for it: the tail "-ab12cd34" leaves the
// base 9 bytes less than the maximum. `base` is only cut and trimmed here, so it must already be
// sanitized.
std::string compose_workspace_name(std::string_view base, std::string_view suffix) {
  std::string tail = "-" + sanitize_workspace_name(suffix);
  // A sanitized suffix may fill the whole maximum, and the added hyphen then makes the tail longer
  // than it; the unsigned subtraction would wrap, so the base gets 1 byte instead.
  std::size_t limit =
      tail.size() <= kMaxWorkspaceNameBytes - 1 ? kMaxWorkspaceNameBytes - tail.size() : 1;
  return or_workspace(trim_name_ends(unicode::cut_utf8(base, limit))) + tail;
}

std::string workspace_base_text(const AppSettings& settings, std::string_view id,
                                std::int64_t created) {
  const std::string& strategy = settings.agent_workspace_name_strategy;
  if (strategy == "created_datetime") {
    std::string_view pattern;
    if (settings.agent_workspace_datetime_format)
      pattern = unicode::trim_white_space(*settings.agent_workspace_datetime_format);
    if (pattern.empty()) pattern = kDefaultDatetimePattern;
    return fill_datetime_pattern(std::string(pattern), created);
  }
  if (strategy == "created_timestamp") return std::to_string(created);
  // Any other strategy value, including an unknown one, uses the id.
  return std::string(id);
}

std::filesystem::path create_agent_workspace_dir(const AppSettings& settings, std::string_view id,
                                                 std::int64_t created) {
  std::filesystem::path root;
  std::string_view configured;
  if (settings.agent_workspace_root)
    configured = unicode::trim_white_space(*settings.agent_workspace_root);
  if (!configured.empty()) {
    root = std::filesystem::path(std::string(configured));
  } else {
    // Without a home folder this becomes the relative path "workspace".
    root = tarsk_home_dir().value_or(std::filesystem::path()) / "workspace";
  }

  std::string name = sanitize_workspace_name(workspace_base_text(settings, id, created));
  std::string tag = sanitize_workspace_name(id.empty() ? std::string_view("conv")
                                                       : unicode::first_code_points(id, 8));

  // For the name "notes" and the tag "ab12cd34" the order tried is "notes", "notes-ab12cd34",
  // "notes-ab12cd34-2" and so on up to "-9999".
  if (auto path = root / name; !path_taken(path)) return path;
  if (auto path = root / compose_workspace_name(name, tag); !path_taken(path)) return path;
  for (int k = 2; k <= kMaxSuffixNumber; ++k) {
    auto path = root / compose_workspace_name(name, fmt::format("{}-{}", tag, k));
    if (!path_taken(path)) return path;
  }
  // Once the numbers run out, a random suffix ends the search, so the function still returns a
  // path.
  std::string fresh = new_uuid().substr(0, 8);
  return root / compose_workspace_name(name, fresh);
}

}  // namespace tarsk::core
