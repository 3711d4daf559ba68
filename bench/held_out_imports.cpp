/*
 * Generates synthetic Kelivo and Cherry Studio backup folders from a seeded random stream, and
 * zips a finished folder. Each writer owns one Random that HeldOutText borrows by reference, so
 * ids, sizes, choices and text all draw from the same sequence, and adding, dropping or moving a
 * draw changes everything generated after it. Attachments go to disk as they are made, and the
 * JSON written around them has to name the same files. Text passes through json_quoted on its way
 * into the JSON. A failed stream write aborts the process, while zipping reports failure by
 * returning false, and it expects the folder to be complete already.
 */
#include "bench/held_out_imports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/real_shaped_exports.hpp"
#include "tests/support/command.hpp"

namespace tarsk::bench {
namespace {

namespace fs = std::filesystem;

// An unset or empty variable selects the fixed default. The text is read as decimal, so a value
// with no leading digits gives 0, and "0x10" also gives 0 because parsing stops at the x.
std::uint64_t seed() {
  const char* text = std::getenv("TARSK_HELD_OUT_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : 0x5eed'4e1d'0u;
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // The state advances by a fixed odd step and the mixing works on a copy, so the state stays a
  // plain counter. The arithmetic is unsigned and wraps modulo 2^64 by definition, which keeps the
  // sequence the same on every platform.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Returns 0 to n - 1. For n == 0 it returns 0 without dividing and without drawing, so such a
  // call leaves the sequence where it was.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  // A length drawn with a long tail: mostly near `typical`, now and then
  // many times it.
  std::size_t long_tailed(std::size_t typical) {
    // With typical = 300, 60 rolls in 100 give 150 to 449, the next 30 give 300 to 1199, and the
    // last 10 give 900 to 4499.
    const std::size_t roll = below(100);
    if (roll < 60) return typical / 2 + below(typical);
    if (roll < 90) return typical + below(3 * typical);
    return 3 * typical + below(12 * typical);
  }
  // Gives the 8-4-4-4-12 shape, 36 characters, at a cost of one draw per hex digit. The digits are
  // all random: no version or variant bits are set, so a strict UUID parser may object to them.
  std::string uuid() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
      out += kHex[below(16)];
    }
    return out;
  }

 private:
  std::uint64_t state_;
};

// The array sizes of these lists are part of their types. Dropping a word without lowering the
// size leaves an empty view at the end that pick can return; adding one without raising it does
// not compile. A word listed twice is drawn twice as often.
constexpr std::array<std::string_view, 24> kChinese = {
    "我们",   "需要", "检查", "这个", "配置文件", "是否", "正确", "服务器",
    "返回了", "错误", "请",   "帮我", "翻译",     "下面", "的",   "段落",
    "数据库", "迁移", "失败", "原因", "可能是",   "权限", "不足", "。"};
constexpr std::array<std::string_view, 16> kJapanese = {
    "この",     "関数", "は",   "引数",     "を", "受け取り",       "結果",   "を",
    "返します", "。",   "設定", "ファイル", "が", "見つかりません", "でした", "、"};
constexpr std::array<std::string_view, 14> kRussian = {
    "Привет", "нужно",  "проверить", "журнал",  "ошибок", "после", "обновления",
    "сервер", "вернул", "таймаут",   "запроса", "к",      "базе",  "данных."};
constexpr std::array<std::string_view, 12> kArabic = {"مرحبا", "هذا",    "الملف", "يحتوي",
                                                      "على",   "بيانات", "غير",   "صالحة",
                                                      "يرجى",  "التحقق", "من",    "الإعدادات."};
constexpr std::array<std::string_view, 30> kEnglish = {
    "the",    "migration", "fails",   "when",     "the",     "service", "account", "lacks",
    "write",  "access",    "to",      "its",      "staging", "bucket,", "and",     "retrying",
    "only",   "makes",     "the",     "lock",     "table",   "grow;",   "we",      "should",
    "rotate", "keys",      "weekly,", "probably", "before",  "Tuesday."};
constexpr std::array<std::string_view, 8> kEmoji = {"🚀", "✅", "❌", "🤔", "📎", "🔥", "👍", "🧪"};
constexpr std::array<std::string_view, 8> kUsers = {"陈静",  "王芳", "李雷",  "山田太郎",
                                                    "Ольга", "dev",  "Admin", "José María"};
constexpr std::array<std::string_view, 10> kDocumentStems = {
    "季度报告", "会议纪要", "设计稿",      "見積書",   "議事録",
    "отчёт",    "合同草案", "Budget 2024", "用户反馈", "테스트 결과"};

// The list's size is deduced, so one function serves lists of different lengths and the index
// stays below N.
template <std::size_t N>
std::string_view pick(Random& random, const std::array<std::string_view, N>& list) {
  return list[random.below(N)];
}

// A message's text as people and models write it, about `length` bytes.
class HeldOutText {
 public:
  // Keeps a reference, so the Random must outlive this object, and each piece of text made here
  // moves the caller's sequence on.
  explicit HeldOutText(Random& random) : random_(random) {}

