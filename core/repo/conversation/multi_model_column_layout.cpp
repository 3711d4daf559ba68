/*
 * Keeps the layout of side-by-side answer columns as plain key and value rows in the settings
 * table, and turns it into JSON. Loading collects candidate rows with one query, then sorts them
 * by key in code and validates each value it accepts. Saving applies the same width limits before
 * it writes, so what it stores can be loaded again. The two directions share the range error and
 * the bounds, which must stay in step.
 */
#include "core/repo/conversation/multi_model_column_layout.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <string>

#include "base/result.hpp"
#include "core/entity/settings.hpp"

namespace tarsk::core {
namespace {

using setting_keys::kMultiModelColumnWidthMax;
using setting_keys::kMultiModelColumnWidthMin;
using setting_keys::kMultiModelColumnWidthPrefix;

// Both bounds come from the constants, so the message follows them if they change.
CoreError width_out_of_range() {
  return CoreError::validation(fmt::format("column width must be {}..={}",
                                           kMultiModelColumnWidthMin, kMultiModelColumnWidthMax));
}

// An optional '+' or '-', then one or more ASCII digits, within int32.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // This check also stops a second sign: without it "+-5" would lose its plus and then parse as
  // -5.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that INT32_MIN fits.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  std::int32_t value = 0;
  // from_chars accepts a leading minus but no plus, which is why a plus is dropped above and not
  // put back.
  auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  // Digits alone do not guarantee a fit: "2147483648" passes the loop above and is rejected here
  // as out of range.
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

// The conflict clause relies on key being unique in settings; an existing row keeps its key and
// gets the new value.
Result<void> upsert(base::sqlite::Connection& conn, std::string_view key, std::string_view value) {
  TRY(
      conn.run("INSERT INTO settings (key, value) VALUES (?1, ?2) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               key, value));
  return {};
}

}  // namespace

nlohmann::ordered_json multi_model_column_layout_to_json(const MultiModelColumnLayout& layout) {
  nlohmann::ordered_json widths = nlohmann::ordered_json::object();
  // The map iterates in key order and ordered_json keeps insertion order, which makes the output
  // stable.
  for (const auto& [key, width] : layout.column_widths) widths[key] = width;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mainWidthMode"] = std::string(as_str(layout.main_width_mode));
  out["popoutWidthMode"] = std::string(as_str(layout.popout_width_mode));
  out["columnWidths"] = std::move(widths);
  return out;
}

Result<SideBySideWidthMode> parse_side_by_side_width_mode(std::string_view text) {
  if (text == "fit") return SideBySideWidthMode::fit;
  if (text == "scroll") return SideBySideWidthMode::scroll;
  return std::unexpected(
      CoreError::validation("invalid multi-model width mode: " + std::string(text)));
}

Result<MultiModelColumnLayout> load_multi_model_column_layout(base::sqlite::Connection& conn) {
  auto stmt =
      TRY(conn.prepare("SELECT key, value FROM settings WHERE key IN (?1, ?2) OR key LIKE ?3"));
  // LIKE is looser than a prefix test: each underscore in the prefix matches any character, and
  // SQLite ignores ASCII case. Extra rows can therefore arrive, and the starts_with check below
  // drops them.
  TRY(stmt.bind_all(kMainWidthModeKey, kPopoutWidthModeKey,
                    std::string(kMultiModelColumnWidthPrefix) + "%"));
  MultiModelColumnLayout layout;
  while (TRY(stmt.step())) {
    const std::string key = TRY(stmt.get_text("key"));
    const std::string value = TRY(stmt.get_text("value"));
    if (key == kMainWidthModeKey) {
      layout.main_width_mode = TRY(parse_side_by_side_width_mode(value));
    } else if (key == kPopoutWidthModeKey) {
      layout.popout_width_mode = TRY(parse_side_by_side_width_mode(value));
    } else if (key.starts_with(kMultiModelColumnWidthPrefix)) {
      std::string column_key = key.substr(kMultiModelColumnWidthPrefix.size());
      // Skipped before the value is parsed, so junk under a key without a colon cannot fail the
      // load.
      if (column_key.find(':') == std::string::npos) continue;
      const auto width = parse_i32(value);
      // Text that is no integer and an integer outside the range get different errors: "12px" ends
      // here, "319" at the next check.
      if (!width) return std::unexpected(CoreError::validation("invalid column width: " + value));
      if (*width < kMultiModelColumnWidthMin || *width > kMultiModelColumnWidthMax)
        return std::unexpected(width_out_of_range());
      layout.column_widths[std::move(column_key)] = *width;
    }
  }
  return layout;
}

Result<void> save_multi_model_column_width(base::sqlite::Connection& conn,
                                           std::string_view width_key,
                                           std::optional<std::int32_t> width,
                                           std::string_view mode_key) {
  if (!width) {
    // Returns without touching mode_key, so forgetting a width leaves the view's mode as it is.
    TRY(conn.run("DELETE FROM settings WHERE key = ?1", width_key));
    return {};
  }
  // Checked before the first write, so a refused width changes neither the mode nor the old width.
  if (*width < kMultiModelColumnWidthMin || *width > kMultiModelColumnWidthMax)
    return std::unexpected(width_out_of_range());
  // Two separate statements follow; if the second fails, the mode has already changed, and the
  // caller's rollback has to undo it.
  TRY(upsert(conn, mode_key, as_str(SideBySideWidthMode::scroll)));
  TRY(upsert(conn, width_key, std::to_string(*width)));
  return {};
}

}  // namespace tarsk::core
