/*
 * Generates chat histories in the export formats of three chat applications, for the import tests.
 * RealText supplies the random draws and the prose, small helpers turn that prose into JSON
 * strings, and the writers set those into fmt templates. Each writer starts RealText from its own
 * fixed number and returns counts of what it wrote. The two backup writers also put attachment
 * files beside the JSON, and hold in memory the tables that come later in the document while the
 * earlier ones are written. A main file that cannot be written aborts the process.
 */
#include "core/testing/real_shaped_exports.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/text.hpp"
#include "base/unicode.hpp"

namespace tarsk::core::import_testing {

namespace fs = std::filesystem;

// Builds a one-message export in which text begins exactly at byte offset, so a test can make a
// reader's buffer end in the middle of it. The text goes into a JSON string unescaped, so the
// caller passes it already in its JSON form.
std::string chatgpt_export_with_text_at(std::size_t offset, std::string_view text) {
  const std::string head =
      R"([{"id":"c1","title":"Escapes at a cut","create_time":1700000000,"current_node":"n1",)"
      R"("mapping":{"n1":{"id":"n1","message":{"id":"m1","author":{"role":"user"},)"
      R"("create_time":1700000001,"content":{"content_type":"text","parts":[")";
  // The fixed opening cannot be shortened, so an offset inside it cannot be met.
  if (offset < head.size()) std::abort();
  std::string out = head;
  out.reserve(offset + text.size() + 64);
  // The filler is taken one byte at a time and starts over when used up, which lets it stop at any
  // length. It is plain ASCII without quotes or backslashes, so cutting it anywhere leaves valid
  // JSON.
  static constexpr std::string_view kWords = "words before the cut ";
  while (out.size() < offset) out += kWords[(out.size() - head.size()) % kWords.size()];
  // At this point out is exactly offset bytes long.
  out += text;
  out += R"( and after it"]},"status":"finished_successfully"}}}}])";
  return out;
}

namespace {

// Words by how often they come: plain English most, then accented Latin,
// Chinese and Japanese, and the odd token that needs escaping or is rare.
constexpr std::string_view kEnglish[] = {
    "the",      "answer",    "function", "returns",  "value",   "because", "memory",  "thread",
    "request",  "database",  "index",    "query",    "harbour", "lights",  "quickly", "carefully",
    "however",  "example",   "string",   "buffer",   "a",       "of",      "to",      "and",
    "in",       "is",        "it",       "that",     "for",     "with",    "this",    "you",
    "can",      "should",    "would",    "data",     "file",    "error",   "result",  "list",
    "compiler", "reference", "pointer",  "vector",   "option",  "server",  "client",  "model",
    "token",    "stream",    "reply",    "question", "section", "table",   "column",  "row"};
constexpr std::string_view kAccented[] = {"café",     "naïve",  "résumé", "Zürich", "façade",
                                          "über",     "São",    "Paulo",  "déjà",   "vu",
                                          "Ångström", "piñata", "crème",  "brûlée"};
constexpr std::string_view kEastAsian[] = {"中文",   "数据库",     "线程",       "请求",
                                           "日本語", "こんにちは", "ありがとう", "한국어",
                                           "函数",   "返回值",     "内存"};
// These entries exercise escaping and long UTF-8 sequences. The entry "\\n" is a backslash
// followed by the letter n, not a line break, so its JSON form has to double the backslash.
constexpr std::string_view kRare[] = {"\"quoted\"", "C:\\Users\\dev\\notes.txt",
                                      "it's",       "a\tb",
                                      "→",          "—",
                                      "…",          "😀",
                                      "🚀",          "✅",
                                      "👍🏽",   "`std::string`",
                                      "\\n",        "50%",
                                      "<tag>",      "&amp;",
                                      "x = -0.5",   "[-0.25, 0.75]",
                                      "{}",         "\\\\server\\share"};

// The samples are full of line breaks, tabs, quotes and backslashes, all of which have to be
// escaped once they are inside a JSON string.
constexpr std::string_view kCode[] = {
    "```cpp\n#include <cstdio>\n\nint main(int argc, char** argv) {\n\tstd::printf(\"%d "
    "items\\n\", argc);\n\tif (argc > 1) {\n\t\treturn 1;\n\t}\n\treturn 0;\n}\n```",
    "```python\ndef parse(path):\n    with open(path, encoding=\"utf-8\") as f:\n        return "
    "[line.rstrip(\"\\n\").split(\"\\t\") for line in "
    "f]\n\nprint(parse(r\"C:\\data\\in.tsv\"))\n```",
    "```json\n{\n  \"name\": \"example\",\n  \"list\": [1, 2, 3],\n  \"nested\": {\"quote\": "
    "\"a \\\"b\\\" c\", \"path\": \"C:\\\\tmp\"}\n}\n```",
    "```bash\ngrep -rn \"TODO\" src/ | awk -F: '{print $1}' | sort | uniq -c\nfor f in *.log; do "
    "echo \"$f\"; done\n```",
    "```js\nconst items = data.filter((x) => x.ok).map((x) => `${x.id}: ${x.name}`);\nconsole.log("
    "items.join(\"\\n\"));\n```",
    "```sql\nSELECT id, title FROM conversations WHERE title LIKE '%café%' ORDER BY updated_at "
    "DESC;\n```",
};

// Taking the table as an array reference lets N be deduced, so a table can grow or shrink without
// a change to the draw.
template <std::size_t N>
std::string_view pick(const std::string_view (&table)[N], RealText& text) {
  return table[text.below(N)];
}

std::string_view word(RealText& text) {
  // One draw from 0 to 99 picks the table: 82 values give English, 7 accented, 8 East Asian and 3
  // rare. A draw of 85, for example, is past 82 but below 89 and gives an accented word.
  const std::size_t kind = text.below(100);
  if (kind < 82) return pick(kEnglish, text);
  if (kind < 89) return pick(kAccented, text);
  if (kind < 97) return pick(kEastAsian, text);
  return pick(kRare, text);
}

void sentence(RealText& text, std::string& out) {
  // Gives 5 to 20 words. There is always at least one, so the look at out[start] below stays
  // inside the string.
  const std::size_t words = 5 + text.below(16);
  // The sentence is appended to text that may already be there, so its first letter is at this
  // position and not at 0.
  const std::size_t start = out.size();
  for (std::size_t w = 0; w < words; ++w) {
    if (w > 0) out += ' ';
    out += word(text);
  }
  // Only an ASCII letter is raised. The first byte of an accented or East Asian word lies outside
  // a to z, and changing it would break the UTF-8 sequence.
  if (out[start] >= 'a' && out[start] <= 'z') out[start] = static_cast<char>(out[start] - 32);
  // The full stop is listed three times among seven entries to make it the most frequent ending.
  static constexpr std::string_view kEnds[] = {".", ".", ".", "?", "!", ":", "。"};
  out += pick(kEnds, text);
}

}  // namespace

