#pragma once

// The checks that every row record of the entity layer passes against the
// migrated schema, written once for all rows. A test file describes each of
// its rows by a specialisation of `RowTraits<Row>`:
//
//   template <>
//   struct entity_testing::RowTraits<SettingRow> {
//     // The number of columns the member table lists.
//     static constexpr std::size_t columns = 2;
//     // A value for every column, given by column name and field.
//     static entity_testing::Sample<SettingRow> sample() {
//       return entity_testing::Sample<SettingRow>()
//           .column("key", &SettingRow::key, "gateway_port")
//           .column("value", &SettingRow::value, "8080");
//     }
//     // Optional: the schema columns the record does not read.
//     static std::set<std::string> left_out() { return {"app_id"}; }
//     // Optional: the columns declared float that the record reads as double.
//     static std::set<std::string> float_columns_read_as_double() { return {"top_p"}; }
//     // Optional: inserts the rows the sample's foreign keys point at.
//     static void prepare(base::sqlite::Connection& conn);
//   };
//
// and runs the checks over its rows (the name generator names each case
// after its table):
//
//   namespace entity_testing {
//   using SettingRows = ::testing::Types<SettingRow>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(Settings, EntityRowTest, SettingRows, RowTableName);
//   }

#include <gtest/gtest.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "base/sqlite/value.hpp"
#include "core/entity/entity.hpp"
#include "core/testing/entity_schema.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core::entity_testing {

// A freshly migrated database file in a temporary folder.
using MigratedDatabase = db_testing::MigratedDatabaseTest;

// Column values by column name, as plain SQL stores them.
using Stored = std::vector<std::pair<std::string, base::sqlite::Value>>;

namespace detail {

template <typename T>
struct Unwrapped {
  using type = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};
template <typename T>
using unwrapped_t = typename Unwrapped<T>::type;

inline base::sqlite::Value as_stored(const std::string& value) { return value; }
template <std::integral I>
base::sqlite::Value as_stored(I value) {
  return static_cast<std::int64_t>(value);
}
template <std::floating_point F>
base::sqlite::Value as_stored(F value) {
  return static_cast<double>(value);
}

}  // namespace detail

// A sample row, built one column at a time: each call names a column and
// its field and puts the value both into the record, through the field, and
// into the values stored by column name. Written by hand, apart from the
// member table, it states which field each column fills, so a member table
// with two columns swapped reads the stored values into the wrong fields.
template <typename Row>
class Sample {
 public:
  template <typename T, typename V>
  Sample& column(std::string name, T Row::*field, V&& value) {
    // Braces, so that a sample value that does not fit its field fails to
    // compile.
    detail::unwrapped_t<T> plain{std::forward<V>(value)};
    stored_.emplace_back(std::move(name), detail::as_stored(plain));
    row_.*field = std::move(plain);
    return *this;
  }

  const Row& row() const { return row_; }
  const Stored& stored() const { return stored_; }

 private:
  Row row_{};
  Stored stored_;
};

template <typename Row>
struct RowTraits;  // specialised by each test file for its rows

// Names each case of a typed test after the table of its row.
struct RowTableName {
  template <typename Row>
  static std::string GetName(int) {
    return std::string(entity::EntityDef<Row>::table);
  }
};

template <typename Row>
std::set<std::string> left_out_columns() {
  if constexpr (requires { RowTraits<Row>::left_out(); }) {
    return RowTraits<Row>::left_out();
  } else {
    return {};
  }
}

template <typename Row>
std::set<std::string> float_columns_read_as_double() {
  if constexpr (requires { RowTraits<Row>::float_columns_read_as_double(); }) {
    return RowTraits<Row>::float_columns_read_as_double();
  } else {
    return {};
  }
}

// Inserts the rows the sample of `Row` refers to.
template <typename Row>
void prepare_parents(base::sqlite::Connection& conn) {
  if constexpr (requires { RowTraits<Row>::prepare(std::declval<base::sqlite::Connection&>()); }) {
    RowTraits<Row>::prepare(conn);
  }
}

