#include "base/json/parse.hpp"
#include "base/json/parse_located.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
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
  KeepDuplicatesSax() = default;
  // Streams the array values of the top-level member `key` to `sink`.
  KeepDuplicatesSax(std::string_view key, ArrayElementSink& sink)
      : stream_key_(key), sink_(&sink) {}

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
    streamed_member_ = sink_ != nullptr && stack_.size() == 1 && name == stream_key_;
    auto& members =
        static_cast<Json::object_t::Container&>(stack_.back()->get_ref<Json::object_t&>());
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    const bool streamed = streamed_member_ && stack_.size() == 1;
    if (!open(Json::array())) return false;
    if (streamed) {
      streamed_ = stack_.back();
      sink_->begin();
    }
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    error_position_ = position;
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
  std::size_t error_position() const { return error_position_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool add(Json&& value) {
    put(std::move(value));
    hand_over_element();
    return true;
  }
  // An element of the streamed array is complete: it goes to the sink.
  void hand_over_element() {
    if (streamed_ == nullptr || stack_.back() != streamed_) return;
    auto& elements = streamed_->get_ref<Json::array_t&>();
    Json element = std::move(elements.back());
    elements.pop_back();
    sink_->element(std::move(element));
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
      too_deep_ = true;
      return false;
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    if (stack_.back() == streamed_) streamed_ = nullptr;
    stack_.pop_back();
    if (!stack_.empty()) hand_over_element();
    return true;
  }

  Json root_;
  std::string_view stream_key_;
  ArrayElementSink* sink_ = nullptr;
  bool streamed_member_ = false;  // the key read last names the streamed member
  Json* streamed_ = nullptr;      // the streamed array while it is open
  std::vector<Json*> stack_;      // the open containers, innermost last
  Json* member_ = nullptr;        // the member whose key was read last
  std::string error_;
  std::size_t error_position_ = 0;
  bool too_deep_ = false;
};

// The offset of the bracket that opens nesting level kMaxDepth + 1, in a
// text that is well-formed up to there.
std::size_t too_deep_offset(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return text.empty() ? 0 : text.size() - 1;
}

// Builds the value as nlohmann's own parser does (a repeated key keeps its
// last value), refusing nesting past kMaxDepth.
class DepthLimitedDomSax final : public nlohmann::json_sax<Json> {
 public:
  explicit DepthLimitedDomSax(Json& root) : dom_(root, false) {}
  bool null() override { return dom_.null(); }
  bool boolean(bool value) override { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) override { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) override {
    return dom_.number_float(value, text);
  }
  bool string(string_t& value) override { return dom_.string(value); }
  bool binary(binary_t& value) override { return dom_.binary(value); }
  bool start_object(std::size_t size) override {
    return ++depth_ <= kMaxDepth && dom_.start_object(size);
  }
  bool key(string_t& name) override { return dom_.key(name); }
  bool end_object() override { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t size) override {
    return ++depth_ <= kMaxDepth && dom_.start_array(size);
  }
  bool end_array() override { return --depth_, dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<Json, ParseFailure> parse_located(std::string_view text) {
  KeepDuplicatesSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const Json::exception& error) {
    return std::unexpected(ParseFailure{ParseFailure::Kind::Syntax, false, 0, error.what()});
  }
  if (ok) return sax.take_root();
  ParseFailure failure;
  failure.message = sax.error().empty() ? "invalid JSON" : sax.error();
  if (sax.too_deep()) {
    failure.kind = ParseFailure::Kind::TooDeep;
    failure.offset = too_deep_offset(text);
    return std::unexpected(std::move(failure));
  }
  // The parser's position counts the bytes it read, the offending one last.
  const std::size_t position = sax.error_position();
  failure.offset = position > 0 ? std::min(position - 1, text.empty() ? 0 : text.size() - 1) : 0;
  if (position >= text.size() &&
      (failure.message.find("unexpected end of input") != std::string::npos ||
       failure.message.find("missing closing quote") != std::string::npos)) {
    failure.kind = ParseFailure::Kind::EndOfInput;
    failure.in_string = failure.message.find("missing closing quote") != std::string::npos;
  } else if (failure.message.find("; expected end of input") != std::string::npos) {
    failure.kind = ParseFailure::Kind::TrailingCharacters;
  }
  return std::unexpected(std::move(failure));
}

namespace {

// A pointer into the text that notes how far the parser's input has moved.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* begin, std::size_t* furthest)
      : at_(at), begin_(begin), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *furthest_ = std::max(*furthest_, static_cast<std::size_t>(at_ - begin_));
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char* begin_;
  std::size_t* furthest_;
};

}  // namespace