// The inner draw picks the range and the outer one the length: one time in four 30 to 1529 bytes,
// otherwise 30 to 329. Most questions are therefore short, with a tail of long ones.
std::size_t RealText::question_length() { return 30 + below(below(4) == 0 ? 1500 : 300); }
// Works like question_length: one reply in five is aimed at 300 to 9299 bytes, the others at 300
// to 2799.
std::size_t RealText::reply_length() { return 300 + below(below(5) == 0 ? 9000 : 2500); }

// Adds whole blocks until the text has at least the given number of bytes. Nothing is cut at the
// end, so the result is usually longer, and a caller that needs a limit has to shorten it itself.
// Zero bytes gives an empty string.
std::string RealText::message(std::size_t bytes, bool code) {
  std::string out;
  out.reserve(bytes + 512);
  while (out.size() < bytes) {
    if (!out.empty()) out += "\n\n";
    const std::size_t kind = below(100);
    // Without code, draws below 18 fall through to the list branch. Lists then take 30 of the 100
    // values instead of 12, while headings and paragraphs keep their share.
    if (code && kind < 18) {
      out += pick(kCode, *this);
    } else if (kind < 30) {
      const std::size_t items = 2 + below(4);
      for (std::size_t i = 0; i < items; ++i) {
        out += i == 0 ? "" : "\n";
        // The marker is drawn anew for each item, so one list can mix both kinds. A number follows
        // the item's position, as in "- " followed by "2. ".
        out += below(2) == 0 ? "- " : fmt::format("{}. ", i + 1);
        sentence(*this, out);
      }
    } else if (kind < 34) {
      out += "## ";
      sentence(*this, out);
    } else {
      const std::size_t sentences = 1 + below(5);
      for (std::size_t s = 0; s < sentences; ++s) {
        if (s > 0) out += ' ';
        sentence(*this, out);
      }
    }
  }
  return out;
}

std::string json_string_content(std::string_view text, bool ascii) {
  const std::string quoted = base::json::compact_string(text);
  // The view points into quoted, which therefore has to outlive it. The two bytes taken off are
  // the quotes at the ends.
  const std::string_view content = std::string_view(quoted).substr(1, quoted.size() - 2);
  if (!ascii) return std::string(content);
  std::string out;
  out.reserve(content.size() + content.size() / 4);
  for (std::size_t at = 0; at < content.size();) {
    // ASCII bytes were escaped by compact_string already and are copied as they are; escaping them
    // again would double the backslashes. The cast matters because char may be signed, which would
    // make every byte pass the test.
    if (static_cast<unsigned char>(content[at]) < 0x80) {
      out += content[at++];
      continue;
    }
    const auto decoded = base::unicode::decode_utf8(content, at);
    at += decoded.length;
    const char32_t point = decoded.code_point;
    if (point >= 0x10000) {
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + ((point - 0x10000) >> 10),
                         0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(point));
    }
  }
  return out;
}

