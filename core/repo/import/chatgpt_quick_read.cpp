#include "core/repo/import/chatgpt_quick_read.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/nesting_scan.hpp"
#include "base/json/quick.hpp"

namespace tarsk::core {

namespace {

namespace quick = base::json::quick;
namespace dom = simdjson::dom;
using base::json::Json;

// Larger conversations, like deeper nesting, are left to the strict reader.
constexpr std::size_t kMaxQuickConversationBytes = std::size_t{256} << 20;
constexpr std::size_t kPieceBytes = 64 * 1024;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Cuts the text of a top-level list into the texts of its elements as the
// pieces of the text come in. It checks only what finding an element's end
// needs: the elements' own syntax is simdjson's to check.
class ListSplitter {
 public:
  enum class Step {
    // The element text() holds is complete.
    Element,
    // The list and the text after it are over.
    End,
    // The text is not a list of objects as far as the splitter can tell.
    Other,
  };

  explicit ListSplitter(const base::json::TextSource& source) : source_(source) {}

  Step next() {
    for (;;) {
      if (at_ == text_.size() && !pull()) return state_ == State::After ? Step::End : Step::Other;
      const char c = text_[at_];
      switch (state_) {
        case State::Start:
        case State::First:
        case State::Next:
        case State::Element:
        case State::After:
          if (is_white_space(c)) {
            ++at_;
            continue;
          }
          if (const auto step = punctuation(c)) return *step;
          continue;
        case State::Inside:
          // An element that stops short has taken every byte there is:
          // the loop pulls the next piece.
          if (scan_element()) {
            state_ = State::Next;
            return Step::Element;
          }
          continue;
      }
    }
  }

  // The last element's text, followed in memory by at least
  // SIMDJSON_PADDING readable bytes.
  std::string_view text() const {
    return std::string_view(text_).substr(element_start_, at_ - element_start_);
  }

 private:
  enum class State { Start, First, Next, Element, Inside, After };

  // A byte outside an element: what it starts or ends; none to go on.
  std::optional<Step> punctuation(char c) {
    if (state_ == State::Start) {
      if (c != '[') return Step::Other;
      state_ = State::First;
    } else if (state_ == State::After) {
      return Step::Other;
    } else if (c == ']' && state_ != State::Element) {
      state_ = State::After;
    } else if (c == ',' && state_ == State::Next) {
      state_ = State::Element;
    } else if (c == '{' && state_ != State::Next) {
      state_ = State::Inside;
      element_start_ = at_;
      element_.begin();
      return std::nullopt;  // the brace is scanned as part of the element
    } else {
      return Step::Other;
    }
    ++at_;
    return std::nullopt;
  }

  // Scans the element on from `at_`; true once its closing brace is taken,
  // else false with every byte of the text taken (a piece may end anywhere:
  // after a backslash, inside a character or a \u sequence).
  bool scan_element() { return element_.scan(text_, at_); }

  // Reads the next piece, dropping what lies before the element under way.
  bool pull() {
    if (ended_) return false;
    const std::size_t keep = state_ == State::Inside ? element_start_ : at_;
    if (keep > 0) {
      text_.erase(0, keep);
      at_ -= keep;
      element_start_ -= std::min(element_start_, keep);
    }
    if (text_.size() > kMaxQuickConversationBytes) return ended_ = true, false;
    const std::size_t had = text_.size();
    text_.resize(had + kPieceBytes);
    text_.reserve(text_.size() + simdjson::SIMDJSON_PADDING);
    const std::size_t got = source_(std::span<char>(text_.data() + had, kPieceBytes));
    text_.resize(had + got);
    if (got == 0) ended_ = true;
    return got > 0;
  }

  const base::json::TextSource& source_;
  std::string text_;
  std::size_t at_ = 0;
  std::size_t element_start_ = 0;
  base::json::NestingScan element_;
  bool ended_ = false;
  State state_ = State::Start;
};

// The readers below take what the strict reader (ChatGptReader in
// chatgpt_import.cpp) takes and give false for everything it refuses or
// might read otherwise.
class QuickConversationReader {
 public:
  explicit QuickConversationReader(bool zero_may_be_negative)
      : zero_may_be_negative_(zero_may_be_negative) {}

  bool conversation(dom::element element, ChatGptConversation& out) const {
    static constexpr std::array<std::string_view, 6> kKeys = {
        "id", "title", "create_time", "update_time", "current_node", "mapping"};
    return quick::read_object_members(element, kKeys, [&](std::size_t key, dom::element value) {
      switch (key) {
        case 0:
          return quick::optional_string(value, out.id);
        case 1:
          return quick::optional_string(value, out.title);
        case 2:
          return any(value, out.create_time);
        case 3:
          return any(value, out.update_time);
        case 4:
          return quick::optional_string(value, out.current_node);
        default:
          return mapping(value, out.mapping);
      }
    });
  }