  std::string paragraph(std::size_t length) {
    std::string out;
    // Drawn once, so a paragraph keeps to one language: 0 to 2 Chinese, 3 Japanese, 4 Russian, 5
    // Arabic, 6 to 9 English. Chinese and Japanese words are joined without spaces.
    const std::size_t language = random_.below(10);
    // The length is in UTF-8 bytes and is a lower bound: whole pieces are appended until it is
    // reached, so characters are never split and the last piece may run over. A length of 0
    // returns an empty string.
    while (out.size() < length) {
      switch (language) {
        case 0:
        case 1:
        case 2:
          out += pick(random_, kChinese);
          break;
        case 3:
          out += pick(random_, kJapanese);
          break;
        case 4:
          out += pick(random_, kRussian);
          out += ' ';
          break;
        case 5:
          out += pick(random_, kArabic);
          out += ' ';
          break;
        default:
          out += pick(random_, kEnglish);
          out += ' ';
      }
      if (random_.below(40) == 0) out += pick(random_, kEmoji);
      if (random_.below(60) == 0) out += windows_path();
    }
    return out;
  }

  // The path carries a space on both sides so that it stands apart in languages written without
  // spaces. Its backslashes are single here and are doubled later, when the message is quoted as
  // JSON.
  std::string windows_path() {
    return fmt::format(" C:\\Users\\{}\\AppData\\Local\\Temp\\{}_{}.log ", pick(random_, kUsers),
                       pick(random_, kDocumentStems), random_.below(1000));
  }

  std::string table() {
    std::string out = "| 名称 | 状态 | 耗时 (ms) | 路径 |\n|---|---|---:|---|\n";
    // Three to 14 rows below the header.
    const std::size_t rows = 3 + random_.below(12);
    for (std::size_t r = 0; r < rows; ++r) {
      out +=
          fmt::format("| {} | {} | {} | `D:\\构建\\out\\{}.dll` |\n", pick(random_, kDocumentStems),
                      random_.below(2) ? "✅ ok" : "❌ \"failed\"", random_.below(90000), r);
    }
    return out;
  }

  // Each sample is a fenced block rich in characters that JSON must escape: quotes, backslashes,
  // tabs and newlines. These are fmt format strings, so a literal brace is written twice, and a
  // single pair takes an argument.
  std::string code() {
    switch (random_.below(4)) {
      case 0:
        return fmt::format(
            "```powershell\n$env:Path += \";C:\\Program Files\\Tools\\bin\"\nGet-ChildItem "
            "-Path \"{}\" -Recurse | Where-Object {{ $_.Length -gt {} }}\n"
            "Write-Host \"完成: $($items.Count)`t个文件\"\n```",
            windows_path(), 1000 * random_.below(500));
      case 1:
        return fmt::format(
            "```sql\nSELECT u.name, count(*) AS n\n  FROM users u JOIN orders o ON o.user_id = "
            "u.id\n WHERE u.note LIKE '%\\_{}%' ESCAPE '\\'\n GROUP BY 1 HAVING n > {};\n```",
            random_.below(100), random_.below(50));
      case 2:
        return fmt::format(
            "```rust\nfn parse(line: &str) -> Result<Entry, Error> {{\n\tlet parts: Vec<&str> = "
            "line.split('\\t').collect();\n\tif parts.len() != {} {{ return "
            "Err(Error::Fields(\"期待 {}\".into())); }}\n\tOk(Entry::new(parts))\n}}\n```",
            2 + random_.below(6), random_.below(9));
      default:
        return fmt::format(
            "```\nTraceback (most recent call last):\n  File \"C:\\Users\\{}\\项目\\main.py\", "
            "line {}, in <module>\n    raise ValueError(\"bad value: \\\"{}\\\"\")\nValueError: "
            "bad value: \"{}\"\n```",
            pick(random_, kUsers), random_.below(900), random_.below(10000),
            pick(random_, kDocumentStems));
    }
  }