namespace {

// Produces 36 characters in groups of 8, 4, 4, 4 and 12, with the third group starting with a
// fixed 4. The digits come from the same draws as the prose, so adding or dropping an id shifts
// all the text after it.
std::string uuid(RealText& text) {
  const auto hex = [&](std::size_t digits) {
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) out += "0123456789abcdef"[text.below(16)];
    return out;
  };
  return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-" + hex(4) + "-" + hex(12);
}

std::string quoted(std::string_view text, bool ascii) {
  return "\"" + json_string_content(text, ascii) + "\"";
}

// ---- ChatGPT

struct ChatGptNode {
  std::string id;
  std::string parent;
  std::vector<std::string> children;
  std::string message;  // its JSON, or empty for null
};

// Builds one conversation as a tree of nodes and prints it as JSON. It keeps its nodes and its
// clock from call to call, so one writer serves one conversation.
class ChatGptConversationWriter {
 public:
  ChatGptConversationWriter(RealText& text, double time) : text_(text), time_(time) {}

  // Grows the tree turn by turn while at marks the end of the branch that is shown. What is added
  // without moving at stays in the mapping as a side branch. The count is added to messages, which
  // the caller carries across conversations.
  std::string write(std::size_t turns, std::size_t& messages) {
    const std::string root = add("", "");
    // The single part is an empty string and adds nothing, so the parts array is written as [].
    // This hidden message and the empty root above it are not counted.
    std::string at = add(root, message("system", "text", {""}, true));
    std::string last_user;
    for (std::size_t turn = 0; turn < turns; ++turn) {
      // One draw decides what is special about the turn: below 5 an edited question, 5 to 12 a
      // tool call, 90 and up a regenerated reply. The ranges do not overlap, so a turn has at most
      // one of them. A draw of 7 gives four messages: question, call, tool output and reply.
      const std::size_t kind = text_.below(100);
      if (kind < 5 && !last_user.empty()) {
        // An edited question: the first asking and its reply stay beside.
        const std::string first = add(at, user());
        add(first, assistant_text());
        messages += 2;
      }
      // Since at has not moved, an edited question becomes a second child of the same parent as
      // the first asking.
      at = add(at, user());
      last_user = at;
      ++messages;
      if (kind >= 90) {
        // A regenerated reply: the first one stays in the mapping.
        add(at, assistant_text());
        ++messages;
      }
      if (kind >= 5 && kind < 13) {
        // Both steps move at, so the call and its output lie on the path between the question and
        // the final reply.
        at = add(at, message("assistant", "code", {}, false, text_.message(200, true), "python"));
        at = add(at, tool_output());
        messages += 2;
      }
      at = add(at, assistant_text());
      ++messages;
    }
    std::string mapping;
    for (const ChatGptNode& node : nodes_) {
      if (!mapping.empty()) mapping += ',';
      std::string children;
      for (const std::string& child : node.children) {
        children += (children.empty() ? "\"" : ",\"") + child + "\"";
      }
      mapping += fmt::format(R"("{}":{{"id":"{}","message":{},"parent":{},"children":[{}]}})",
                             node.id, node.id, node.message.empty() ? "null" : node.message,
                             node.parent.empty() ? "null" : "\"" + node.parent + "\"", children);
    }
    const std::string id = uuid(text_);
    std::string title = text_.message(10, false);
    // Text from message is at least a full block long, so the title is cut to 60 bytes, possibly
    // in the middle of a character.
    title.resize(std::min<std::size_t>(title.size(), 60));
    // Takes continuation bytes off the end, and the line after the loop takes the lead byte they
    // belonged to. A complete last character goes too: é, the bytes C3 A9, loses A9 here and C3
    // below. What remains is valid UTF-8, which the escaping in quoted decodes.
    while (!title.empty() && (static_cast<unsigned char>(title.back()) & 0xC0) == 0x80)
      title.pop_back();
    if (!title.empty() && static_cast<unsigned char>(title.back()) >= 0xC0) title.pop_back();
    // By now time_ is the time of the last message made, and at is the last reply on the shown
    // branch. Following the parents up from current_node gives the conversation without its side
    // branches.
    return fmt::format(
        R"({{"title":{},"create_time":{:.6f},"update_time":{:.6f},"mapping":{{{}}},)"
        R"("moderation_results":[],"current_node":"{}","plugin_ids":null,"conversation_id":"{}",)"
        R"("conversation_template_id":null,"gizmo_id":null,"gizmo_type":null,"is_archived":false,)"
        R"("is_starred":null,"safe_urls":[],"blocked_urls":[],"default_model_slug":"gpt-4o",)"
        R"("conversation_origin":null,"voice":null,"async_status":null,"disabled_tool_ids":[],)"
        R"("is_do_not_remember":false,"memory_scope":"global_enabled","sugar_item_id":null,"id":"{}"}})",
        quoted(title, true), started_, time_, mapping, at, id, id);
  }

