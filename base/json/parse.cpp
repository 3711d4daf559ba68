/*
 * Turns JSON text into values by feeding the library's event parser into handlers of its own.
 * `parse` tries a quick reading first and then the builder that keeps repeated members;
 * `parse_located` uses that same builder and works out the kind and offset of a failure.
 * `parse_streamed` routes the elements of chosen arrays to a sink as they complete, so the
 * document holds those arrays empty. `parse_first_value` and `parse_lenient` keep the last value
 * of a repeated key instead. `parse_plain_object` is a small separate reader for flat objects that
 * gives up on anything else.
 */
#include "base/json/parse.hpp"
#include "base/json/parse_located.hpp"
#include "base/json/value.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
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
  // `depth_limit`: the nesting this value may reach, kMaxDepth less the
  // containers around it in the text.
  explicit KeepDuplicatesSax(std::size_t depth_limit = kMaxDepth) : depth_limit_(depth_limit) {}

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
    // The null is a placeholder that `put` overwrites when the value arrives. Appending may move
    // the object's earlier members, but those are complete and neither `stack_` nor the new
    // `member_` points into them.
    member_ = &append_member(*stack_.back(), std::move(name), nullptr);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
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
    // Returning false ends the parse; the message and position stay here for the caller to
    // collect.
    return false;
  }

  // Moves the value out, so it can be taken once, after the parse has succeeded.
  Json take_root() { return std::move(root_); }
  // Containers open now.
  std::size_t depth() const { return stack_.size(); }
  const std::string& error() const { return error_; }
  std::size_t error_position() const { return error_position_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool add(Json&& value) {
    put(std::move(value));
    return true;
  }
  // Places a value where the parser stands and returns its address.
  Json* put(Json&& value) {
    // With nothing open, the value is the root itself, whether a scalar or the outermost
    // container.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      auto& elements = parent->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      // The address is taken after the append, because growing the array can move its elements.
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json&& container) {
    // Checked before the push: exactly `depth_limit_` containers may be open at once, and the next
    // one is refused before it is placed.
    if (stack_.size() >= depth_limit_) {
      error_ = "recursion limit exceeded";
      too_deep_ = true;
      return false;
    }
    // The container is put into its parent while still empty and then filled through this pointer.
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    // The finished container already stands in its parent, so closing only steps back out.
    stack_.pop_back();
    return true;
  }

  std::size_t depth_limit_;
  Json root_;
  // Only the innermost container ever grows, and no open container lies inside it, so these
  // pointers stay valid while values are added.
  std::vector<Json*> stack_;  // the open containers, innermost last
  Json* member_ = nullptr;    // the member whose key was read last
  std::string error_;
  std::size_t error_position_ = 0;
  bool too_deep_ = false;
};

// The offset of the bracket that opens nesting level kMaxDepth + 1, in a
// text that is well-formed up to there.
std::size_t too_deep_offset(std::string_view text) {
  // Found by a second scan, since the event that opens a container carries no position. Brackets
  // inside strings are not counted.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Passes over the escaped byte, so \" does not end the string.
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
  // The false turns off exceptions in the library's builder. `root` is filled by reference and has
  // to outlive this handler.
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
    // The depth is counted first; past the limit the && stops short, the library's builder never
    // sees the container and the parse ends.
    return ++depth_ <= kMaxDepth && dom_.start_object(size);
  }
  bool key(string_t& name) override { return dom_.key(name); }
  bool end_object() override { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t size) override {
    return ++depth_ <= kMaxDepth && dom_.start_array(size);
  }
  bool end_array() override { return --depth_, dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Only the failure is passed on: parse_first_value reports no message.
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
    // An exception that leaves the parser carries no position this function reads, so it is
    // reported as a syntax failure at offset 0.
    return std::unexpected(ParseFailure{ParseFailure::Kind::Syntax, false, 0, error.what()});
  }
  if (ok) return sax.take_root();
  ParseFailure failure;
  failure.message = sax.error().empty() ? "invalid JSON" : sax.error();
  // Comes before the position is used, because a depth refusal is not a parse error and leaves the
  // handler's position at 0.
  if (sax.too_deep()) {
    failure.kind = ParseFailure::Kind::TooDeep;
    failure.offset = too_deep_offset(text);
    return std::unexpected(std::move(failure));
  }
  // The parser's position counts the bytes it read, the offending one last.
  const std::size_t position = sax.error_position();
  // In [1,] the parser stops after reading 4 bytes, so the offset is 3, the closing bracket. At
  // the end of the text the count can exceed the size, and the minimum keeps the offset on the
  // last byte; an empty text gives 0.
  failure.offset = position > 0 ? std::min(position - 1, text.empty() ? 0 : text.size() - 1) : 0;
  // The kind is told from the wording of the library's messages, so these phrases have to match
  // what the library writes. The position test keeps an error in the middle of the text from
  // counting as its end.
  if (position >= text.size() &&
      (failure.message.find("unexpected end of input") != std::string::npos ||
       failure.message.find("missing closing quote") != std::string::npos)) {
    failure.kind = ParseFailure::Kind::EndOfInput;
    // A missing closing quote means that the text stopped inside a string.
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

  // The count lives outside the iterator, so all copies the parser makes report to the same place.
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
  // Only the position decides equality, which is enough for iterators over one text.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char* begin_;
  std::size_t* furthest_;
};

}  // namespace