 private:
  bool any(dom::element value, base::json::JsonBox& out) const {
    Json json;
    if (!quick::to_json(value, zero_may_be_negative_, json)) return false;
    out = base::json::JsonBox(std::move(json));
    return true;
  }

  bool mapping(dom::element value, std::map<std::string, ChatGptNode>& out) const {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    for (const dom::key_value_pair field : object) {
      ChatGptNode node;
      if (!read_node(field.value, node)) return false;
      out.emplace(std::string(field.key), std::move(node));
    }
    return true;
  }

  bool read_node(dom::element element, ChatGptNode& out) const {
    static constexpr std::array<std::string_view, 3> kKeys = {"id", "message", "parent"};
    return quick::read_object_members(element, kKeys, [&](std::size_t key, dom::element value) {
      if (key == 0) return quick::optional_string(value, out.id);
      if (key == 2) return quick::optional_string(value, out.parent);
      if (value.is_null()) return true;
      return read_message(value, out.message.emplace());
    });
  }

  bool read_message(dom::element element, ChatGptMessage& out) const {
    static constexpr std::array<std::string_view, 6> kKeys = {"id",      "author", "create_time",
                                                              "content", "status", "metadata"};
    return quick::read_object_members(element, kKeys, [&](std::size_t key, dom::element value) {
      switch (key) {
        case 0:
          return quick::optional_string(value, out.id);
        case 1: {
          if (value.is_null()) return true;
          static constexpr std::array<std::string_view, 1> kRole = {"role"};
          return quick::read_object_members(value, kRole, [&](std::size_t, dom::element role) {
            return quick::optional_string(role, out.author_role);
          });
        }
        case 2:
          return any(value, out.create_time);
        case 3:
          if (value.is_null()) return true;
          return read_content(value, out.content.emplace());
        case 4:
          return quick::optional_string(value, out.status);
        default:
          return read_metadata(value, out);
      }
    });
  }

  // The two flags, each from the first member of its name, set only when
  // that member is `true`.
  static bool read_metadata(dom::element value, ChatGptMessage& out) {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    bool hidden_seen = false, system_seen = false;
    for (const dom::key_value_pair field : object) {
      if (field.key == "is_visually_hidden_from_conversation" && !std::exchange(hidden_seen, true))
        out.visually_hidden = field.value.is_bool() && field.value.get_bool().value_unsafe();
      if (field.key == "is_user_system_message" && !std::exchange(system_seen, true))
        out.user_system_message = field.value.is_bool() && field.value.get_bool().value_unsafe();
    }
    return true;
  }

  bool read_content(dom::element element, ChatGptContent& out) const {
    static constexpr std::array<std::string_view, 3> kKeys = {"content_type", "parts", "text"};
    return quick::read_object_members(element, kKeys, [&](std::size_t key, dom::element value) {
      if (key == 0) return quick::optional_string(value, out.content_type);
      if (key == 2) return quick::optional_string(value, out.text);
      return quick::read_array(value, out.parts, [&](dom::element part, base::json::JsonBox& box) {
        return any(part, box);
      });
    });
  }

  bool zero_may_be_negative_;
};

}  // namespace

ChatGptQuickRead read_chatgpt_list_quickly(const base::json::TextSource& text,
                                           const ChatGptConversationSink& on_conversation) {
  ChatGptQuickRead read;
  dom::parser parser;
  if (parser.allocate(kPieceBytes, quick::kMaxQuickDepth) != simdjson::SUCCESS) return read;
  ListSplitter splitter(text);
  for (;;) {
    switch (splitter.next()) {
      case ListSplitter::Step::End:
        read.end = ChatGptQuickRead::End::Read;
        return read;
      case ListSplitter::Step::Other:
        return read;
      case ListSplitter::Step::Element:
        break;
    }
    const std::string_view element = splitter.text();
    dom::element root;
    if (parser.parse(element.data(), element.size(), false).get(root) != simdjson::SUCCESS)
      return read;
    ChatGptConversation conversation;
    if (!QuickConversationReader(quick::may_hold_negative_zero(element))
             .conversation(root, conversation))
      return read;
    if (auto taken = on_conversation(std::move(conversation), read.handed_over); !taken) {
      read.end = ChatGptQuickRead::End::Stopped;
      read.stopped_by = std::move(taken).error();
      return read;
    }
    ++read.handed_over;
  }
}

}  // namespace tarsk::core