 private:
  std::string add(const std::string& parent, std::string message) {
    ChatGptNode node;
    node.id = uuid(text_);
    node.parent = parent;
    node.message = std::move(message);
    // The parent must have been added before its child. The root passes an empty parent, which
    // matches no node. The search ends before push_back, which may move the nodes and would
    // invalidate a reference into them.
    for (ChatGptNode& other : nodes_) {
      if (other.id == parent) other.children.push_back(node.id);
    }
    nodes_.push_back(std::move(node));
    return nodes_.back().id;
  }

  std::string user() {
    // Six questions in a hundred carry an image. The message then has two parts, the image object
    // first and the text after it, both handed over as finished JSON.
    if (text_.below(100) < 6) {
      const std::string part = fmt::format(
          R"({{"content_type":"image_asset_pointer","asset_pointer":"file-service://file-{}",)"
          R"("size_bytes":{},"width":1024,"height":768,"fovea":null,"metadata":{{"dalle":null,)"
          R"("gizmo":null,"sanitized":true,"asset_pointer_link":null,"watermarked_asset_pointer":null}}}})",
          uuid(text_).substr(0, 24), 40000 + text_.below(900000));
      return message("user", "multimodal_text",
                     {part, quoted(text_.message(text_.question_length(), false), true)}, false);
    }
    return message("user", "text", {quoted(text_.message(text_.question_length(), false), true)},
                   false);
  }

  std::string assistant_text() {
    return message("assistant", "text", {quoted(text_.message(text_.reply_length(), true), true)},
                   false);
  }

  std::string tool_output() {
    return message("tool", "execution_output", {}, false, text_.message(120, false));
  }

  // A message node's JSON: `parts` as JSON values, or `text` for a code or
  // tool message.
  std::string message(std::string_view role, std::string_view type,
                      const std::vector<std::string>& parts, bool hidden, std::string text = {},
                      std::string_view recipient = "all") {
    // Moves the clock by 1 to just under 91 seconds, so messages have strictly rising times in the
    // order they are made, side branches included.
    time_ += 1.0 + static_cast<double>(text_.below(90'000'000)) / 1e6;
    std::string content;
    // These two types hold their content in a single text member and ignore parts; the others use
    // parts and ignore text.
    if (type == "code" || type == "execution_output") {
      content =
          fmt::format(R"({{"content_type":"{}",{}"text":{}}})", type,
                      type == "code" ? R"("language":"unknown","response_format_name":null,)" : "",
                      quoted(text, true));
    } else {
      std::string list;
      for (const std::string& part : parts) list += (list.empty() ? "" : ",") + part;
      content = fmt::format(R"({{"content_type":"{}","parts":[{}]}})", type, list);
    }
    std::string metadata;
    if (hidden) {
      metadata = R"({"is_visually_hidden_from_conversation":true})";
    } else if (role == "assistant") {
      metadata = fmt::format(
          R"({{"citations":[],"content_references":[],"gizmo_id":null,"message_type":"next",)"
          R"("model_slug":"gpt-4o","default_model_slug":"gpt-4o","parent_id":"{}",)"
          R"("finish_details":{{"type":"stop","stop_tokens":[200002]}},"is_complete":true,)"
          R"("request_id":"{}","timestamp_":"absolute"}})",
          nodes_.empty() ? "" : nodes_.back().id, uuid(text_).substr(0, 20));
    } else {
      metadata =
          fmt::format(R"({{"request_id":"{}","message_source":null,"timestamp_":"absolute",)"
                      R"("message_type":null,"selected_github_repos":[],"serialization_metadata":)"
                      R"({{"custom_symbol_offsets":[]}}}})",
                      uuid(text_).substr(0, 20));
    }
    // Replaces the metadata chosen above. The pieces are joined with + and not formatted, so the
    // braces here are single, unlike in the fmt templates around them.
    if (role == "tool") {
      metadata = R"({"is_complete":true,"aggregate_result":{"status":"success","run_id":")" +
                 uuid(text_) + R"(","start_time":1.0,"update_time":2.0,"messages":[]}})";
    }
    return fmt::format(
        R"({{"id":"{}","author":{{"role":"{}","name":{},"metadata":{{}}}},"create_time":{:.6f},)"
        R"("update_time":null,"content":{},"status":"finished_successfully","end_turn":{},)"
        R"("weight":1.0,"metadata":{},"recipient":"{}","channel":null}})",
        uuid(text_), role, role == "tool" ? "\"python\"" : "null", time_, content,
        role == "assistant" ? "true" : "null", metadata, recipient);
  }

  RealText& text_;
  double time_;
  // The initializer reads time_, so this member has to stay declared after it. It keeps the
  // starting time while time_ moves on.
  double started_ = time_;
  std::vector<ChatGptNode> nodes_;
};

}  // namespace