std::optional<Json> parse_first_value(std::string_view text, std::size_t* examined) {
  // Declared before the handler, which holds a reference to it.
  Json root;
  DepthLimitedDomSax sax(root);
  std::size_t furthest = 0;
  const char* begin = text.data();
  bool ok = false;
  try {
    // The last argument turns off strict mode, so bytes after the first value are no error:
    // {"a":1} followed by other text still gives the object.
    ok = Json::sax_parse(CountingIterator(begin, begin, &furthest),
                         CountingIterator(begin + text.size(), begin, &furthest), &sax,
                         nlohmann::detail::input_format_t::json, false);
  } catch (const Json::exception&) {
    ok = false;
  }
  // Set on failure too. The count can include a byte past the value, since a number's end shows
  // only at the byte after it.
  if (examined != nullptr) *examined = furthest;
  if (!ok) return std::nullopt;
  return root;
}

ReadResult<Json> parse(std::string_view text) {
  // An empty result only means that the quick reading declined. The full parser then reads the
  // text from the start, and the errors returned come from it.
  if (auto quick = parse_quickly(text)) return std::move(*quick);
  return parse_without_quick_reading_for_testing(text);
}

ReadResult<Json> parse_without_quick_reading_for_testing(std::string_view text) {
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

// Routes the parser's events: those of a streamed array's elements to a
// builder of the element alone, handed over when it is complete; the rest
// to the builder of the document, where a streamed array stays empty.
class StreamingSax final : public nlohmann::json_sax<Json> {
 public:
  // Shape and sink are held by reference and must outlive the parse.
  StreamingSax(const StreamShape& shape, const StreamedElementSink& sink)
      : shape_(shape), sink_(sink) {}

  bool null() override {
    return value([](KeepDuplicatesSax& b) { return b.null(); });
  }
  bool boolean(bool v) override {
    return value([&](KeepDuplicatesSax& b) { return b.boolean(v); });
  }
  bool number_integer(number_integer_t v) override {
    return value([&](KeepDuplicatesSax& b) { return b.number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value([&](KeepDuplicatesSax& b) { return b.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& text) override {
    return value([&](KeepDuplicatesSax& b) { return b.number_float(v, text); });
  }
  bool string(string_t& v) override {
    return value([&](KeepDuplicatesSax& b) { return b.string(v); });
  }
  bool binary(binary_t& v) override {
    return value([&](KeepDuplicatesSax& b) { return b.binary(v); });
  }
  bool start_object(std::size_t n) override {
    return open([&](KeepDuplicatesSax& b) { return b.start_object(n); }, false);
  }
  bool start_array(std::size_t n) override {
    return open([&](KeepDuplicatesSax& b) { return b.start_array(n); }, true);
  }
  bool key(string_t& name) override {
    // Keys inside an element belong to that element and do not count as members of the root.
    if (element_) return element_->key(name);
    if (depth_ == 1 && root_is_object_) {
      // Every member of the root takes a number, streamed or not, so repeats and ordinary members
      // shift the later ones.
      member_ = members_++;
      // Without `every_repeat`, only the first member of a listed name can stream. The name counts
      // as seen even if its value turns out not to be an array, and later repeats go into the
      // document whole.
      streamed_key_ = std::find(shape_.member_arrays.begin(), shape_.member_arrays.end(), name) !=
                          shape_.member_arrays.end() &&
                      (shape_.every_repeat ||
                       std::find(keys_seen_.begin(), keys_seen_.end(), name) == keys_seen_.end());
      if (streamed_key_) {
        // Copied before the document's builder gets the name, because that builder moves it away.
        key_ = name;
        if (!shape_.every_repeat) keys_seen_.push_back(name);
      }
    }
    return document_.key(name);
  }
  bool end_object() override {
    return close([](KeepDuplicatesSax& b) { return b.end_object(); });
  }
  bool end_array() override {
    return close([](KeepDuplicatesSax& b) { return b.end_array(); });
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) override {
    // Syntax errors go to the document's builder even while an element is being built, and `error`
    // looks for them there.
    return document_.parse_error(position, token, error);
  }

  Json take_root() { return document_.take_root(); }
  std::string error() const {
    // A refusal by the sink leaves no parser message, so it is told by its flag; an element's
    // depth error is kept separately because the document's builder never saw it.
    if (stopped_) return "stopped";
    if (!element_error_.empty()) return element_error_;
    return document_.error().empty() ? "invalid JSON" : document_.error();
  }

 private:
  // Whether the parser stands directly inside a streamed array.
  bool inside_stream() const { return stream_depth_ != 0 && depth_ == stream_depth_; }

  // A scalar.
  template <typename Build>
  bool value(Build&& build) {
    // The order matters: a scalar inside an element is part of it, and only one standing directly
    // in the streamed array is an element of its own.
    if (element_) return build(*element_);
    if (inside_stream()) {
      KeepDuplicatesSax scalar;  // as `parse` builds it ("-0" included)
      build(scalar);
      return deliver(scalar.take_root());
    }
    if (depth_ == 0) root_is_object_ = false;
    // The flag holds for the one value after its key; a scalar there uses it up.
    streamed_key_ = false;
    return build(document_);
  }

  template <typename Build>
  bool open(Build&& build, bool array) {
    // Runs before `depth_` is raised, so the element gets the levels left in the whole text. In a
    // member's array two containers are already open, which leaves kMaxDepth - 2.
    if (!element_ && inside_stream()) element_.emplace(kMaxDepth - depth_);
    ++depth_;
    if (element_) {
      if (build(*element_)) return true;
      element_error_ = element_->error();
      return false;
    }
    const std::size_t outer = depth_ - 1;
    // Only two places can stream: the root when it is an array and the shape asks for it, or an
    // array that directly follows a listed key of the root.
    const bool streams =
        array && ((outer == 0 && shape_.top_level_array) || (outer == 1 && streamed_key_));
    if (outer == 0) root_is_object_ = !array;
    streamed_key_ = false;
    // The document still gets the array itself, empty, so its member keeps its place.
    if (!build(document_)) return false;
    if (streams) {
      // Set only once the array is open in the document; `depth_` now counts the array, and its
      // direct elements are met at this depth.
      stream_depth_ = depth_;
      index_ = 0;
      if (outer == 0) {
        // A root array has no member around it, so its elements carry member 0 and an empty key.
        member_ = 0;
        key_.clear();
      }
    }
    return true;
  }

  template <typename Build>
  bool close(Build&& build) {
    --depth_;
    if (element_) {
      if (!build(*element_)) return false;
      // Only an inner container closed; the element goes on until its own outermost one does.
      if (element_->depth() > 0) return true;
      Json value = element_->take_root();
      // Cleared before delivery, so the next event is again judged as standing directly in the
      // array. Only one element is held here at a time.
      element_.reset();
      return deliver(std::move(value));
    }
    // `depth_` has already dropped, so the streamed array is the one closing when its depth is one
    // more: opened at 2, closed at 1. Zero lets a later array stream in turn.
    if (stream_depth_ == depth_ + 1) stream_depth_ = 0;
    return build(document_);
  }

  bool deliver(Json&& value) {
    // Indexes start at 0 and go up with each delivery, until another streamed array resets them.
    const StreamedElement where{member_, key_, index_++};
    if (sink_(where, std::move(value))) return true;
    stopped_ = true;
    // False from the sink ends the whole parse, and the text after it is not parsed.
    return false;
  }

  const StreamShape& shape_;
  const StreamedElementSink& sink_;
  KeepDuplicatesSax document_;
  std::optional<KeepDuplicatesSax> element_;
  std::string element_error_;
  std::size_t depth_ = 0;         // containers open in the whole text
  std::size_t stream_depth_ = 0;  // depth_ directly inside the streamed array; 0 for none
  bool root_is_object_ = false;
  bool streamed_key_ = false;  // the root's last key names a streamed array
  std::size_t members_ = 0;    // members of the root read so far
  std::size_t member_ = 0;
  std::string key_;
  std::vector<std::string> keys_seen_;  // the streamed keys met so far
  std::size_t index_ = 0;
  bool stopped_ = false;
};

// A text read in pieces, as the parser's input iterators share it.
class SourceReader {
 public:
  explicit SourceReader(const TextSource& source) : source_(source), buffer_(64 * 1024) {}
  // Also refills: once the buffer is used up, the source is asked for the next piece. Callers must
  // have had false from here before they read `current`.
  bool at_end() {
    if (pos_ < len_) return false;
    if (ended_) return true;
    pos_ = 0;
    len_ = source_(std::span<char>(buffer_.data(), buffer_.size()));
    // A read of zero bytes means the end, and the flag sticks, so the source is not asked again
    // after it.
    ended_ = len_ == 0;
    return ended_;
  }
  char current() const { return buffer_[pos_]; }
  void advance() { ++pos_; }

 private:
  const TextSource& source_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
};

// A single-pass iterator: copies share one reader and so one position, and the reader has to
// outlive them.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  explicit SourceIterator(SourceReader* reader) : reader_(reader) {}
  char operator*() const { return reader_->current(); }
  SourceIterator& operator++() {
    reader_->advance();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator before = *this;
    ++*this;
    return before;
  }
  // Compares only whether both sides have ended, which serves for tests against the end iterator,
  // the one with a null reader. The test itself may fetch the next piece from the source.
  bool operator==(const SourceIterator& other) const { return ended() == other.ended(); }
  bool operator!=(const SourceIterator& other) const { return !(*this == other); }

 private:
  bool ended() const { return reader_ == nullptr || reader_->at_end(); }
  SourceReader* reader_;
};

template <typename Iterator>
ReadResult<Json> parse_streamed_from(Iterator begin, Iterator end, const StreamShape& shape,
                                     const StreamedElementSink& element) {
  StreamingSax sax(shape, element);
  bool ok = false;
  try {
    ok = Json::sax_parse(begin, end, &sax);
  } catch (const Json::exception& error) {
    return std::unexpected(ReadError{error.what()});
  }
  if (!ok) return std::unexpected(ReadError{sax.error()});
  return sax.take_root();
}

}  // namespace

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
    // White space is consumed even when `c` does not follow.
    skip_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool take_word(std::string_view word) {
    // The length is checked before the view is formed, so it never reaches past the end. What
    // follows the word is left to the caller: "truex" fails at the next comma or brace.
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }
  // Needs a byte to be there; callers check `at_end` first.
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
      // Escapes and non-ASCII bytes need decoding or checking that this reader does not do, so it
      // gives up on them along with raw control characters.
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
    // The value may have wrapped on a long run of digits, but such a run is refused here: 18
    // digits always fit in 64 bits. "0" passes and "007" does not.
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return std::nullopt;
    // 12.5 or 1e3 would otherwise be taken as 12 or 1.
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return std::nullopt;
    return value;
  }

 private:
  const char* at_;
  const char* end_;
};

}  // namespace

