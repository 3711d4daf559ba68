/*
 * Stores JSON values behind an owning pointer, grows objects without copying their values, and
 * turns values and 32-bit floats into text. A box with no pointer reads as null: const access
 * hands out one shared null, while mutable access allocates a value first. The compact forms go
 * through JsonTextWriter, the strict and indented ones through nlohmann's own serializer. The
 * float helpers build on one another, from shortest text to double to JSON value.
 */
#include "base/json/value.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include "base/json/text.hpp"
#include "base/json/writer.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::json {

namespace {

const Json& null_json() {
  static const Json null_value;
  return null_value;
}

}  // namespace

JsonBox::JsonBox() = default;
JsonBox::JsonBox(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonBox::JsonBox(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonBox::JsonBox(JsonBox&& other) noexcept = default;
JsonBox& JsonBox::operator=(const JsonBox& other) {
  // The copy is made before the old value is released, so an allocation that throws leaves this
  // box as it was.
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;
JsonBox::~JsonBox() = default;

const Json& JsonBox::get() const { return value_ ? *value_ : null_json(); }

// Allocates on an empty box because the caller may write through the reference, which must never
// reach the shared null.
Json& JsonBox::get() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

// Compares through get(), so an empty box equals one that holds an explicit null.
bool operator==(const JsonBox& a, const JsonBox& b) { return a.get() == b.get(); }

// Throws a type error if the value is not an object, null included. The returned reference lasts
// only until the object's storage next grows.
Json& append_member(Json& object, std::string key, Json value) {
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  // Growing here keeps emplace_back below from reallocating. Capacity starts at 4 and doubles: a
  // fifth member moves the first four into room for eight.
  if (members.size() == members.capacity()) {
    Json::object_t::Container larger;
    larger.reserve(std::max<std::size_t>(4, members.size() * 2));
    for (auto& [name, member] : members) larger.emplace_back(name, std::move(member));
    members.swap(larger);
  }
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

// Growing the storage copies members already present, so this pays off on an object that is still
// empty.
void reserve_members(Json& object, std::size_t count) {
  object.get_ref<Json::object_t&>().reserve(count);
}

std::string compact(const Json& value) {
  JsonTextWriter out;
  out.value(value);
  return out.take();
}

std::string compact_string(std::string_view text) {
  JsonTextWriter out;
  out.string(text);
  return out.take();
}

std::expected<std::string, std::string> compact_strict(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& error) {
    // Without the "[json.exception.type_error.316] " label.
    std::string_view text = error.what();
    if (auto end = text.find("] "); text.starts_with('[') && end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
    return std::unexpected(std::string(text));
  }
}

std::string pretty(const Json& value, unsigned indent) {
  return value.dump(static_cast<int>(indent), ' ', false, Json::error_handler_t::replace);
}

namespace {

struct WriterOutputFull {};

// Appends up to a cap, then stops the writer.
class CappedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  CappedOutput(std::string& out, std::size_t max_bytes) : out_(out), max_bytes_(max_bytes) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    // The output never exceeds the cap before this test, so the unsigned subtraction cannot wrap.
    if (length > max_bytes_ - out_.size()) {
      // One byte past the cap, so that a character it splits can be told.
      out_.append(s, max_bytes_ - out_.size() + 1);
      throw WriterOutputFull{};
    }
    out_.append(s, length);
  }

 private:
  std::string& out_;
  std::size_t max_bytes_;
};

}  // namespace

std::string pretty_at_most(const Json& value, std::size_t max_bytes, unsigned indent) {
  std::string out;
  nlohmann::detail::serializer<Json> writer(std::make_shared<CappedOutput>(out, max_bytes), ' ',
                                            Json::error_handler_t::replace);
  try {
    writer.dump(value, true, false, indent);
  } catch (const WriterOutputFull&) {
    // With a cap of 2, the text of "é" stops at three bytes, quote and both bytes of é; cutting at
    // 2 would split é, so only the quote stays.
    out.resize(unicode::cut_utf8(out, max_bytes).size());
  }
  return out;
}

std::string f32_text(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "null";
  return std::string(buffer, end);
}

double f32_as_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  const std::string text = f32_text(value);
  double stored = 0;
  std::from_chars(text.data(), text.data() + text.size(), stored);
  return stored;
}

Json f32_json(float value) {
  if (!std::isfinite(value)) return Json();
  return Json(f32_as_double(value));
}

Json optional_f32_json(const std::optional<float>& value) {
  return value ? f32_json(*value) : Json();
}

}  // namespace tarsk::base::json