  // Joins pieces with blank lines until `length` bytes are reached: six in ten are paragraphs of
  // at least 80 to 679 bytes, two are code, one is a table and one is a JSON-like event line. The
  // last piece is kept whole, so a short request can still return a long table. A length of 0
  // gives an empty message.
  std::string message(std::size_t length) {
    std::string out;
    while (out.size() < length) {
      if (!out.empty()) out += "\n\n";
      const std::size_t kind = random_.below(10);
      if (kind < 6) {
        out += paragraph(80 + random_.below(600));
      } else if (kind < 8) {
        out += code();
      } else if (kind < 9) {
        out += table();
      } else {
        out += fmt::format("{{\"event\":\"upload\",\"file\":\"{}\",\"bytes\":{},\"ok\":{}}}",
                           windows_path(), random_.below(1 << 20),
                           random_.below(2) ? "true" : "false");
      }
    }
    return out;
  }

 private:
  Random& random_;
};

// `text` as a JSON string, written as a JavaScript or Dart encoder writes it
// (non-ASCII as it is).
std::string json_quoted(std::string_view text) {
  // The helper returns the escaped content alone, so the surrounding quotes are added here and
  // callers must not add their own.
  return '"' + core::import_testing::json_string_content(text, false) + '"';
}

// An attachment's bytes, `size` long: random for images and PDFs (as
// compressed data is), text for the rest.
std::string attachment_bytes(Random& random, std::size_t size, bool binary) {
  std::string bytes;
  bytes.reserve(size + 64);
  if (binary) {
    // Copies whole 8-byte draws while they fit, and the resize fills what remains: for size 20,
    // two draws give 16 bytes and four bytes of 0x7f follow. The bytes of each draw are laid down
    // in the machine's own order.
    while (bytes.size() + 8 <= size) {
      const std::uint64_t value = random.next();
      bytes.append(reinterpret_cast<const char*>(&value), 8);
    }
    bytes.resize(size, '\x7f');
  } else {
    HeldOutText text(random);
    // message returns at least `size` bytes, so the resize below cuts the text to length and has
    // nothing to pad.
    bytes = text.message(size);
    bytes.resize(size, ' ');
  }
  return bytes;
}

// From 8,192 to 131,071 bytes.
std::size_t attachment_size(Random& random) { return (8 << 10) + random.below(120 << 10); }

// A stream that could not be opened is already in a failed state, so the one test at the end
// covers opening as well as writing.
void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  if (!out) std::abort();
}

// Months of 28 days keep each date valid without a calendar, and the sequence repeats after 12 of
// them, 336 days. For example, 90'061'001 ms is one day, one hour, one minute, one second and 1
// ms, giving 2024-01-02T01:01:01.001. No zone is appended; the Cherry Studio writer adds its own
// Z.
std::string iso_time(std::int64_t ms) {
  // Not a calendar: stamps that move forward, as a long history's do.
  return fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", 1 + (ms / 86'400'000 / 28) % 12,
                     1 + (ms / 86'400'000) % 28, (ms / 3'600'000) % 24, (ms / 60'000) % 60,
                     (ms / 1000) % 60, ms % 1000);
}

}  // namespace

