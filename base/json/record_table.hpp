#pragma once

// Field tables for the record reader (read.hpp): a record's members listed
// once, each with its JSON name (and whether it is required) next to the
// member it fills and the reader of its value, as the entity layer lists a
// table's columns. The table gives the reader its field list and routes each
// member it meets to that member's entry, so the list and the routing cannot
// drift apart.
//
//   constexpr auto kKeyTable = json::record_table<ProviderKey>("ProviderKey", {
//       json::member<&ProviderKey::id, json::read_string>({"id", true}),
//       json::member<&ProviderKey::last_error, json::read_optional_string>({"last_error"}),
//   });
//   ReadResult<ProviderKey> key = kKeyTable.read(value);
//
// An entry may also carry a reader of its own (any function, or lambda
// without captures, taking the record and the member's value), and a member
// that is a record of its own may be read in place through that record's
// table:
//
//       json::nested<&OpenAIChoice::delta, kDeltaTable>({"delta"}),
//
// A table may further be given, each step giving a new table:
//   .named("OpenAIDelta")     the same members under another record name;
//   .array_minimum(n)         arrays of fewer than n elements refused before
//                             any is read (members an object may leave out
//                             but an array may not);
//   .variant()                the array form's length messages name a
//                             "struct variant" and refuse extra elements as
//                             "N elements in sequence";
//   .sequence_limit()         extra elements refused as "N elements in
//                             sequence" (a record read as a plain sequence);
//   .keep_unknown(&read_rest) members the table does not list handed to
//                             read_rest(record, key, value) rather than
//                             skipped (a record that keeps what it does not
//                             know, as a flattened map).
// Reading a record through a table allocates nothing of its own.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/error.hpp"
#include "base/json/read.hpp"

namespace tarsk::base::json {

// Stores what it reads from `value` in its member of `record`, or gives the
// reader's error.
template <typename Record>
using MemberRead = ReadResult<void> (*)(Record& record, const Json& value);

// One entry of a table: how the member is matched and how it is read.
// Takes a member the table does not list, with its key.
template <typename Record>
using UnknownMemberRead = ReadResult<void> (*)(Record& record, std::string_view key,
                                               const Json& value);

template <typename Record>
struct MemberField {
  Field field;
  MemberRead<Record> read;
};

namespace detail {

template <typename Pointer>
struct member_pointer;
template <typename Record, typename T>
struct member_pointer<T Record::*> {
  using record = Record;
};

template <auto Member, auto Read>
ReadResult<void> read_member(typename member_pointer<decltype(Member)>::record& record,
                             const Json& value) {
  return assign(record.*Member, value, Read);
}

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <auto Member, const auto& Table>
ReadResult<void> read_nested(typename member_pointer<decltype(Member)>::record& record,
                             const Json& value) {
  auto& target = record.*Member;
  using Target = std::remove_reference_t<decltype(target)>;
  if constexpr (is_optional<Target>::value) {
    if (is_null(value)) {
      target.reset();
      return {};
    }
    target.emplace();
    return Table.read_into(value, *target);
  } else {
    target = Target{};
    return Table.read_into(value, target);
  }
}

}  // namespace detail

// The entry of a member read by `Read` (a reader of read.hpp, or any
// function of the same shape) and stored as it comes.
template <auto Member, auto Read>
constexpr MemberField<typename detail::member_pointer<decltype(Member)>::record> member(
    Field field) {
  return {field, &detail::read_member<Member, Read>};
}

// The entry of a member that is itself a record, read through `Table` (a
// table with static storage) straight into the member. A member held in an
// optional takes null as no value.
template <auto Member, const auto& Table>
constexpr MemberField<typename detail::member_pointer<decltype(Member)>::record> nested(
    Field field) {
  return {field, &detail::read_nested<Member, Table>};
}

// `Read` as a reader that takes null as no value (`or_null` for table
// entries, which need a function rather than a closure).
template <auto Read>
auto read_nullable(const Json& value) {
  return read_or_null(value, Read);
}

// read_enum over the fixed `Names` (an array with static storage), as a
// function for table entries.
template <typename Enum, const auto& Names>
ReadResult<Enum> read_enum_of(const Json& value) {
  return read_enum<Enum>(value, Names);
}

template <typename Record, std::size_t N>
struct RecordTable {
  std::string_view name;
  std::array<Field, N> fields;
  std::array<MemberRead<Record>, N> reads;
  bool positional = true;
  std::size_t min_elements = 0;
  UnknownMemberRead<Record> unknown = nullptr;
  std::string_view kind = "struct";
  bool sequence_length = false;

  // The shape for read_record: the name, the fields in table order, and
  // how the array form is taken.
  RecordShape shape() const {
    RecordShape shape{name, fields, positional};
    shape.min_elements = min_elements;
    shape.kind = kind;
    shape.sequence_length = sequence_length;
    return shape;
  }

  // Reads `value` into `record`; members that are absent keep the values
  // the record had.
  ReadResult<void> read_into(const Json& value, Record& record) const {
    const auto member = [&](std::size_t field, const Json& member_value) {
      return reads[field](record, member_value);
    };
    if (unknown == nullptr) return read_record(value, shape(), member);
    return read_record(value, shape(), member, [&](std::string_view key, const Json& member_value) {
      return unknown(record, key, member_value);
    });
  }

  // Reads a value-initialised record.
  ReadResult<Record> read(const Json& value) const {
    Record record{};
    auto done = read_into(value, record);
    if (!done) return std::unexpected(std::move(done).error());
    return record;
  }

  constexpr RecordTable named(std::string_view other) const {
    RecordTable table = *this;
    table.name = other;
    return table;
  }

  constexpr RecordTable array_minimum(std::size_t elements) const {
    RecordTable table = *this;
    table.min_elements = elements;
    return table;
  }

  constexpr RecordTable variant() const {
    RecordTable table = *this;
    table.kind = "struct variant";
    table.sequence_length = true;
    return table;
  }

  constexpr RecordTable sequence_limit() const {
    RecordTable table = *this;
    table.sequence_length = true;
    return table;
  }

  constexpr RecordTable keep_unknown(UnknownMemberRead<Record> read) const {
    RecordTable table = *this;
    table.unknown = read;
    return table;
  }
};

// The table of a record named `name` (as the messages write it) from its
// entries in declaration order, which is also the order of the array form.
template <typename Record, std::size_t N>
constexpr RecordTable<Record, N> record_table(std::string_view name,
                                              const MemberField<Record> (&members)[N],
                                              bool positional = true) {
  RecordTable<Record, N> table{name, {}, {}, positional, 0, nullptr, "struct", false};
  for (std::size_t i = 0; i < N; ++i) {
    table.fields[i] = members[i].field;
    table.reads[i] = members[i].read;
  }
  return table;
}

}  // namespace tarsk::base::json
