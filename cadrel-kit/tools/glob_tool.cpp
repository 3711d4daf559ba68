/*
 * Finds files by a glob pattern, walking folders from the deepest one the pattern names literally.
 * The pattern is compiled to tokens and matched against whole path texts, while the walk itself
 * decides how deep to go. Both halves are needed: a "*" token also matches "/", so for a pattern
 * such as "*.rs" it is the depth limit that keeps files of subfolders out. The walk is bounded by
 * entries, time and matches, and what it found is sorted newest first.
 */
#include "cadrel-kit/tools/glob_tool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/unicode.hpp"
#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/tools/tool_input.hpp"

namespace cadrel {

namespace {

namespace fs = std::filesystem;
namespace unicode = tarsk::base::unicode;
using Kind = GlobPattern::Token::Kind;

constexpr std::array<std::string_view, 9> kSkippedNames = {
    ".git",   "node_modules", ".next", "__pycache__",          ".mypy_cache",
    "target", "dist",         "build", ".tarsk-skills-runtime"};

// Pattern and path are both compared by code point, so "?" takes one character even where it is
// several bytes long.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = unicode::decode_utf8(text, at);
    out.push_back(decoded.code_point);
    at += decoded.length;
  }
  return out;
}

// Empty pieces are kept: "/a" gives "" and "a", and an empty text gives one empty piece. The
// pieces are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string syntax_error(std::size_t position, std::string_view reason) {
  return "Pattern syntax error near position " + std::to_string(position) + ": " +
         std::string(reason);
}

GlobPattern::Token token_of(Kind kind, char32_t c = 0) {
  GlobPattern::Token token;
  token.kind = kind;
  token.c = c;
  return token;
}

// Tests one character against a token that takes exactly one. The two sequence kinds are handled
// in GlobPattern::matches and answer false here. No kind treats "/" specially, so "?" and a
// negated class can match it.
bool token_matches(const GlobPattern::Token& token, char32_t c) {
  switch (token.kind) {
    case Kind::Char:
      return token.c == c;
    case Kind::AnyChar:
      return true;
    case Kind::Class: {
      bool within = false;
      for (const auto& [low, high] : token.ranges) within |= low <= c && c <= high;
      return within != token.negated;
    }
    case Kind::AnySequence:
    case Kind::AnyFolders:
      return false;
  }
  return false;
}

// The path's components, "." left out except at the start and empty ones
// (a trailing separator) left out.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

// The path relative to the base, or none when it is not inside it.
std::optional<std::string> relative_to(const fs::path& path, const fs::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  // Whole components are compared, so "/w/src2" is not inside "/w/src". A path equal to the base
  // gives an empty text, not none.
  if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
  std::string out;
  for (std::size_t i = b.size(); i < p.size(); ++i) {
    if (i > b.size()) out += '/';
    out += p[i];
  }
  return out;
}

struct Match {
  std::string path;
  struct timespec modified;
};

// Equal times answer false both ways, as a sort's ordering must; the stable sort then keeps such
// files in the order found.
bool newer(const Match& a, const Match& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  const auto chars = code_points(pattern);
  GlobPattern compiled;
  auto& tokens = compiled.tokens_;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == '?') {
      tokens.push_back(token_of(Kind::AnyChar));
      ++i;
    } else if (c == '*') {
      const std::size_t old = i;
      while (i < chars.size() && chars[i] == '*') ++i;
      const std::size_t count = i - old;
      if (count > 2) {
        return std::unexpected(
            syntax_error(old + 2, "wildcards are either regular `*` or recursive `**`"));
      }
      if (count == 2) {
        if (i == 2 || chars[i - count - 1] == '/') {
          if (i < chars.size() && chars[i] == '/') {
            // "**/": whole folders, none included.
            ++i;
            tokens.push_back(token_of(Kind::AnyFolders));
            continue;
          }
          if (i != chars.size()) {
            return std::unexpected(
                syntax_error(i, "recursive wildcards must form a single path component"));
          }
        } else {
          return std::unexpected(
              syntax_error(old - 1, "recursive wildcards must form a single path component"));
        }
      }
      // A closing "**" gets the same token as "*". The difference between them is made in
      // GlobTool::call, where a "**" piece lifts the depth limit.
      if (tokens.empty() || tokens.back().kind != Kind::AnySequence)
        tokens.push_back(token_of(Kind::AnySequence));
    } else if (c == '[') {
      // "[!" takes at least one member before its "]", "[" too; a "]"
      // right after the opening is a member.
      const bool negated = i + 1 < chars.size() && chars[i + 1] == '!';
      const std::size_t first = i + (negated ? 2 : 1);
      std::optional<std::size_t> close;
      if (first < chars.size()) {
        for (std::size_t k = first + 1; k < chars.size(); ++k) {
          if (chars[k] == ']') {
            close = k;
            break;
          }
        }
      }
      if (!close) return std::unexpected(syntax_error(i, "invalid range pattern"));
      Token token = token_of(Kind::Class);
      token.negated = negated;
      for (std::size_t k = first; k < *close;) {
        // A "-" makes a range only with a member on both sides before the close: "[a-z0]" holds a
        // to z and 0, while "[a-]" holds "a" and "-".
        if (k + 2 < *close && chars[k + 1] == '-') {
          token.ranges.emplace_back(chars[k], chars[k + 2]);
          k += 3;
        } else {
          token.ranges.emplace_back(chars[k], chars[k]);
          ++k;
        }
      }
      tokens.push_back(std::move(token));
      i = *close + 1;
    } else {
      tokens.push_back(token_of(Kind::Char, c));
      ++i;
    }
  }
  return compiled;
}