// Inserts the sample of `Row` through the entity layer, with the rows it
// refers to.
template <typename Row>
void insert_sample(base::sqlite::Connection& conn) {
  ASSERT_NO_FATAL_FAILURE(prepare_parents<Row>(conn));
  auto inserted = entity::insert(
      conn, entity::Active<Row>::unchanged(RowTraits<Row>::sample().row()).set_all());
  ASSERT_TRUE(inserted) << inserted.error().display();
}

namespace detail {

// The affinity of the column a field of this type reads.
template <typename Field>
std::string field_affinity() {
  using T = unwrapped_t<Field>;
  if constexpr (std::is_same_v<T, std::string>)
    return "TEXT";
  else if constexpr (std::is_integral_v<T>)
    return "INTEGER";
  else if constexpr (std::is_floating_point_v<T>)
    return "REAL";
  else
    return "no column type for this field";
}

template <typename Row>
void expect_same_row(const Row& actual, const Row& expected, std::string_view how) {
  entity::detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    EXPECT_EQ(actual.*(c.member), expected.*(c.member))
        << entity::EntityDef<Row>::table << "." << c.name << " (" << how << ")";
  });
}

// Calls `f` with the key values of `row`, in key order.
template <typename Row, typename F, std::size_t... I>
decltype(auto) with_key(const Row& row, F&& f, std::index_sequence<I...>) {
  return std::forward<F>(f)(row.*(std::get<I>(entity::EntityDef<Row>::columns).member)...);
}
template <typename Row, typename F>
decltype(auto) with_key(const Row& row, F&& f) {
  return with_key(row, std::forward<F>(f),
                  std::make_index_sequence<entity::EntityDef<Row>::key_columns>());
}

template <typename Row>
Result<std::optional<Row>> find_by_key(base::sqlite::Connection& conn, const Row& row) {
  return with_key(row, [&](const auto&... key) { return entity::find_by_id<Row>(conn, key...); });
}

template <typename Row>
Result<std::int64_t> delete_by_key(base::sqlite::Connection& conn, const Row& row) {
  return with_key(row, [&](const auto&... key) { return entity::delete_by_id<Row>(conn, key...); });
}

}  // namespace detail

// A migrated database holding the rows that the sample of `Row` refers to.
template <typename Row>
class EntityRowTest : public MigratedDatabase {
 protected:
  void SetUp() override {
    MigratedDatabase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(prepare_parents<Row>(conn()));
  }
};

TYPED_TEST_SUITE_P(EntityRowTest);

// The record's columns are those of the table: each declared column exists
// with the field's kind, is optional exactly where the column may hold NULL,
// and the key columns come first, in key order, and are the table's key. The
// table has no other column but those the record leaves out on purpose.
TYPED_TEST_P(EntityRowTest, ColumnsMatchTheSchema) {
  using Row = TypeParam;
  const std::string table(entity::EntityDef<Row>::table);
  const auto names = entity::column_names<Row>();
  EXPECT_EQ(names.size(), RowTraits<Row>::columns) << table;
  const std::set<std::string> declared(names.begin(), names.end());
  EXPECT_EQ(declared.size(), names.size()) << table << " declares a column twice";

  // Each column names its own field: the fields come in column order, so a
  // pair of swapped member pointers shows even where the types agree.
  const Row probe{};
  std::ptrdiff_t last_offset = -1;
  entity::detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    const std::ptrdiff_t offset =
        reinterpret_cast<const char*>(&(probe.*(c.member))) - reinterpret_cast<const char*>(&probe);
    EXPECT_GT(offset, last_offset)
        << table << "." << c.name << " is out of the record's field order";
    last_offset = offset;
  });

  const auto schema = detail::table_info(this->conn(), table);
  ASSERT_FALSE(schema.empty()) << "no table " << table;
  entity::detail::for_each_column<Row>([&](std::size_t index, const auto& c) {
    using Field = std::remove_cvref_t<decltype(probe.*(c.member))>;
    const auto it = schema.find(std::string(c.name));
    if (it == schema.end()) {
      ADD_FAILURE() << table << "." << c.name << " is not in the schema";
      return;
    }
    const detail::SchemaColumn& column = it->second;
    EXPECT_EQ(detail::affinity(column.declared), detail::field_affinity<Field>())
        << table << "." << c.name << " is declared " << column.declared;
    // A real field has the precision the column is declared with, but where
    // the record reads a single-precision column as 64-bit on purpose.
    if constexpr (std::is_floating_point_v<detail::unwrapped_t<Field>>) {
      const bool wide = std::is_same_v<detail::unwrapped_t<Field>, double>;
      const std::string name(c.name);
      EXPECT_EQ(detail::precision(column.declared),
                wide && !float_columns_read_as_double<Row>().contains(name) ? "double" : "float")
          << table << "." << c.name << " is a " << (wide ? "double" : "float")
          << " field on a column declared " << column.declared;
    }
    EXPECT_EQ(column.not_null, !entity::detail::is_optional<Field>::value)
        << table << "." << c.name << " nullability";
    const bool in_key = index < entity::EntityDef<Row>::key_columns;
    EXPECT_EQ(column.pk, in_key ? static_cast<std::int64_t>(index + 1) : 0)
        << table << "." << c.name << " position in the key";
  });

  std::set<std::string> left_out;
  for (const auto& [name, column] : schema) {
    if (!declared.contains(name)) left_out.insert(name);
  }
  EXPECT_EQ(left_out, left_out_columns<Row>())
      << "columns of " << table << " that the record lacks";
}