// An empty result means "not read here" and does not tell malformed text from valid JSON beyond
// this subset, such as nested containers, negative numbers or escaped strings.
std::optional<Json> parse_plain_object(std::string_view text) {
  PlainCursor in(text);
  if (!in.take('{')) return std::nullopt;
  Json object = Json::object();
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
        // A null needs no branch body, since `value` starts out as null.
        value = Json(false);
      } else if (!in.take_word("null")) {
        return std::nullopt;
      }
      // Appends without looking the key up, so a repeated member is kept as in the strict builder.
      append_member(object, std::string(*key), std::move(value));
      // After a comma the loop demands another key, so {"a":1,} is turned down.
      if (in.take(',')) continue;
      if (in.take('}')) break;
      return std::nullopt;
    }
  }
  in.skip_space();
  // Anything but white space after the closing brace makes the whole reading give up.
  if (!in.at_end()) return std::nullopt;
  return object;
}

ReadResult<Json> parse_streamed(std::string_view text, const StreamShape& shape,
                                const StreamedElementSink& element) {
  return parse_streamed_from(text.begin(), text.end(), shape, element);
}

ReadResult<Json> parse_streamed(const TextSource& source, const StreamShape& shape,
                                const StreamedElementSink& element) {
  // Lives on this stack frame for the whole parse, since the iterators only point to it.
  SourceReader reader(source);
  return parse_streamed_from(SourceIterator(&reader), SourceIterator(nullptr), shape, element);
}

namespace {
// Not derived from the library's exceptions, so the catch clauses below can tell it apart and give
// it its own message.
struct NestedTooDeep {};
}  // namespace

ReadResult<Json> parse_lenient(std::string_view text) {
  // The library's parser keeps no stack of its own, but copying, comparing,
  // writing or destroying a value recurses once per level.
  const Json::parser_callback_t depth_check = [](int depth, Json::parse_event_t event, Json&) {
    // The library passes depth 0 for the root container, so the throw comes at nesting level
    // kMaxDepth + 1, as in the other parsers here.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth)
      throw NestedTooDeep{};
    // True keeps the value; false would drop it from the result.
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
