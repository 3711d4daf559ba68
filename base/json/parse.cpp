#include "base/json/parse.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tarsk::base::json {

namespace {

// Builds the value like nlohmann's DOM parser, except that an object member
// is appended to the object's member vector instead of being looked up, so a
// repeated key stays a second member.
class KeepDuplicatesSax final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override {
    // The lexer hands out non-negative integers as unsigned, so a signed zero
    // can only be "-0", which is a floating-point number.
    if (value == 0) return add(Json(-0.0));
    return add(Json(value));
  }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& name) override {
    auto& members =
        static_cast<Json::object_t::Container&>(stack_.back()->get_ref<Json::object_t&>());
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    std::string text = error.what();
    // Drop the "[json.exception.parse_error.101] " label.
    if (!text.empty() && text.front() == '[') {
      if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    error_ = std::move(text);
    return false;
  }

  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool add(Json&& value) {
    put(std::move(value));
    return true;
  }
  // Places a value where the parser stands and returns its address.
  Json* put(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      auto& elements = parent->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json&& container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;  // the open containers, innermost last
  Json* member_ = nullptr;    // the member whose key was read last
  std::string error_;
};

}  // namespace

ReadResult<Json> parse(std::string_view text) {
  KeepDuplicatesSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const Json::exception& error) {
    return std::unexpected(ReadError{error.what()});
  }
  if (!ok) return std::unexpected(ReadError{sax.error().empty() ? "invalid JSON" : sax.error()});
  return sax.take_root();
}

namespace {
struct NestedTooDeep {};
}  // namespace

ReadResult<Json> parse_lenient(std::string_view text) {
  // The library's parser keeps no stack of its own, but copying, comparing,
  // writing or destroying a value recurses once per level.
  const Json::parser_callback_t depth_check = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start ||
         event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth)
      throw NestedTooDeep{};
    return true;
  };
  try {
    return Json::parse(text, depth_check);
  } catch (const NestedTooDeep&) {
    return std::unexpected(ReadError{"recursion limit exceeded"});
  } catch (const Json::exception& error) {
    return std::unexpected(ReadError{error.what()});
  }
}

}  // namespace tarsk::base::json