// Values written with plain SQL by column name decode into the fields the
// sample gives them, which shows two columns of the same type swapped in the
// member table.
TYPED_TEST_P(EntityRowTest, ValuesStoredByColumnNameDecodeIntoTheirFields) {
  using Row = TypeParam;
  const std::string table(entity::EntityDef<Row>::table);
  const Sample<Row> sample = RowTraits<Row>::sample();
  const Stored& stored = sample.stored();

  // The sample gives every column once, each a value that no other column
  // has and that is not the column's default, so that a swap or a column
  // left unwritten shows.
  std::vector<std::string> sample_names;
  for (const auto& [name, value] : stored) sample_names.push_back(name);
  std::vector<std::string> column_names;
  for (auto name : entity::column_names<Row>()) column_names.emplace_back(name);
  std::sort(sample_names.begin(), sample_names.end());
  std::sort(column_names.begin(), column_names.end());
  ASSERT_EQ(sample_names, column_names)
      << "the sample of " << table << " does not name each column once";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    for (std::size_t j = i + 1; j < stored.size(); ++j) {
      EXPECT_FALSE(stored[i].second == stored[j].second)
          << "the sample of " << table << " gives " << stored[i].first << " and " << stored[j].first
          << " the same value";
    }
  }
  entity::detail::for_each_column<Row>([&](std::size_t, const auto& c) {
    if constexpr (entity::detail::is_optional<
                      std::remove_cvref_t<decltype(sample.row().*(c.member))>>::value) {
      EXPECT_TRUE((sample.row().*(c.member)).has_value())
          << "the sample of " << table << " leaves " << c.name << " empty";
    }
  });
  const auto schema = detail::table_info(this->conn(), table);
  for (const auto& [name, value] : stored) {
    const auto it = schema.find(name);
    if (it == schema.end() || !it->second.default_value) continue;
    auto same = this->conn().prepare("SELECT (" + *it->second.default_value + ") IS ?1 AS same");
    ASSERT_TRUE(same) << same.error().message;
    ASSERT_TRUE(same->bind(1, value));
    ASSERT_EQ(same->step(), true);
    EXPECT_EQ(same->get_int64("same").value(), 0) << "the sample of " << table << " gives " << name
                                                  << " its default " << *it->second.default_value;
  }

  std::string names;
  std::string placeholders;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    names += (i > 0 ? ", " : "") + entity::detail::quote(stored[i].first);
    placeholders += (i > 0 ? ", ?" : "?") + std::to_string(i + 1);
  }
  auto raw = this->conn().prepare("INSERT INTO " + entity::table_name<Row>() + " (" + names +
                                  ") VALUES (" + placeholders + ")");
  ASSERT_TRUE(raw) << raw.error().message;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    ASSERT_TRUE(raw->bind(static_cast<int>(i + 1), stored[i].second));
  }
  auto ran = raw->run();
  ASSERT_TRUE(ran) << ran.error().message;

  auto decoded = detail::find_by_key(this->conn(), sample.row());
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_TRUE(*decoded) << "no row in " << table << " with the sample's key";
  detail::expect_same_row(**decoded, sample.row(), "decoded");
}

