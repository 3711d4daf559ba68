// The CC Switch import reader, over a real CC Switch database built from the
// input, matched against a real migrated application database that holds
// one stored provider with a key.
//
// Input: one line per row, fields split by tabs. A line "P\t<col>\t<col>…"
// names the columns of `providers` (default: id, name, app_type,
// api_format, settings_config), "E\t<col>…" those of `provider_endpoints`
// (default: provider_id, url, is_default; the table exists only when the
// input has an "E" or "e" line); "p\t<value>…" and "e\t<value>…" are rows of
// the two tables. A value "\N" is NULL and "\i<digits>" an integer; anything
// else is text.
//
// Whatever the rows: the scan succeeds; candidate ids are 64 hexadecimal
// digits and distinct; a candidate is blocked exactly when it is
// unsupported and has a reason exactly then; its models are sorted without
// repeats; it has an API path only with an API host; its key prefix never
// shows a key whole (a strict beginning of it, then "...").

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/sqlite/connection.hpp"
#include "base/sqlite/statement.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/repo/provider/cc_switch_import.hpp"
#include "core/repo/provider/import_helpers.hpp"
#include "core/repo/provider/provider_inputs.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::cc_switch_import_target {
namespace {

using namespace tarsk;

constexpr std::size_t kMaxColumns = 8;
constexpr std::size_t kMaxRows = 64;

struct Fixture {
  std::filesystem::path dir;
  std::optional<core::DbPool> pool;
  std::optional<core::MasterKey> key;
  std::filesystem::path cc_switch;
};

void fail_setup(const std::string& what) {
  std::fprintf(stderr, "fixture: %s\n", what.c_str());
  std::abort();
}

Fixture& fixture() {
  static Fixture* made = [] {
    base::log::set_threshold(base::log::Level::Error);
    auto* f = new Fixture;
    f->dir = fuzz::scratch_folder("cc-switch");
    f->cc_switch = f->dir / "cc-switch.db";
    auto pool = core::open_database((f->dir / "app.db").string());
    if (!pool) fail_setup(pool.error().display());
    f->pool.emplace(std::move(*pool));
    std::array<std::uint8_t, core::MasterKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    f->key.emplace(std::span<const std::uint8_t, core::MasterKey::kSize>(bytes));

    core::CreateProviderInput input;
    input.name = "stored";
    input.provider_type = core::ProviderType::openai;
    input.api_host = "https://api.example.com";
    input.enabled = true;
    auto created = core::create_provider_record(*f->pool, input);
    if (!created) fail_setup(created.error().display());
    auto encrypted = core::encrypt_secret("sk-stored-0123456789", *f->key);
    if (!encrypted) fail_setup(encrypted.error().display());
    auto added = core::add_provider_key_record(*f->pool, created->id, *encrypted, "sk-sto...");
    if (!added) fail_setup(added.error().display());
    return f;
  }();
  return *made;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A column name as an SQL identifier: double quotes doubled.
std::string identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

struct Table {
  std::vector<std::string_view> columns;
  std::vector<std::vector<std::string_view>> rows;
  bool present = false;
};

// Creates the table and inserts its rows; false when SQLite refuses the
// layout (a repeated column name, say), which the input may well ask for.
bool write_table(base::sqlite::Connection& conn, std::string_view name, const Table& table) {
  std::string create = "CREATE TABLE " + std::string(name) + " (";
  std::string insert = "INSERT INTO " + std::string(name) + " VALUES (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    create += (i ? ", " : "") + identifier(table.columns[i]);
    insert += i ? ", ?" : "?";
  }
  if (!conn.execute(create + ")")) return false;
  for (const auto& row : table.rows) {
    auto stmt = conn.prepare(insert + ")");
    if (!stmt) return false;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      std::string_view value = i < row.size() ? row[i] : std::string_view("\\N");
      if (value == "\\N") {
        FUZZ_CHECK(stmt->bind(index, nullptr).has_value());
      } else if (value.starts_with("\\i")) {
        std::int64_t number = 0;
        value.remove_prefix(2);
        std::from_chars(value.data(), value.data() + value.size(), number);
        FUZZ_CHECK(stmt->bind(index, number).has_value());
      } else {
        FUZZ_CHECK(stmt->bind(index, value).has_value());
      }
    }
    if (!stmt->run()) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(cc_switch_import)(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const std::string_view text = fuzz::as_text(data, size);

  Table providers{{"id", "name", "app_type", "api_format", "settings_config"}, {}, true};
  Table endpoints{{"provider_id", "url", "is_default"}, {}, false};
  for (std::string_view line : split(text, '\n')) {
    std::vector<std::string_view> fields = split(line, '\t');
    const std::string_view kind = fields.front();
    fields.erase(fields.begin());
    if (fields.size() > kMaxColumns) fields.resize(kMaxColumns);
    if (kind == "P" && !fields.empty()) {
      providers.columns = fields;
    } else if (kind == "E" && !fields.empty()) {
      endpoints.columns = fields;
      endpoints.present = true;
    } else if (kind == "p" && providers.rows.size() < kMaxRows) {
      providers.rows.push_back(fields);
    } else if (kind == "e" && endpoints.rows.size() < kMaxRows) {
      endpoints.rows.push_back(fields);
      endpoints.present = true;
    }
  }

  std::error_code ignored;
  std::filesystem::remove(f.cc_switch, ignored);
  {
    auto conn = base::sqlite::Connection::open(f.cc_switch);
    FUZZ_CHECK(conn.has_value());
    FUZZ_CHECK(conn->execute("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF").has_value());
    if (!write_table(*conn, "providers", providers)) return 0;
    if (endpoints.present && !write_table(*conn, "provider_endpoints", endpoints)) return 0;
  }

  auto entries = core::scan_cc_switch_providers(*f.pool, *f.key, f.cc_switch);
  FUZZ_CHECK(entries.has_value());
  std::set<std::string> ids;
  for (const core::CcSwitchScanEntry& entry : *entries) {
    const core::CcSwitchImportCandidate& candidate = entry.candidate;
    FUZZ_CHECK(candidate.id.size() == 64 && is_lower_hex(candidate.id));
    FUZZ_CHECK(ids.insert(candidate.id).second);
    const bool unsupported = candidate.status == core::CcSwitchImportStatus::unsupported;
    FUZZ_CHECK(entry.blocked == unsupported);
    FUZZ_CHECK(candidate.reason.has_value() == unsupported);
    for (std::size_t i = 1; i < candidate.models.size(); ++i) {
      FUZZ_CHECK(candidate.models[i - 1] < candidate.models[i]);
    }
    if (candidate.api_path) FUZZ_CHECK(!candidate.api_host.empty());
    if (entry.plain_key && !candidate.key_prefix.empty()) {
      // A strict beginning of the key, then "...".
      std::string_view shown = candidate.key_prefix;
      FUZZ_CHECK(shown.ends_with("..."));
      shown.remove_suffix(3);
      FUZZ_CHECK(shown.size() < entry.plain_key->size());
      FUZZ_CHECK(std::string_view(*entry.plain_key).starts_with(shown));
    }
    (void)candidate.to_json();
  }
  return 0;
}

}  // namespace tarsk::fuzz::cc_switch_import_target