// Writes whole conversations until the file has at least min_bytes, so it ends up larger by part
// of the last one. A min_bytes of 0 or 1 gives an empty array.
ExportCounts write_real_chatgpt_export(const fs::path& file, std::size_t min_bytes) {
  RealText text(20250601);
  ExportCounts counts;
  std::ofstream out(file, std::ios::binary);
  out << '[';
  // Counts the opening bracket. Together with the two-byte separators and the closing bracket
  // below, the total equals the size of the file.
  counts.bytes = 1;
  double time = 1680000000.25;
  while (counts.bytes < min_bytes) {
    // A new writer per conversation starts with an empty tree, while text is shared so that the
    // draws carry on. A conversation has 4 to 40 turns.
    ChatGptConversationWriter writer(text, time);
    const std::string conversation = writer.write(4 + text.below(37), counts.messages);
    if (counts.conversations > 0) out << ",\n";
    out << conversation;
    counts.bytes += conversation.size() + (counts.conversations > 0 ? 2 : 0);
    ++counts.conversations;
    // The next conversation starts an hour after this one started, not after it ended, so long
    // ones may overlap in time.
    time += 3600;
  }
  out << ']';
  ++counts.bytes;
  // A stream stays failed once it has failed, so this one test also notices a file that could not
  // be opened.
  if (!out) std::abort();
  return counts;
}

// ---- Kelivo