bool GlobPattern::matches(std::string_view text) const {
  const auto chars = code_points(text);
  // reached[j]: the tokens taken so far can match the first j characters.
  // One pass per token keeps the time at tokens x characters, and a "**/"
  // (which may stop only after a "/") needs no back-tracking rules.
  std::vector<char> reached(chars.size() + 1, 0);
  std::vector<char> next(chars.size() + 1, 0);
  reached[0] = 1;
  for (const Token& token : tokens_) {
    bool any = false;  // some position before j is reached
    for (std::size_t j = 0; j <= chars.size(); ++j) {
      switch (token.kind) {
        case Kind::AnySequence:
          // Updated before it is stored, so the sequence may be empty and end where it began.
          any = any || reached[j];
          next[j] = any;
          break;
        case Kind::AnyFolders:
          // Uses the flag before updating it, since a folder must end after an earlier position.
          // At j = 0 the flag is still false, which keeps chars[j - 1] from being read out of
          // range.
          next[j] = reached[j] || (any && chars[j - 1] == '/');
          any = any || reached[j];
          break;
        default:
          next[j] = j > 0 && reached[j - 1] && token_matches(token, chars[j - 1]);
          any = any || next[j];
          break;
      }
    }
    if (!any) return false;
    // The swapped-out row needs no clearing, because the next pass assigns all its positions.
    std::swap(reached, next);
  }
  // The whole text must be used up; a match of just its beginning does not count.
  return reached[chars.size()] != 0;
}

std::string literal_glob_prefix(std::string_view pattern) {
  std::string prefix;
  bool first = true;
  for (auto piece : split(pattern, '/')) {
    if (piece.find_first_of("*?[{") != std::string_view::npos) break;
    if (!first) prefix += '/';
    prefix.append(piece);
    first = false;
  }
  return prefix;
}

std::string_view GlobTool::description() const {
  return "Fast file pattern matching tool. Supports glob patterns like \"**/*.rs\" or "
         "\"src/**/*.ts\". Returns matching file paths sorted by modification time.";
}

ToolInputSchema GlobTool::input_schema() const {
  return object_input_schema(
      {{"pattern", schema_property("string", "The glob pattern to match files against")},
       {"path",
        schema_property("string", "The directory to search in (defaults to working directory)")}},
      {"pattern"});
}