// Messages are streamed to chats.json as they are made, while the conversations, which come second
// in the file and refer to messages by id, are gathered in memory and written at the end.
HeldOutCounts write_held_out_kelivo(const fs::path& folder, std::size_t min_bytes,
                                    std::size_t files) {
  Random random(seed());
  HeldOutText text(random);
  HeldOutCounts counts;
  fs::create_directories(folder / "upload");
  std::ofstream out(folder / "chats.json", std::ios::binary);
  std::string conversations;
  std::size_t written = 0, attached = 0, user_messages = 0;
  // The attachments spread over the whole history: about one user message
  // in `every` names one (some 18 KB of chats.json a turn).
  const std::size_t every = std::max<std::size_t>(1, min_bytes / 10'000 / (files + 1));
  std::int64_t ms = 0;
  out << R"({"version":1,"messages":[)";
  // `written` counts message bytes and separators only and also decides whether a comma is due, so
  // messages have to go through here. The JSON around them comes on top, which keeps the finished
  // file at or above min_bytes.
  const auto emit = [&](const std::string& message) {
    if (written > 0) out << ',';
    out << message;
    written += message.size() + 1;
    ++counts.messages;
  };
  // Both goals must be met, so the history grows past min_bytes when attachments are still waiting
  // for a user message. The test runs between conversations, never inside one.
  while (written < min_bytes || attached < files) {
    const std::string conversation = random.uuid();
    std::string ids, selections;
    // One conversation in four has 1 to 60 turns, the others 1 to 8.
    const std::size_t turns = 1 + random.below(random.below(4) == 0 ? 60 : 8);
    for (std::size_t turn = 0; turn < turns; ++turn) {
      // One clock runs through all conversations, moving 20 seconds to about 50 minutes before
      // each question, so later conversations have later times.
      ms += 20'000 + static_cast<std::int64_t>(random.below(3'000'000));
      std::string question = text.message(random.long_tailed(300));
      // User messages are counted only while attachments remain. With min_bytes 100'000'000 and 99
      // files, `every` is 10'000 / 100 = 100, so the 100th, 200th and 300th user messages get one.
      // Small histories fall back to 1, one on each question.
      if (attached < files && ++user_messages % every == 0) {
        const bool image = random.below(3) != 0;
        // The running number keeps file names distinct. With only ten stems, names would otherwise
        // repeat and one upload would overwrite another.
        const std::string stem = fmt::format("{} {}", pick(random, kDocumentStems), attached);
        const std::string name = image ? "截图_" + stem + ".png" : stem + ".pdf";
        const std::string bytes = attachment_bytes(random, attachment_size(random), true);
        write_bytes(folder / "upload" / name, bytes);
        counts.file_bytes += bytes.size();
        // The folder part belongs to no real directory of this backup; only the last component,
        // `name`, leads to the file in upload/. The marker is added to the raw question, so its
        // backslashes are escaped together with the rest of the text.
        const std::string device =
            fmt::format("C:\\Users\\{}\\AppData\\Roaming\\com.psyche\\kelivo\\upload\\{}",
                        pick(random, kUsers), name);
        question += image ? "\n\n[image:" + device + "]"
                          : "\n\n[file:" + device + "|" + name + "|application/pdf]";
        ++attached;
      }
      const std::string user = random.uuid();
      emit(fmt::format(
          R"({{"id":"{}","role":"user","content":{},"timestamp":"{}","modelId":null,)"
          R"("providerId":null,"totalTokens":null,"conversationId":"{}","isStreaming":false,)"
          R"("reasoningText":null,"reasoningStartAt":null,"reasoningFinishedAt":null,)"
          R"("translation":{},"reasoningSegmentsJson":null,"groupId":null,"version":0}})",
          user, json_quoted(question), iso_time(ms), conversation,
          random.below(25) == 0 ? json_quoted(text.paragraph(200)) : "null"));
      ids += (ids.empty() ? "\"" : ",\"") + user + "\"";
      // Nine replies in 100 have 2 to 4 versions, the others a single one.
      const std::size_t versions = random.below(100) < 9 ? 2 + random.below(3) : 1;
      std::string group;
      for (std::size_t version = 0; version < versions; ++version) {
        ms += 1000 + static_cast<std::int64_t>(random.below(60'000));
        const std::string reply = random.uuid();
        // The first version's id serves as the group id for all versions of the reply, and as the
        // key in versionSelections. A reply with one version writes a null groupId and no
        // selection.
        if (version == 0) group = reply;
        const bool reasoning = random.below(3) == 0;
        const std::size_t prompt = 30 + random.below(9000), completion = 20 + random.below(4000);
        emit(fmt::format(
            R"({{"id":"{}","role":"assistant","content":{},"timestamp":"{}","modelId":"{}",)"
            R"("providerId":"{}","totalTokens":{},"conversationId":"{}","isStreaming":false,)"
            R"("reasoningText":{},"reasoningStartAt":null,"reasoningFinishedAt":null,)"
            R"("translation":null,"reasoningSegmentsJson":null,"groupId":{},"version":{},)"
            R"("promptTokens":{},"completionTokens":{},"durationMs":{}}})",
            reply, json_quoted(text.message(random.long_tailed(2600))), iso_time(ms),
            random.below(2) ? "deepseek-reasoner" : "qwen-max",
            random.below(2) ? "deepseek" : "dashscope", prompt + completion, conversation,
            reasoning ? json_quoted(text.paragraph(random.long_tailed(500))) : "null",
            versions > 1 ? "\"" + group + "\"" : "null", version, prompt, completion,
            400 + random.below(90000)));
        // Every version is listed in messageIds, not just the selected one. The user's id is
        // already in the list, so the comma needs no test.
        ids += ",\"" + reply + "\"";
      }
      if (versions > 1) {
        // The selected index is drawn below `versions`, so it always names a version that was
        // written.
        selections += fmt::format(R"({}"{}":{})", selections.empty() ? "" : ",", group,
                                  random.below(versions));
      }
    }
    conversations += fmt::format(
        R"({}{{"id":"{}","title":{},"createdAt":"{}","updatedAt":"{}","messageIds":[{}],)"
        R"("isPinned":{},"mcpServerIds":[],"assistantId":null,"truncateIndex":-1,)"
        R"("versionSelections":{{{}}},"summary":null}})",
        counts.conversations == 0 ? "" : ",", conversation,
        json_quoted(std::string(pick(random, kDocumentStems)) + " " +
                    std::to_string(counts.conversations) + " " + text.paragraph(12)),
        iso_time(ms - 1000), iso_time(ms), ids, random.below(40) == 0 ? "true" : "false",
        selections);
    // The count also tells the format call above whether a comma is needed, so it goes up only
    // after the entry is appended.
    ++counts.conversations;
  }
  out << R"(],"conversations":[)" << conversations << R"(],"toolEvents":{}})";
  if (!out) std::abort();
  // The stream began with an empty file, so its position is the length of chats.json. Settings and
  // uploads are not part of this figure.
  counts.bytes = static_cast<std::size_t>(out.tellp());
  counts.files = attached;
  // The provider ids here are the ones the replies carry as providerId, deepseek and dashscope,
  // and have to change together with them.
  write_bytes(folder / "settings.json",
              R"({"provider_configs_v1":{"deepseek":{"id":"deepseek","enabled":true,)"
              R"("name":"DeepSeek","apiKey":"sk-held-out-0123456789abcdef",)"
              R"("baseUrl":"https://api.deepseek.com/v1","models":["deepseek-reasoner"]},)"
              R"("dashscope":{"id":"dashscope","enabled":true,"name":"通义千问",)"
              R"("apiKey":"sk-held-out-fedcba9876543210",)"
              R"("baseUrl":"https://dashscope.aliyuncs.com/compatible-mode/v1",)"
              R"("models":["qwen-max"]}},"selected_model_v1":"deepseek::deepseek-reasoner"})");
  return counts;
}

// Files are made first because blocks embed their full listing. Then come the settings under
// localStorage, the topics, and last the block and file tables that the topics' messages point
// into by id.
HeldOutCounts write_held_out_cherry(const fs::path& folder, std::size_t topics, std::size_t files) {
  // The XOR gives this backup a different sequence from the Kelivo one under the same seed.
  Random random(seed() ^ 0xc4e77e);
  HeldOutText text(random);
  HeldOutCounts counts;
  fs::create_directories(folder / "Data" / "Files");
  // The files first: each one's listing, and the block that names it.
  struct File {
    std::string listing;
    std::string block;  // the block's JSON, less its id and message id
  };
  std::vector<File> listed;
  for (std::size_t f = 0; f < files; ++f) {
    // The stored file is named by this id plus its extension, while the readable name survives
    // only as origin_name. The listing's id, name and path must all keep to the same id.
    const std::string id = random.uuid();
    const bool image = random.below(2) == 0;
    const std::string ext = image ? ".png" : ".pdf";
    const std::string origin = image ? fmt::format("微信图片_{:04}.png", f)
                                     : fmt::format("{} {}.pdf", pick(random, kDocumentStems), f);
    const std::string bytes = attachment_bytes(random, attachment_size(random), true);
    write_bytes(folder / "Data" / "Files" / (id + ext), bytes);
    counts.file_bytes += bytes.size();
    const std::string object =
        fmt::format(R"({{"id":"{}","name":"{}{}","origin_name":{},"path":{},"size":{},"ext":"{}",)"
                    R"("type":"{}","created_at":"2024-03-0{}T08:00:00.000Z","count":1}})",
                    id, id, ext, json_quoted(origin),
                    json_quoted("C:\\Users\\" + std::string(pick(random, kUsers)) +
                                "\\AppData\\Roaming\\CherryStudio\\Data\\Files\\" + id + ext),
                    bytes.size(), ext, image ? "image" : "document", 1 + f % 9);
    // The same object is used twice, in the files table and inside the block, so the two copies
    // agree. The type differs by place: a PDF is a `document` in its listing but a `file` block.
    listed.push_back(
        {object, fmt::format(R"("type":"{}","file":{})", image ? "image" : "file", object)});
  }
  const std::size_t every_topics = std::max<std::size_t>(1, topics / (files + 1));
  std::size_t next_file = 0;
  std::ofstream out(folder / "data.json", std::ios::binary);
  out << R"({"time":1709280000000,"version":5,"localStorage":{"persist:cherry-studio":)";
  {
    std::string assistants;
    for (std::size_t a = 0; a < 12; ++a) {
      assistants += fmt::format(
          R"({}{{"id":"as-{}","name":{},"prompt":{},"topics":[{{"id":"topic-{}","name":{}}}],)"
          R"("type":"assistant","emoji":"{}","settings":{{"temperature":0.3,"contextCount":6}}}})",
          a == 0 ? "" : ",", a, json_quoted(std::string(pick(random, kDocumentStems)) + " 助手"),
          json_quoted(text.paragraph(300)), a, json_quoted(text.paragraph(20)),
          pick(random, kEmoji));
    }
    const std::string llm =
        R"({"providers":[{"id":"silicon","name":"硅基流动","type":"openai",)"
        R"("apiHost":"https://api.siliconflow.cn","apiKey":"sk-held-out-7766554433","enabled":true,)"
        R"("models":[{"id":"Qwen/Qwen2.5-72B-Instruct","name":"Qwen2.5 72B","group":"Qwen"}]}],)"
        R"("defaultModel":{"id":"Qwen/Qwen2.5-72B-Instruct","provider":"silicon"}})";
    // JSON nested in strings: assistants and llm are each quoted inside the state, and the state
    // is quoted again on output. One backslash in an assistant's prompt becomes two in the
    // prompt's own string, four in the state and eight in data.json. Leaving out a level would
    // break the parse at that depth.
    const std::string state =
        "{\"assistants\":" + json_quoted("{\"assistants\":[" + assistants + "]}") +
        ",\"llm\":" + json_quoted(llm) + "}";
    out << json_quoted(state);
  }
  out << R"(},"indexedDB":{"topics":[)";
  std::string blocks;
  std::size_t blocks_written = 0;
  // Blocks from all topics go into one table that follows the topics in the file, so they are held
  // in memory until the topics are done.
  const auto add_block = [&](const std::string& json) {
    blocks += (blocks_written++ == 0 ? "" : ",") + json;
  };
  for (std::size_t t = 0; t < topics; ++t) {
    std::string messages;
    const std::string topic = fmt::format("topic-{}", t);
    // Messages come in question and answer pairs: 2 to 24 in one topic out of five, 2 to 8 in the
    // others.
    const std::size_t count = 2 * (1 + random.below(random.below(5) == 0 ? 12 : 4));
    // The topic's files go on its first questions.
    std::size_t topic_files = 0;
    // With 100 topics and 9 files, every_topics is 10, so topics 0, 10, 20 and so on take one or
    // two files each until none are left.
    if (t % every_topics == 0 && next_file < files)
      topic_files = std::min<std::size_t>(files - next_file, 1 + random.below(2));
    // The last topic takes all files still unplaced, whatever was drawn above, so none is left
    // without a block.
    if (t + 1 == topics) topic_files = files - next_file;
    // A question carries at most one file, so the topic runs past `count` while files wait. With
    // count 2 and 3 files, the files go to messages 0, 2 and 4, and the topic ends on that
    // question with 5 messages.
    for (std::size_t m = 0; m < count || topic_files > 0; ++m) {
      const std::string id = random.uuid();
      const bool user = m % 2 == 0;
      std::string ids;
      // Writes one block to the shared table and its id to this message's list, so the reference
      // holds in both directions. `rest` is raw JSON members without a leading or trailing comma.
      // Its time uses the message's formula: two hours a topic, nine seconds a message.
      const auto block = [&](const std::string& rest) {
        const std::string block_id = random.uuid();
        add_block(fmt::format(R"({{"id":"{}","messageId":"{}",{},"createdAt":"{}Z",)"
                              R"("status":"success"}})",
                              block_id, id, rest,
                              iso_time(static_cast<std::int64_t>(t) * 7200000 +
                                       static_cast<std::int64_t>(m) * 9000)));
        ids += (ids.empty() ? "\"" : ",\"") + block_id + "\"";
      };
      if (!user && random.below(3) == 0)
        block(R"("type":"thinking","content":)" +
              json_quoted(text.paragraph(random.long_tailed(600))) + R"(,"thinking_millsec":)" +
              std::to_string(random.below(40000)));
      // Written for every message, so no message has an empty block list. Thinking goes before it
      // and files or an error after it, and that order is kept in `ids`.
      block(R"("type":"main_text","content":)" +
            json_quoted(text.message(random.long_tailed(user ? 150 : 900))));
      if (user && topic_files > 0) {
        block(listed[next_file++].block);
        --topic_files;
      }
      if (!user && random.below(40) == 0)
        block(R"("type":"error","error":{"message":"Request failed with status code 429",)"
              R"("status":429})");
      // t % 12 keeps assistantId among the twelve assistants written above. The token counts add
      // up: message 1 has 101 + 301 = 402.
      messages += fmt::format(
          R"({}{{"id":"{}","role":"{}","assistantId":"as-{}","topicId":"{}",)"
          R"("createdAt":"{}Z","status":"success","blocks":[{}]{}}})",
          m == 0 ? "" : ",", id, user ? "user" : "assistant", t % 12, topic,
          iso_time(static_cast<std::int64_t>(t) * 7200000 + static_cast<std::int64_t>(m) * 9000),
          ids,
          user ? ""
               : fmt::format(R"(,"modelId":"Qwen/Qwen2.5-72B-Instruct","model":{{"id":)"
                             R"("Qwen/Qwen2.5-72B-Instruct","provider":"silicon","name":)"
                             R"("Qwen2.5 72B","group":"Qwen"}},"usage":{{"prompt_tokens":{},)"
                             R"("completion_tokens":{},"total_tokens":{}}})",
                             100 + m, 300 + m, 400 + 2 * m));
      ++counts.messages;
    }
    out << (t == 0 ? "" : ",") << fmt::format(R"({{"id":"{}","messages":[{}]}})", topic, messages);
    ++counts.conversations;
  }
  out << R"(],"message_blocks":[)" << blocks << R"(],"files":[)";
  for (std::size_t f = 0; f < listed.size(); ++f) out << (f == 0 ? "" : ",") << listed[f].listing;
  // Closes the files array, indexedDB and the root object.
  out << "]}}";
  if (!out) std::abort();
  counts.bytes = static_cast<std::size_t>(out.tellp());
  counts.files = files;
  return counts;
}

namespace {

// Builds the value from single bytes, so neither the host's byte order nor alignment matters. The
// caller must know that two bytes, or four for le32, can be read.
std::uint32_t le16(const unsigned char* at) { return at[0] | (at[1] << 8); }
std::uint32_t le32(const unsigned char* at) {
  return le16(at) | (static_cast<std::uint32_t>(le16(at + 2)) << 16);
}

// Sets the UTF-8 flag (general-purpose bit 11) of every entry whose name
// goes past ASCII, in its central-directory header and its local header,
// as a writer that knows its names are UTF-8 does. False on a zip it
// cannot read that far (zip64, a directory past its end, a header that is
// not one).
bool flag_utf8_names(const fs::path& zip) {
  std::fstream file(zip, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return false;
  file.seekg(0, std::ios::end);
  const std::uint64_t size = static_cast<std::uint64_t>(file.tellg());
  // The end record is 22 bytes plus a comment of at most 65,535, so it must start within this many
  // bytes of the end.
  const std::uint64_t tail = std::min<std::uint64_t>(size, 22 + 0xffff);
  std::vector<unsigned char> end(tail);
  file.seekg(static_cast<std::streamoff>(size - tail));
  if (!file.read(reinterpret_cast<char*>(end.data()), static_cast<std::streamsize>(tail)))
    return false;
  std::size_t eocd = tail;
  // Searches backwards from the last offset where 22 bytes still fit: tail - 22, since the
  // condition decrements before the body runs. A file shorter than 22 bytes skips the loop and
  // leaves eocd at tail, meaning not found.
  for (std::size_t at = tail >= 22 ? tail - 21 : 0; at-- > 0;)
    if (le32(&end[at]) == 0x06054b50) {
      eocd = at;
      break;
    }
  if (eocd == tail) return false;
  const std::uint32_t directory_size = le32(&end[eocd + 12]);
  const std::uint32_t directory_at = le32(&end[eocd + 16]);
  // All ones in the offset marks a zip64 archive. The sum is taken in 64 bits so that two large
  // 32-bit values cannot wrap and pass the test.
  if (directory_at == 0xffffffff || std::uint64_t{directory_at} + directory_size > size)
    return false;
  std::vector<unsigned char> directory(directory_size);
  file.seekg(directory_at);
  if (!file.read(reinterpret_cast<char*>(directory.data()), directory_size)) return false;
  for (std::size_t at = 0; at + 46 <= directory.size();) {
    unsigned char* header = &directory[at];
    if (le32(header) != 0x02014b50) return false;
    const std::size_t name_size = le16(header + 28);
    // An entry is 46 fixed bytes followed by name, extra field and comment. The total is checked
    // before the name is scanned, so the scan stays inside the buffer.
    const std::size_t next = at + 46 + name_size + le16(header + 30) + le16(header + 32);
    if (next > directory.size()) return false;
    const bool past_ascii = std::any_of(header + 46, header + 46 + name_size,
                                        [](unsigned char byte) { return byte >= 0x80; });
    if (past_ascii) {
      // The flags are little-endian, so the second byte holds bits 8 to 15 and bit 11 is its bit
      // 3, 0x08. This changes the copy in memory; the directory goes back to disk in one write
      // after the loop.
      header[9] |= 0x08;  // bit 11 of the flags at +8
      const std::uint32_t local = le32(header + 42);
      unsigned char local_header[8];
      file.seekg(local);
      if (!file.read(reinterpret_cast<char*>(local_header), sizeof local_header) ||
          le32(local_header) != 0x04034b50)
        return false;
      local_header[7] |= 0x08;  // bit 11 of the flags at +6
      // Only the changed byte is written, in place, so no offset in the archive moves. The seek is
      // also what lets the stream turn from reading to writing, and the seekg of the next entry
      // turns it back.
      file.seekp(local + 7);
      file.write(reinterpret_cast<const char*>(&local_header[7]), 1);
    }
    at = next;
  }
  file.seekp(directory_at);
  file.write(reinterpret_cast<const char*>(directory.data()), directory_size);
  // Flushing here brings out errors from buffered writes while they can still be returned.
  return static_cast<bool>(file.flush());
}

}  // namespace

// The command changes into `folder` so that entry names are relative to it. `zip` should therefore
// be an absolute path: a relative one would be resolved inside the folder by the command but from
// the process's own directory when flagging. An archive already at that path is added to, not
// replaced.
bool zip_held_out_folder(const fs::path& folder, const fs::path& zip) {
  // Info-ZIP under the C locale keeps each name's UTF-8 bytes as they are,
  // unflagged; the flag is then set on the names past ASCII, as Python's
  // zipfile, 7-Zip and Windows' own writer set it.
  const auto zipped =
      testing::run_command("cd " + testing::shell_quote(folder.string()) + " && LC_ALL=C zip -qr " +
                           testing::shell_quote(zip.string()) + " .");
  return zipped.exit_code == 0 && flag_utf8_names(zip);
}

}  // namespace tarsk::bench