ExportCounts write_real_kelivo_backup(const fs::path& folder, std::size_t min_bytes,
                                      std::size_t files) {
  RealText text(20250602);
  ExportCounts counts;
  fs::create_directories(folder / "upload");
  std::ofstream out(folder / "chats.json", std::ios::binary);
  // Both come after the messages array in the document, so they are collected here while the
  // messages go straight to the file.
  std::string conversations, tool_events;
  std::size_t written = 0, next_file = 0, message_number = 0;
  out << R"({"version":1,"messages":[)";
  // The files are named by messages spread over the whole history.
  const std::size_t estimated_turns = min_bytes / 4700 + 1;
  // The distance in questions between two that name a file. With min_bytes 4700000 and 9 files
  // there are 1001 estimated turns, and every 100th question names one. The added 1 avoids a
  // division by zero, and the lower limit of 1 keeps the remainder below defined.
  const std::size_t every = std::max<std::size_t>(1, estimated_turns / (files + 1));
  std::int64_t time = 1700000000000;
  const auto timestamp = [&] {
    time += 1000 + static_cast<std::int64_t>(text.below(600000));
    // The fields are remainders of the running time, not a calendar conversion. They are always in
    // range, as a day never passes 28, but they do not rise steadily. A time of 1700000000000
    // prints as 2024-08-03T22:13:20.000.
    return fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", 1 + (time / 86400000) % 12,
                       1 + (time / 3600000) % 28, (time / 3600000) % 24, (time / 60000) % 60,
                       (time / 1000) % 60, time % 1000);
  };
  const auto emit = [&](const std::string& message) {
    if (written > 0) out << ',';
    out << message;
    // The added 1 stands for the comma.
    written += message.size() + 1;
    ++counts.messages;
  };
  // Goes on past min_bytes until every file has been named, so the number of files asked for is
  // always reached.
  while (written < min_bytes || next_file < files) {
    const std::string conversation = uuid(text);
    std::string ids, selections;
    const std::size_t turns = 2 + text.below(20);
    for (std::size_t turn = 0; turn < turns; ++turn) {
      std::string question = text.message(text.question_length(), false);
      // The counter only runs while files are left, because the first test stops the expression.
      if (next_file < files && ++message_number % every == 0) {
        // Every third file, starting with the first, is a PDF and the others are images. The PDF
        // names contain a space, which a reader of the marker below has to cope with.
        const bool image = next_file % 3 != 0;
        const std::string name = image ? fmt::format("IMG_{:04}.png", next_file)
                                       : fmt::format("report {:04}.pdf", next_file);
        const std::size_t size = 1024 + text.below(7 * 1024);
        std::ofstream(folder / "upload" / name, std::ios::binary)
            << std::string(size, static_cast<char>('a' + next_file % 26));
        // The path is one on the device the backup claims to come from. It shares only the file
        // name with the copy written to upload, so the two have to be matched by name.
        const std::string path = "/storage/emulated/0/Android/data/com.kelivo/files/upload/" + name;
        question +=
            image ? "\n[image:" + path + "]" : "\n[file:" + path + "|" + name + "|application/pdf]";
        ++next_file;
      }
      const std::string user = uuid(text);
      emit(fmt::format(
          R"({{"id":"{}","role":"user","content":{},"timestamp":"{}","modelId":null,)"
          R"("providerId":null,"totalTokens":null,"conversationId":"{}","isStreaming":false,)"
          R"("reasoningText":null,"reasoningStartAt":null,"reasoningFinishedAt":null,)"
          R"("translation":null,"reasoningSegmentsJson":null,"groupId":null,"version":0}})",
          user, quoted(question, false), timestamp(), conversation));
      ids += (ids.empty() ? "\"" : ",\"") + user + "\"";
      // Twelve replies in a hundred have two or three versions. Each version is a message of its
      // own, counted and listed in the conversation's ids.
      const std::size_t versions = text.below(100) < 12 ? 2 + text.below(2) : 1;
      std::string group;
      for (std::size_t version = 0; version < versions; ++version) {
        const std::string reply = uuid(text);
        // The first version's id names the group for all of them. A reply with a single version is
        // written with a null groupId.
        if (version == 0) group = reply;
        const bool reasoning = text.below(4) == 0;
        const std::size_t prompt = 20 + text.below(4000), completion = 50 + text.below(2000);
        emit(fmt::format(
            R"({{"id":"{}","role":"assistant","content":{},"timestamp":"{}","modelId":"gpt-4o",)"
            R"("providerId":"openai","totalTokens":{},"conversationId":"{}","isStreaming":false,)"
            R"("reasoningText":{},"reasoningStartAt":null,"reasoningFinishedAt":null,)"
            R"("translation":null,"reasoningSegmentsJson":null,"groupId":{},"version":{},)"
            R"("promptTokens":{},"completionTokens":{},"durationMs":{}}})",
            reply, quoted(text.message(text.reply_length(), true), false), timestamp(),
            prompt + completion, conversation,
            reasoning ? quoted(text.message(400, false), false) : "null",
            versions > 1 ? "\"" + group + "\"" : "null", version, prompt, completion,
            300 + text.below(30000)));
        ids += ",\"" + reply + "\"";
        // Tool events are kept apart from the messages and are found by the id of the reply they
        // belong to.
        if (text.below(100) < 4) {
          tool_events += fmt::format(
              R"({}"{}":[{{"id":"call_{}","name":"search_web","arguments":{{"query":{}}},)"
              R"("content":{}}}])",
              tool_events.empty() ? "" : ",", reply, uuid(text).substr(0, 12),
              quoted(text.message(40, false), false), quoted(text.message(600, false), false));
        }
      }
      // Records which version is shown, as an index from 0 to versions - 1 under the group's id.
      // Replies with one version need no entry.
      if (versions > 1) {
        selections +=
            fmt::format(R"({}"{}":{})", selections.empty() ? "" : ",", group, text.below(versions));
      }
    }
    std::string title = text.message(10, false);
    conversations += fmt::format(
        R"({}{{"id":"{}","title":{},"createdAt":"{}","updatedAt":"{}","messageIds":[{}],)"
        R"("isPinned":{},"mcpServerIds":[],"assistantId":null,"truncateIndex":-1,)"
        R"("versionSelections":{{{}}},"summary":null}})",
        counts.conversations == 0 ? "" : ",", conversation, quoted(title, false), timestamp(),
        timestamp(), ids, text.below(30) == 0 ? "true" : "false", selections);
    ++counts.conversations;
  }
  out << R"(],"conversations":[)" << conversations << R"(],"toolEvents":{)" << tool_events << "}}";
  // A close estimate of the size of chats.json: the 64 allows for the fixed names and brackets.
  // The settings and the uploaded files are not included.
  counts.bytes = written + conversations.size() + tool_events.size() + 64;
  counts.files = next_file;
  // The provider and the model defined here are the ones the replies above refer to.
  std::ofstream(folder / "settings.json", std::ios::binary)
      << R"({"provider_configs_v1":{"openai":{"id":"openai","enabled":true,"name":"OpenAI",)"
         R"("apiKey":"sk-bench-0123456789abcdef","baseUrl":"https://api.openai.com/v1",)"
         R"("models":["gpt-4o","gpt-4o-mini"]}},"selected_model_v1":"openai::gpt-4o"})";
  if (!out) std::abort();
  return counts;
}