// The whole record written by the entity layer reads back unchanged, and
// goes with a delete by its key.
TYPED_TEST_P(EntityRowTest, EveryColumnRoundTrips) {
  using Row = TypeParam;
  const Row sample = RowTraits<Row>::sample().row();
  auto inserted = entity::insert(this->conn(), entity::Active<Row>::unchanged(sample).set_all());
  ASSERT_TRUE(inserted) << inserted.error().display();
  detail::expect_same_row(*inserted, sample, "returned by insert");

  auto found = detail::find_by_key(this->conn(), sample);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found) << "no row in " << entity::EntityDef<Row>::table << " with the sample's key";
  detail::expect_same_row(**found, sample, "found");

  EXPECT_EQ(detail::delete_by_key(this->conn(), sample), 1);
  auto gone = detail::find_by_key(this->conn(), sample);
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_FALSE(*gone);
}

// NULL read for a required column fails naming the column; in an optional
// column it decodes as none and leaves the other fields as stored.
TYPED_TEST_P(EntityRowTest, NullDecodesOnlyInOptionalColumns) {
  using Row = TypeParam;
  const std::string_view table = entity::EntityDef<Row>::table;
  const Row sample = RowTraits<Row>::sample().row();
  auto inserted = entity::insert(this->conn(), entity::Active<Row>::unchanged(sample).set_all());
  ASSERT_TRUE(inserted) << inserted.error().display();

  const auto keys = entity::detail::key_values(sample);
  entity::detail::for_each_column<Row>([&](std::size_t target, const auto& c) {
    // The stored sample with this one column read as NULL.
    std::string sql = "SELECT ";
    entity::detail::for_each_column<Row>([&](std::size_t i, const auto& other) {
      if (i > 0) sql += ", ";
      sql += (i == target ? std::string("NULL AS ") : std::string()) +
             entity::detail::quote(other.name);
    });
    sql += " FROM " + entity::table_name<Row>() + " WHERE " + entity::detail::key_condition<Row>(1);
    auto stmt = this->conn().prepare(sql);
    ASSERT_TRUE(stmt) << sql;
    for (std::size_t i = 0; i < keys.size(); ++i)
      ASSERT_TRUE(stmt->bind(static_cast<int>(i + 1), keys[i]));
    ASSERT_EQ(stmt->step(), true) << sql;
    auto decoded = entity::from_row<Row>(*stmt);

    using Field = std::remove_cvref_t<decltype(sample.*(c.member))>;
    if constexpr (entity::detail::is_optional<Field>::value) {
      ASSERT_TRUE(decoded) << table << "." << c.name << ": " << decoded.error().display();
      Row expected = sample;
      (expected.*(c.member)).reset();
      detail::expect_same_row(*decoded, expected, "read with NULL in " + std::string(c.name));
    } else {
      ASSERT_FALSE(decoded) << table << "." << c.name << " decoded from NULL";
      EXPECT_EQ(decoded.error().kind(), CoreError::Kind::Database);
      EXPECT_EQ(decoded.error().display(), "Database error: error decoding column \"" +
                                               std::string(c.name) +
                                               "\": unexpected NULL in a required column");
    }
  });
}

REGISTER_TYPED_TEST_SUITE_P(EntityRowTest, ColumnsMatchTheSchema,
                            ValuesStoredByColumnNameDecodeIntoTheirFields, EveryColumnRoundTrips,
                            NullDecodesOnlyInOptionalColumns);

}  // namespace tarsk::core::entity_testing