std::optional<Json> parse_first_value(std::string_view text, std::size_t* examined) {
  Json root;
  DepthLimitedDomSax sax(root);
  std::size_t furthest = 0;
  const char* begin = text.data();
  bool ok = false;
  try {
    ok = Json::sax_parse(CountingIterator(begin, begin, &furthest),
                         CountingIterator(begin + text.size(), begin, &furthest), &sax,
                         nlohmann::detail::input_format_t::json, false);
  } catch (const Json::exception&) {
    ok = false;
  }
  if (examined != nullptr) *examined = furthest;
  if (!ok) return std::nullopt;
  return root;
}

namespace {

ReadResult<Json> parse_with(std::string_view text, KeepDuplicatesSax& sax) {
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const Json::exception& error) {
    return std::unexpected(ReadError{error.what()});
  }
  if (!ok) return std::unexpected(ReadError{sax.error().empty() ? "invalid JSON" : sax.error()});
  return sax.take_root();
}

}  // namespace

ReadResult<Json> parse(std::string_view text) {
  KeepDuplicatesSax sax;
  return parse_with(text, sax);
}

ReadResult<Json> parse_streamed(std::string_view text, std::string_view key,
                                ArrayElementSink& sink) {
  KeepDuplicatesSax sax(key, sink);
  return parse_with(text, sax);
}

namespace {

// The plain reading's cursor over the text.
class PlainCursor {
 public:
  explicit PlainCursor(std::string_view text) : at_(text.data()), end_(at_ + text.size()) {}

  bool at_end() const { return at_ == end_; }
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  // Takes `c` (after white space).
  bool take(char c) {
    skip_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool take_word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }
  char peek() const { return *at_; }

  // A string of printable ASCII with no escape, its quotes taken.
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const char* start = at_;
    for (; at_ != end_; ++at_) {
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        std::string_view text(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return text;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }

  // A non-negative integer of at most 18 digits, without a leading zero,
  // not followed by a fraction or an exponent.
  std::optional<std::uint64_t> small_integer() {
    const char* start = at_;
    std::uint64_t value = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') value = value * 10 + (*at_++ - '0');
    const std::size_t digits = static_cast<std::size_t>(at_ - start);
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return std::nullopt;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return std::nullopt;
    return value;
  }

 private:
  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<Json> parse_plain_object(std::string_view text) {
  PlainCursor in(text);
  if (!in.take('{')) return std::nullopt;
  Json object = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  if (!in.take('}')) {
    for (;;) {
      auto key = in.plain_string();
      if (!key || !in.take(':')) return std::nullopt;
      in.skip_space();
      if (in.at_end()) return std::nullopt;
      Json value;
      const char first = in.peek();
      if (first == '"') {
        auto string = in.plain_string();
        if (!string) return std::nullopt;
        value = Json(std::string(*string));
      } else if (first >= '0' && first <= '9') {
        auto number = in.small_integer();
        if (!number) return std::nullopt;
        value = Json(*number);
      } else if (in.take_word("true")) {
        value = Json(true);
      } else if (in.take_word("false")) {
        value = Json(false);
      } else if (!in.take_word("null")) {
        return std::nullopt;
      }
      members.emplace_back(std::string(*key), std::move(value));
      if (in.take(',')) continue;
      if (in.take('}')) break;
      return std::nullopt;
    }
  }
  in.skip_space();
  if (!in.at_end()) return std::nullopt;
  return object;
}

namespace {
struct NestedTooDeep {};
}  // namespace

ReadResult<Json> parse_lenient(std::string_view text) {
  // The library's parser keeps no stack of its own, but copying, comparing,
  // writing or destroying a value recurses once per level.
  const Json::parser_callback_t depth_check = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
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