// ---- Cherry Studio

ExportCounts write_real_cherry_backup(const fs::path& folder, std::size_t topics,
                                      std::size_t messages_per_topic, std::size_t files) {
  RealText text(20250603);
  ExportCounts counts;
  fs::create_directories(folder / "Data" / "Files");
  std::ofstream out(folder / "data.json", std::ios::binary);
  std::string blocks, listed;
  // Each file's description, as the files table and the block that shows
  // it both hold it, and whether it is an image.
  std::vector<std::pair<std::string, bool>> described;
  // The files are described before any message exists, because the same JSON goes both into the
  // files table and into the block that shows the file.
  for (std::size_t f = 0; f < files; ++f) {
    const std::string id = uuid(text);
    const bool image = f % 3 != 0;
    const std::string ext = image ? ".png" : ".pdf";
    const std::size_t size = 1024 + text.below(7 * 1024);
    // On disk a file is named by its id and extension; the readable name is only in origin_name.
    std::ofstream(folder / "Data" / "Files" / (id + ext), std::ios::binary)
        << std::string(size, static_cast<char>('a' + f % 26));
    described.emplace_back(
        fmt::format(
            R"({{"id":"{}","name":"{}{}","origin_name":{},"path":"/home/user/.config/CherryStudio/Data/Files/{}{}",)"
            R"("size":{},"ext":"{}","type":"{}","created_at":"2024-05-01T10:00:00.000Z","count":1}})",
            id, id, ext,
            quoted(image ? fmt::format("屏幕截图 {:04}.png", f)
                         : fmt::format("Quarterly report {:04}.pdf", f),
                   false),
            id, ext, size, ext, image ? "image" : "document"),
        image);
    listed += (f == 0 ? "" : ",") + described.back().first;
  }
  // About half the messages are questions, which the files are named by.
  const std::size_t every = std::max<std::size_t>(1, topics * messages_per_topic / 2 / (files + 1));
  std::size_t next_file = 0, message_number = 0;
  out << R"({"time":1717000000000,"version":5,"localStorage":{"persist:cherry-studio":)";
  {
    std::string assistants, llm;
    // The messages below refer to these assistants as a0 to a19 through t % 20, so the two numbers
    // have to change together.
    for (std::size_t a = 0; a < 20; ++a) {
      assistants += fmt::format(
          R"({}{{"id":"a{}","name":"Assistant {}","prompt":{},"topics":[{{"id":"t{:05}","name":"Topic"}}],)"
          R"("type":"assistant","emoji":"🤖","settings":{{"temperature":0.7,"contextCount":10}}}})",
          a == 0 ? "" : ",", a, a, quoted(text.message(200, false), false), a);
    }
    llm = R"({"providers":[{"id":"openai","name":"OpenAI","type":"openai",)"
          R"("apiHost":"https://api.openai.com/v1","apiKey":"sk-bench-0123456789","enabled":true,)"
          R"("models":[{"id":"gpt-4o","name":"GPT-4o","group":"GPT"}]}],"defaultModel":)"
          R"({"id":"gpt-4o","provider":"openai"}})";
    // The settings are JSON inside strings, twice over: each slice is a string within the state,
    // and the state is a string within the document. A quote in a slice is therefore written as
    // \\\" in the file, and a reader has to parse three times.
    const std::string state =
        "{\"assistants\":" + quoted("{\"assistants\":[" + assistants + "]}", false) +
        ",\"llm\":" + quoted(llm, false) + "}";
    out << quoted(state, false);
  }
  out << R"(},"indexedDB":{"topics":[)";
  for (std::size_t t = 0; t < topics; ++t) {
    std::string messages;
    const std::string topic = fmt::format("t{:05}", t);
    // Gives 1 to twice messages_per_topic messages, which averages about the number asked for.
    const std::size_t count = 1 + text.below(2 * messages_per_topic);
    std::string question;
    for (std::size_t m = 0; m < count; ++m) {
      const std::string id = uuid(text);
      // Questions and replies alternate, starting with a question, so question already holds an id
      // when the first reply refers to it.
      const bool user = m % 2 == 0;
      if (user) question = id;
      // A tenth of the replies regenerated: the first answer kept beside
      // the one shown.
      const bool regenerated = !user && text.below(10) == 0;
      std::vector<std::pair<std::string, std::string>> own;  // block id, JSON
      // Adds a block to the current message. The text in rest is pasted directly after the status
      // member, so it has to be empty or start with a comma.
      const auto block = [&](std::string_view type, const std::string& rest) {
        const std::string block_id = uuid(text);
        own.emplace_back(
            block_id,
            fmt::format(R"({{"id":"{}","messageId":"{}","type":"{}",)"
                        R"("createdAt":"2024-05-01T10:{:02}:{:02}.000Z","status":"success"{}}})",
                        block_id, id, type, m % 60, own.size() % 60, rest));
      };
      if (!user && text.below(4) == 0)
        block("thinking", ",\"content\":" + quoted(text.message(500, false), false) +
                              ",\"thinking_millsec\":1200");
      block("main_text",
            ",\"content\":" +
                quoted(text.message(user ? text.question_length() : text.reply_length(), !user),
                       false));
      if (!user && text.below(100) < 5) {
        block("tool",
              fmt::format(R"(,"toolId":"call_{}","toolName":"fetch","content":{{"url":)"
                          R"("https://example.com/page?q=caf%C3%A9","result":{}}})",
                          uuid(text).substr(0, 8), quoted(text.message(300, false), false)));
      }
      if (user && next_file < files && ++message_number % every == 0) {
        // The file's block: an image or a file block that carries the file's
        // description.
        const auto& [file, image] = described[next_file++];
        block(image ? "image" : "file", ",\"file\":" + file);
      }
      // A message holds only the ids of its blocks, in the order they were made; the blocks
      // themselves go to one table shared by all topics. The main text is always added, so the
      // list is never empty.
      std::string ids;
      for (const auto& [block_id, json] : own) {
        ids += (ids.empty() ? "\"" : ",\"") + block_id + "\"";
        blocks += (blocks.empty() ? "" : ",") + json;
      }
      // Members that only replies have, starting with the comma that joins them to the rest. The
      // token total is the sum of the other two: for m = 3, 103 and 203 give 306.
      const auto reply_members = [&](bool selected) {
        return fmt::format(R"(,"modelId":"gpt-4o","model":{{"id":"gpt-4o","provider":"openai",)"
                           R"("name":"GPT-4o","group":"GPT"}},"askId":"{}","useful":true,)"
                           R"("usage":{{"prompt_tokens":{},)"
                           R"("completion_tokens":{},"total_tokens":{}}},"metrics":)"
                           R"({{"completion_tokens":{},"time_completion_millsec":{},)"
                           R"("time_first_token_millsec":{}}}{})",
                           question, 100 + m, 200 + m, 300 + 2 * m, 200 + m, 2000 + m, 300 + m,
                           selected ? R"(,"foldSelected":true)" : "");
      };
      if (regenerated) {
        // The first answer, a block of its own.
        const std::string first = uuid(text);
        const std::string block_id = uuid(text);
        blocks += (blocks.empty() ? "" : ",") +
                  fmt::format(R"({{"id":"{}","messageId":"{}","type":"main_text",)"
                              R"("createdAt":"2024-05-01T10:{:02}:00.000Z","status":"success",)"
                              R"("content":{}}})",
                              block_id, first, m % 60,
                              quoted(text.message(text.reply_length(), true), false));
        // The leading comma needs no test, because a reply always has its question before it in
        // the array.
        messages += fmt::format(
            R"(,{{"id":"{}","role":"assistant","assistantId":"a{}","topicId":"{}",)"
            R"("createdAt":"2024-05-01T10:{:02}:{:02}.000Z","status":"success","blocks":["{}"]{}}})",
            first, t % 20, topic, m % 60, t % 60, block_id, reply_members(false));
        ++counts.messages;
      }
      messages += fmt::format(
          R"({}{{"id":"{}","role":"{}","assistantId":"a{}","topicId":"{}",)"
          R"("createdAt":"2024-05-01T10:{:02}:{:02}.000Z","status":"success","blocks":[{}]{}}})",
          m == 0 ? "" : ",", id, user ? "user" : "assistant", t % 20, topic, m % 60, t % 60, ids,
          user ? "" : reply_members(regenerated));
      ++counts.messages;
    }
    // Each topic is written as soon as it is complete, while blocks keeps growing until the table
    // that follows the topics.
    out << (t == 0 ? "" : ",") << fmt::format(R"({{"id":"{}","messages":[{}]}})", topic, messages);
    ++counts.conversations;
  }
  out << R"(],"message_blocks":[)" << blocks << R"(],"files":[)" << listed << "]}}";
  // Counts the files a question has named. With too few questions this is less than files, though
  // all of them are on disk and in the files table.
  counts.files = next_file;
  if (!out) std::abort();
  // The stream's position after the last write is the exact size of data.json. It is read after
  // the check because a failed stream reports -1, which the cast would turn into a huge count.
  counts.bytes = static_cast<std::size_t>(out.tellp());
  return counts;
}

}  // namespace tarsk::core::import_testing
