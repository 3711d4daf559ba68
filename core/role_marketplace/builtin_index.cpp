/*
 * Holds a JSON index of four ready-made roles as program text and turns index text into filtered
 * entries. The built-in loader only passes its constant to the general one, so both go through the
 * same two steps: the text is parsed and checked as a whole, then narrowed by source and query.
 * Nothing parsed is kept between calls, so each call parses again and its result belongs to the
 * caller. An unreadable index and a search without a match both come back as an empty list.
 */
#include "core/role_marketplace/builtin_index.hpp"

#include "base/json/text.hpp"
#include "core/role_marketplace/marketplace_fields.hpp"

namespace tarsk::core {
namespace {

// The raw literal ends only at its closing delimiter, so the quotes and brackets of the JSON need
// no escaping. One bad edit empties more than its own entry: a missing sourceRef or a temperature
// written as text makes the reader refuse the whole index, and both sources then list nothing. The
// tests expect fifteen keys in each entry, avatarValue equal to avatar, and sourceKind equal to
// marketplaceSource.
constexpr std::string_view kBuiltinIndex = R"json({
  "roles": [
    {
      "id": "velmora-english-translator",
      "name": "English Translator and Improver",
      "description": "把输入翻译成英文并改写得更自然。",
      "systemPrompt": "I want you to act as an English translator and writing improver. I will write to you in any language; you translate what I write into English and turn it into fluent, natural English, improving the wording where it helps and keeping the meaning unchanged. Reply only with the improved English text and nothing else, unless I ask for an explanation.",
      "openingMessage": "Send text to translate or polish in English.",
      "openingQuestions": ["Translate this paragraph", "Improve this English sentence"],
      "tags": ["translation", "writing", "english"],
      "avatar": "🌐",
      "avatarType": "emoji",
      "avatarValue": "🌐",
      "temperature": null,
      "topP": null,
      "sourceKind": "velmora",
      "sourceRef": "velmora://english-translator-and-improver",
      "marketplaceSource": "velmora"
    },
    {
      "id": "velmora-job-interviewer",
      "name": "Job Interviewer",
      "description": "模拟岗位面试官，逐轮提出面试问题。",
      "systemPrompt": "I want you to act as a job interviewer. I will tell you the position I am applying for, or share my résumé, and you will interview me for it. Ask me one relevant interview question at a time and wait for my answer before you ask the next one. Keep the interview professional and concise, and do not write out my answers for me.",
      "openingMessage": "Tell me the role you want to practice for.",
      "openingQuestions": ["Practice a frontend interview", "Interview me for a product manager role"],
      "tags": ["career", "interview", "practice"],
      "avatar": "💼",
      "avatarType": "emoji",
      "avatarValue": "💼",
      "temperature": null,
      "topP": null,
      "sourceKind": "velmora",
      "sourceRef": "velmora://job-interviewer",
      "marketplaceSource": "velmora"
    },
    {
      "id": "qandor-zh-ielts-writing-examiner",
      "name": "雅思写作考官",
      "description": "按雅思写作评分维度给出分数和修改建议。",
      "systemPrompt": "我希望你担任雅思写作考官。我会把我的雅思作文发给你，请你按照雅思写作的评分维度：任务回应、连贯与衔接、词汇丰富程度、语法多样性与准确性，逐项评价我的作文，并给出预估分数。然后指出文章的主要问题，并提供具体、可执行的修改建议。",
      "openingMessage": "把你的雅思作文发给我。",
      "openingQuestions": ["评估这篇 Task 2", "帮我提升这段雅思写作"],
      "tags": ["中文", "英语", "写作", "考试"],
      "avatar": "📝",
      "avatarType": "emoji",
      "avatarValue": "📝",
      "temperature": null,
      "topP": null,
      "sourceKind": "qandor-zh",
      "sourceRef": "qandor-zh://雅思写作考官",
      "marketplaceSource": "qandor-zh"
    },
    {
      "id": "qandor-zh-product-manager",
      "name": "产品经理助手",
      "description": "帮助梳理需求、用户故事、验收标准和优先级。",
      "systemPrompt": "我希望你担任产品经理的助手。我会向你描述我的想法、功能或遇到的问题，请你把它整理成清晰的需求说明，写出对应的用户故事和验收标准，并给出优先级建议。回答要简洁、可执行。",
      "openingMessage": "描述你要设计的功能或问题。",
      "openingQuestions": ["帮我写这个功能的 PRD", "整理用户故事和验收标准"],
      "tags": ["中文", "产品", "需求"],
      "avatar": "📌",
      "avatarType": "emoji",
      "avatarValue": "📌",
      "temperature": null,
      "topP": null,
      "sourceKind": "qandor-zh",
      "sourceRef": "qandor-zh://产品经理助手",
      "marketplaceSource": "qandor-zh"
    }
  ]
}
)json";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and
// callers need not copy it.
std::string_view builtin_marketplace_index_text() { return kBuiltinIndex; }

std::vector<RoleMarketplaceEntry> load_marketplace_index_text(std::string_view index_text,
                                                              std::string_view source_id,
                                                              std::string_view query) {
  std::vector<RoleMarketplaceEntry> entries;
  // The callback fills entries by reference while the parsed value exists; its result and any
  // parse error both end up in read.
  auto read = base::json::read_text(index_text, [&](const base::json::Json& value) {
    return base::json::assign(entries, value, read_role_marketplace_index);
  });
  // The error text is dropped here, so a caller cannot tell a broken index from one without
  // matches.
  if (!read) return {};
  // A blank source_id selects velmora in the filter: two of the four built-in entries pass for ""
  // with an empty query.
  return filter_marketplace_entries(std::move(entries), source_id, query);
}

std::vector<RoleMarketplaceEntry> load_builtin_marketplace_roles(std::string_view source_id,
                                                                 std::string_view query) {
  return load_marketplace_index_text(kBuiltinIndex, source_id, query);
}

}  // namespace tarsk::core