ToolOutcome GlobTool::call(const Json& input, const ToolContext& context) const {
  const auto raw = input_string(input, "pattern");
  if (!raw) return std::unexpected(ToolError::invalid_input("Missing 'pattern' field"));
  std::string pattern(unicode::trim_white_space(*raw));
  if (pattern.empty()) return std::unexpected(ToolError::invalid_input("Empty glob pattern"));
  if (pattern == "." || pattern == "./") pattern = "*";

  const std::string base_text = input_string(input, "path").value_or(context.cwd);
  const fs::path base = resolve_tool_path(context.cwd, base_text);
  auto compiled = GlobPattern::compile(pattern);
  if (!compiled)
    return std::unexpected(
        ToolError::execution_failed("Invalid glob pattern: " + compiled.error()));

  const bool absolute = pattern.starts_with('/');
  const std::string prefix = literal_glob_prefix(pattern);
  const fs::path root = absolute         ? fs::path(prefix.empty() ? "/" : prefix)
                        : prefix.empty() ? base
                                         : base / prefix;
  std::size_t literal_pieces = 0;
  for (auto piece : split(prefix, '/')) literal_pieces += piece.empty() ? 0 : 1;
  std::optional<std::size_t> depth_limit;
  {
    const auto pieces = split(pattern, '/');
    bool recursive = false;
    std::size_t remaining = 0;
    for (std::size_t k = std::min(literal_pieces, pieces.size()); k < pieces.size(); ++k) {
      recursive |= pieces[k] == "**";
      ++remaining;
    }
    if (!recursive) depth_limit = std::max<std::size_t>(remaining, 1);
  }

  auto entry_matches = [&](const fs::path& path) {
    // A name that is not UTF-8 is matched with U+FFFD for its bad bytes.
    if (absolute) return compiled->matches(unicode::to_utf8_lossy(path.native()));
    // Relative to the base, not to the root, because the compiled pattern still includes its
    // literal prefix.
    const auto relative = relative_to(path, base);
    return relative && compiled->matches(unicode::to_utf8_lossy(*relative));
  };

  std::vector<Match> matches;
  bool bounded = false;
  struct stat root_info {};
  // A literal pattern can name a file itself; there is then no folder to walk and the file is the
  // single match.
  if (::stat(root.c_str(), &root_info) == 0 && !S_ISDIR(root_info.st_mode) && entry_matches(root)) {
    matches.push_back({shown_file_name(root.native()), root_info.st_mtim});
  } else {
    const auto started = std::chrono::steady_clock::now();
    std::size_t examined = 0;
    std::vector<std::pair<fs::path, std::size_t>> stack{{root, 0}};
    while (!stack.empty() && !bounded) {
      auto [folder, depth] = std::move(stack.back());
      stack.pop_back();
      // Checked between folders, so a folder once opened is listed on unless the match bound stops
      // it. Matches found before the stop are kept.
      if (context.abort.stop_requested() || examined >= bounds_.entries ||
          std::chrono::steady_clock::now() - started > bounds_.time) {
        bounded = true;
        break;
      }
      // A confined call lists beneath the folder the run holds: a folder
      // swapped for a link after the permission check is not listed.
      const std::string shown = path_text(folder);
      tarsk::base::UniqueFd opened(-1);
      if (context.confinement) {
        const auto followed = tool_open_path(folder);
        if (!followed) continue;
        auto confined =
            open_confined(*followed, O_RDONLY | O_DIRECTORY, open_scope(context, shown), false);
        if (!confined) {
          // A folder outside the permitted area ends the whole call with an error; one that fails
          // to open for another reason is passed over.
          if (confined.error().kind == FileReadError::Kind::Outside)
            return ToolResult::error(std::move(confined.error().message));
          continue;
        }
        opened = std::move(*confined);
      } else {
        opened = tarsk::base::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (opened.get() < 0) continue;
      }
      // On success the listing owns the descriptor and closedir closes it, so it is released from
      // the guard below. On failure the guard still owns and closes it.
      DIR* listing = ::fdopendir(opened.get());
      if (listing == nullptr) continue;
      (void)opened.release();
      // Entries of this folder lie at depth + 1; at the limit, those of its subfolders would lie
      // deeper than the pattern reaches.
      const bool at_limit = depth_limit && depth + 1 >= *depth_limit;
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        ++examined;
        const fs::path path = folder / std::string(name);
        // Looked at in the folder opened, not again by name.
        struct stat own {};
        const bool listed =
            ::fstatat(::dirfd(listing), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
        struct stat target {};
        const bool followed = ::fstatat(::dirfd(listing), entry->d_name, &target, 0) == 0;
        const bool is_link = listed && S_ISLNK(own.st_mode);
        // A link to a folder counts as a folder, so it is not reported as a file.
        const bool is_dir =
            listed && (S_ISDIR(own.st_mode) || (is_link && followed && S_ISDIR(target.st_mode)));
        if (is_dir) {
          if (std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end())
            continue;
          // Linked folders are not entered, which keeps a link to a parent from making the walk go
          // round in circles.
          if (is_link || at_limit) continue;
          stack.emplace_back(path, depth + 1);
        } else if (followed && S_ISREG(target.st_mode) && entry_matches(path)) {
          matches.push_back({shown_file_name(path.native()), own.st_mtim});
          // The break leaves just the inner loop, so the listing is still closed, and the flag
          // then ends the outer one. Reaching the bound exactly also counts as bounded.
          if (matches.size() >= bounds_.matches) {
            bounded = true;
            break;
          }
        }
      }
      ::closedir(listing);
    }
  }

  if (matches.empty()) return ToolResult::text("No files found matching pattern: " + pattern);
  // Sorted after the walk, so a bounded search shows the newest of the files it found, not
  // necessarily the newest that exist.
  std::stable_sort(matches.begin(), matches.end(), newer);
  // The walk stops once the bound is reached, so this cuts something only when the bound is 0 and
  // one match was already added.
  if (matches.size() > bounds_.matches) {
    matches.resize(bounds_.matches);
    bounded = true;
  }
  std::string text;
  for (std::size_t k = 0; k < matches.size(); ++k) {
    if (k > 0) text += '\n';
    text += matches[k].path;
  }
  if (bounded) {
    text +=
        "\n\n(showing first " + std::to_string(matches.size()) + " matches; search was bounded)";
  }
  return ToolResult::text(std::move(text));
}

}  // namespace cadrel
