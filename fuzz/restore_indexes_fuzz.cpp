// The check of a restored database's derived indexes
// (`restore_derived_indexes`), over a database the input damages: the input
// is SQL run on a copy of a database of this build holding messages and a
// knowledge base's vector table (on a connection that is not defensive, so
// the shadow tables of the full-text index and of the vector table can be
// overwritten, emptied, dropped or changed as a hostile backup hands them
// over). As staging does, only a database whose schema passes
// `require_current_schema` is checked.
//
// Whatever the damage: the check gives a value or an error; a refusal is a
// Validation error beginning "Backup database index "; and a database that
// passes has a full-text index that passes its 'integrity-check', indexes
// every message, takes a new message, which it then finds, and a deletion.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/pending_restore/derived_indexes.hpp"
#include "core/pending_restore/schema_check.hpp"
#include "core/retrieval/vector_store.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_database.hpp"

namespace tarsk::fuzz::restore_indexes_target {
namespace {

namespace fs = std::filesystem;
using namespace tarsk;

constexpr std::string_view kRefusal = "Validation error: Backup database index ";

const fuzz::FreshDatabase& fixture() {
  static const fuzz::FreshDatabase made = [] {
    fuzz::FreshDatabase f = fuzz::make_fresh_database("restore-indexes");
    auto conn = base::sqlite::Connection::open(f.fresh);
    FUZZ_CHECK(conn.has_value());
    FUZZ_CHECK(
        conn->execute("INSERT INTO conversations (id, title, model_id, provider_id, created_at, "
                      "updated_at) VALUES ('c1', 't', 'm', 'p', 1, 1);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "30) INSERT INTO messages (id, conversation_id, role, content, created_at) "
                      "SELECT 'm' || i, 'c1', 'user', 'needle number ' || i || ' of thirty', i "
                      "FROM n")
            .has_value());
    FUZZ_CHECK(core::ensure_vector_collection(*conn, "kb_1f2e", 2).has_value());
    FUZZ_CHECK(conn->execute("INSERT INTO vec_kb_1f2e (rowid, embedding) VALUES (1, '[1, 2]'), "
                             "(2, '[3, 4]'); INSERT INTO vec_kb_1f2e_meta (rowid, id, "
                             "document_id, chunk_index, content) VALUES (1, 'k1', 'd', 0, 'a'), "
                             "(2, 'k2', 'd', 1, 'b')")
                   .has_value());
    return f;
  }();
  return made;
}

std::int64_t count(base::sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  FUZZ_CHECK(stmt.has_value());
  FUZZ_CHECK(stmt->step().value_or(false));
  return stmt->get_int64("n").value_or(-1);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(restore_indexes)(const std::uint8_t* data, std::size_t size) {
  const fuzz::FreshDatabase& f = fixture();
  const auto [db, scratch] = fuzz::clear_staged_database(f);
  fs::copy_file(f.fresh, db);
  {
    auto conn = base::sqlite::Connection::open(db);
    FUZZ_CHECK(conn.has_value());
    (void)conn->execute(fuzz::as_text(data, size));
  }
  if (!core::pending_restore::require_current_schema(db, scratch)) return 0;

  const auto checked = core::pending_restore::restore_derived_indexes(db);
  if (!checked) {
    FUZZ_CHECK(fuzz::is_restore_check_failure(checked.error().display(), kRefusal));
    return 0;
  }
  auto conn = base::sqlite::Connection::open(db);
  FUZZ_CHECK(conn.has_value());
  FUZZ_CHECK(conn->execute("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')")
                 .has_value());
  FUZZ_CHECK(count(*conn, "SELECT count(*) AS n FROM messages_fts_docsize") ==
             count(*conn, "SELECT count(*) AS n FROM messages"));
  FUZZ_CHECK(conn->execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                           "SELECT 'fuzz-new', id, 'user', 'zebracorn', 99 FROM conversations "
                           "LIMIT 1")
                 .has_value());
  if (count(*conn, "SELECT count(*) AS n FROM messages WHERE id = 'fuzz-new'") == 1) {
    FUZZ_CHECK(count(*conn,
                     "SELECT count(*) AS n FROM messages_fts WHERE messages_fts MATCH "
                     "'zebracorn'") >= 1);
    FUZZ_CHECK(conn->execute("DELETE FROM messages WHERE id = 'fuzz-new'").has_value());
  }
  return 0;
}

}  // namespace tarsk::fuzz::restore_indexes_target
