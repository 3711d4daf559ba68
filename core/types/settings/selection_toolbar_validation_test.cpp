/*
 * Table-driven checks of the settings rules: each row edits a freshly built valid value, runs the
 * validator and compares the result with "ok" or with the exact message. The first table covers
 * the whole record in rule order, the second a single AI configuration, the third the search URL
 * predicate. Rows that break several rules at once pin which message wins, so reordering checks in
 * the validator shows up here even when each check stays correct.
 */
#include "core/types/settings/selection_toolbar_validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace tarsk::core {
namespace {

using Tool = SelectionToolbarTool;
using Edit = std::function<void(SelectionToolbarSettings&)>;

// Written in the lower-case hyphenated form. The UUID rows of the first table spell the same
// digits in upper case, in braces, as a URN and without hyphens.
constexpr const char* kToolUuid = "2f1c7c1e-5a0b-4c61-9d5e-3b7f0e8a9c12";

// "ok" or the message, so one table covers both outcomes.
std::string outcome(const SelectionToolbarCheck& check) {
  // A failed check yields its message unchanged, so a row compares the whole text and not just the
  // fact of failure.
  return check ? "ok" : check.error().message();
}

// `count` bytes made of two-byte characters (plus one 'a' when odd), so a
// limit counted in characters instead of bytes would let every case pass.
std::string bytes(std::size_t count) {
  // bytes(5) runs the loop for i = 0 and 2, giving two "é" and then 'a'. bytes(129) is 64 pairs
  // and 'a': 129 bytes but only 65 characters.
  std::string text;
  for (std::size_t i = 0; i + 2 <= count; i += 2) text += "\xC3\xA9";  // é
  if (count % 2 == 1) text += 'a';
  return text;
}

// A search template of exactly `count` bytes.
std::string url_of(std::size_t count) {
  // The head is 28 bytes, so url_of(512) appends 484 'x'. The count must be at least 28, because
  // the subtraction is unsigned and would wrap below that.
  const std::string head = "https://example.com/?q=%s&p=";
  return head + std::string(count - head.size(), 'x');
}

// The defaults make a tool that passes every rule, so a row replaces just the id or icon it wants
// to test and any failure comes from that change.
SelectionToolbarTool::CustomAi custom_tool(std::string id = kToolUuid,
                                           std::string icon = "book-open") {
  return {std::move(id), "Mine", std::move(icon), true,
          SelectionToolbarAiConfig::with_prompt("Do {selection}")};
}

// The lambda holds its own copy of the tool, since it runs long after the parameter is gone.
// Appending leaves the default tools in place, so the rule about required built-ins stays
// satisfied.
Edit add_custom(SelectionToolbarTool::CustomAi tool) {
  return [tool](SelectionToolbarSettings& s) { s.tools.push_back(tool); };
}

// The lambda keeps only a view of the id, so the text must outlive the table; the rows pass string
// literals.
Edit erase_tool(std::string_view id) {
  return [id](SelectionToolbarSettings& s) {
    // Removes every tool whose identity equals the id, compared through toolbar_tool_id so that
    // one helper works whatever kind of tool the entry holds.
    std::erase_if(s.tools, [id](const Tool& t) { return toolbar_tool_id(t) == id; });
  };
}

// The numbered groups follow the order in which the rules are expected to run, and the rows at the
// end combine failures to prove that order.
TEST(SelectionToolbarValidation, RulesInOrder) {
  // The messages are spelled out in full because callers pass them on; changing a wording in the
  // validator means changing it here too.
  const char* kTrigger = "Selection toolbar trigger shortcut is invalid";
  const char* kScreenshot = "Selection toolbar screenshot shortcut is invalid";
  const char* kLanguage = "Selection toolbar translate target language is invalid";
  const char* kSearch = "Selection toolbar search URL must be an http(s) URL containing %s";
  const char* kAppId = "Selection toolbar app filter id is invalid";
  const char* kAppName = "Selection toolbar app filter name is invalid";
  // One message serves both a malformed id and a blank name, so a row expecting it does not tell
  // the two apart; each such row therefore breaks only one of them or pairs it with a bad icon.
  const char* kCustom = "Custom selection toolbar tools require a UUID id and name";
  // Expected when a built-in tool is absent. A built-in that appears twice is reported earlier,
  // with the duplicate id message.
  const char* kRequired =
      "Selection toolbar settings must contain translate, explain, polish, summarize, copy and "
      "search exactly once";
  const char* kPrompt = "Selection toolbar prompts must contain {selection}";

  // Shortcuts and the language are measured with their padding: 128 bytes plus one blank fails,
  // and so does a 47-byte language padded to 49. The search URL and the application entries are
  // measured after trimming. Keep the two kinds apart when adding boundary rows.
  const struct {
    const char* name;
    Edit edit;
    // An owned string, because some rows build the message by concatenation and a pointer into
    // such a temporary would dangle.
    std::string expected;
  } cases[] = {
      {"defaults", [](auto&) {}, "ok"},
      // 1. trigger shortcut
      {"trigger blank", [](auto& s) { s.trigger_shortcut = "   "; }, kTrigger},
      {"trigger empty", [](auto& s) { s.trigger_shortcut = ""; }, kTrigger},
      {"trigger 128 bytes", [](auto& s) { s.trigger_shortcut = bytes(128); }, "ok"},
      {"trigger 129 bytes", [](auto& s) { s.trigger_shortcut = bytes(129); }, kTrigger},
      {"trigger 128 bytes and a blank", [](auto& s) { s.trigger_shortcut = bytes(128) + " "; },
       kTrigger},
      // 2. screenshot shortcut
      {"screenshot empty", [](auto& s) { s.screenshot_shortcut = ""; }, "ok"},
      {"screenshot 128 bytes", [](auto& s) { s.screenshot_shortcut = bytes(128); }, "ok"},
      {"screenshot 129 bytes", [](auto& s) { s.screenshot_shortcut = bytes(129); }, kScreenshot},
      // 3. translate target language
      {"language absent", [](auto& s) { s.translate_target_language.reset(); }, "ok"},
      {"language blank", [](auto& s) { s.translate_target_language = " "; }, kLanguage},
      {"language empty", [](auto& s) { s.translate_target_language = ""; }, kLanguage},
      {"language 48 bytes", [](auto& s) { s.translate_target_language = bytes(48); }, "ok"},
      {"language 49 bytes", [](auto& s) { s.translate_target_language = bytes(49); }, kLanguage},
      {"language 47 bytes padded to 49",
       [](auto& s) { s.translate_target_language = " " + bytes(47) + " "; }, kLanguage},
      // 4. search URL
      {"search padded", [](auto& s) { s.search_url = "  https://example.com/search?q=%s \t"; },
       "ok"},
      {"search upper-case scheme", [](auto& s) { s.search_url = "HTTPS://example.com/?q=%s"; },
       kSearch},
      {"search shortest", [](auto& s) { s.search_url = "http://%s"; }, "ok"},
      {"search without placeholder", [](auto& s) { s.search_url = "https://example.com/?q="; },
       kSearch},
      {"search other scheme", [](auto& s) { s.search_url = "ftp://example.com/%s"; }, kSearch},
      {"search 512 bytes", [](auto& s) { s.search_url = " " + url_of(512) + " "; }, "ok"},
      {"search 513 bytes", [](auto& s) { s.search_url = url_of(513); }, kSearch},
      {"search blank", [](auto& s) { s.search_url = "   "; }, kSearch},
      // 5. application list
      {"app entry",
       [](auto& s) {
         s.app_filter = {{"com.app", "App"}};
       },
       "ok"},
      {"app empty id and name",
       [](auto& s) {
         // Id and name are both bad, and the id message is expected, so the id is checked first.
         s.app_filter = {{"", ""}};
       },
       kAppId},
      {"app blank id",
       [](auto& s) {
         s.app_filter = {{" \t", "App"}};
       },
       kAppId},
      {"app id 256 bytes padded",
       [](auto& s) {
         // 258 bytes as stored but 256 once trimmed, which is still within the limit.
         s.app_filter = {{" " + bytes(256) + " ", "A"}};
       },
       "ok"},
      {"app id 257 bytes",
       [](auto& s) {
         s.app_filter = {{bytes(257), "A"}};
       },
       kAppId},
      {"app blank name",
       [](auto& s) {
         s.app_filter = {{"a", "  "}};
       },
       kAppName},
      {"app name 128 bytes padded",
       [](auto& s) {
         // 130 bytes as stored, 128 after trimming, so the name is measured like the id.
         s.app_filter = {{"a", " " + bytes(128) + " "}};
       },
       "ok"},
      {"app name 129 bytes",
       [](auto& s) {
         s.app_filter = {{"a", bytes(129)}};
       },
       kAppName},
      {"app trimmed ids collide",
       [](auto& s) {
         // The stored texts differ and collide only after trimming; the message quotes the trimmed
         // id.
         s.app_filter = {{"app", "A"}, {" app ", "B"}};
       },
       "Duplicate selection toolbar app filter id: app"},
      {"app ids differ in case",
       [](auto& s) {
         // Ids are compared exactly, so a difference in case makes two distinct applications.
         s.app_filter = {{"app", "A"}, {"App", "B"}};
       },
       "ok"},
      {"app bad entry after duplicate",
       [](auto& s) {
         // The third entry is invalid too, but the second already repeats "a". Entries are
         // therefore checked one after another, each completely, and not in one pass for blanks
         // and another for duplicates.
         s.app_filter = {{"a", "A"}, {"a", "B"}, {"", ""}};
       },
       "Duplicate selection toolbar app filter id: a"},
      // 6.1 tool identities
      {"two translate tools",
       [](auto& s) {
         // The key alone makes the clash: the added tool differs from the default one in its other
         // fields and is still a duplicate.
         s.tools.push_back(Tool::BuiltinAi{BuiltinAiToolKey::Translate, false, {}});
       },
       "Duplicate selection toolbar tool id: translate"},
      {"two copy actions",
       [](auto& s) {
         // Inserted at the front, so the default copy action is the one met second. The message is
         // the same whichever of the two comes first.
         s.tools.insert(s.tools.begin(), Tool::BuiltinAction{BuiltinActionKey::Copy});
       },
       "Duplicate selection toolbar tool id: copy"},
      {"custom id equal to a built-in key", add_custom(custom_tool("search")),
       "Duplicate selection toolbar tool id: search"},
      {"two custom tools with one id",
       [](auto& s) {
         // add_custom only builds an edit, so it is called at once on the settings here.
         add_custom(custom_tool())(s);
         // The icon "BAD" is invalid as well; expecting the duplicate message shows that identity
         // is checked before the icon.
         add_custom(custom_tool(kToolUuid, "BAD"))(s);
       },
       std::string("Duplicate selection toolbar tool id: ") + kToolUuid},
      // 6.2 / 6.4: each AI tool's configuration
      {"built-in prompt without placeholder",
       [](auto& s) { s.tools[2].ai()->prompt = "Polish {Selection}"; }, kPrompt},
      {"disabled tool still checked",
       [](auto& s) {
         // std::get throws unless the fourth default tool is a built-in AI tool, so this row
         // depends on the default order. Switching the tool off must not exempt its configuration
         // from the checks.
         std::get<Tool::BuiltinAi>(s.tools[3].value).enabled = false;
         s.tools[3].ai()->max_tokens = 0;
       },
       "Selection toolbar max_tokens must be positive"},
      // 6.4 custom tools
      {"custom tool", add_custom(custom_tool()), "ok"},
      {"custom upper-case uuid", add_custom(custom_tool("2F1C7C1E-5A0B-4C61-9D5E-3B7F0E8A9C12")),
       "ok"},
      {"custom braced uuid", add_custom(custom_tool("{2f1c7c1e-5a0b-4c61-9d5e-3b7f0e8a9c12}")),
       "ok"},
      {"custom urn uuid", add_custom(custom_tool("urn:uuid:2f1c7c1e-5a0b-4c61-9d5e-3b7f0e8a9c12")),
       "ok"},
      {"custom simple uuid", add_custom(custom_tool("2f1c7c1e5a0b4c619d5e3b7f0e8a9c12")), "ok"},
      {"custom uuid with blanks", add_custom(custom_tool(" 2f1c7c1e-5a0b-4c61-9d5e-3b7f0e8a9c12 ")),
       kCustom},
      {"custom uuid bad digit", add_custom(custom_tool("2f1c7c1e-5a0b-4c61-9d5e-3b7f0e8a9c1g")),
       kCustom},
      {"custom uuid hyphen misplaced",
       add_custom(custom_tool("2f1c7c1e5-a0b-4c61-9d5e-3b7f0e8a9c12")), kCustom},
      {"custom uuid one brace", add_custom(custom_tool("{2f1c7c1e-5a0b-4c61-9d5e-3b7f0e8a9c12")),
       kCustom},
      {"custom uuid short", add_custom(custom_tool("2f1c7c1e5a0b4c619d5e3b7f0e8a9c1")), kCustom},
      {"custom id not a uuid", add_custom(custom_tool("my-tool")), kCustom},
      {"custom blank name",
       [](auto& s) {
         auto tool = custom_tool();
         // A space and a line break: not empty, but blank once trimmed.
         tool.name = " \n";
         s.tools.push_back(tool);
       },
       kCustom},
      {"custom bad id before bad icon", add_custom(custom_tool("x", "Bad")), kCustom},
      {"custom icon a1", add_custom(custom_tool(kToolUuid, "a1")), "ok"},
      {"custom icon 64 bytes", add_custom(custom_tool(kToolUuid, std::string(64, 'a'))), "ok"},
      {"custom icon 65 bytes", add_custom(custom_tool(kToolUuid, std::string(65, 'a'))),
       "Unsupported selection toolbar icon: " + std::string(65, 'a')},
      {"custom icon upper case", add_custom(custom_tool(kToolUuid, "Book")),
       "Unsupported selection toolbar icon: Book"},
      {"custom icon double hyphen", add_custom(custom_tool(kToolUuid, "book--open")),
       "Unsupported selection toolbar icon: book--open"},
      {"custom icon leading hyphen", add_custom(custom_tool(kToolUuid, "-book")),
       "Unsupported selection toolbar icon: -book"},
      {"custom icon trailing hyphen", add_custom(custom_tool(kToolUuid, "book-")),
       "Unsupported selection toolbar icon: book-"},
      {"custom icon empty", add_custom(custom_tool(kToolUuid, "")),
       "Unsupported selection toolbar icon: "},
      {"custom icon with blank", add_custom(custom_tool(kToolUuid, " pen")),
       "Unsupported selection toolbar icon:  pen"},
      {"custom icon underscore", add_custom(custom_tool(kToolUuid, "book_open")),
       "Unsupported selection toolbar icon: book_open"},
      {"custom bad prompt",
       [](auto& s) {
         auto tool = custom_tool();
         // A custom tool's prompt must meet the same rule, with the same message, as a built-in
         // one.
         tool.ai.prompt = "no placeholder";
         s.tools.push_back(tool);
       },
       kPrompt},
      // 7. the six built-in tools
      {"search missing", erase_tool("search"), kRequired},
      {"explain missing", erase_tool("explain"), kRequired},
      {"no tools", [](auto& s) { s.tools.clear(); }, kRequired},
      {"built-ins reordered", [](auto& s) { std::reverse(s.tools.begin(), s.tools.end()); }, "ok"},
      // First failure wins.
      {"search URL before app entry and tools",
       [](auto& s) {
         // Breaks the URL, the application list and the tools together; the URL message must win.
         s.search_url = "x";
         s.app_filter = {{"", ""}};
         s.tools.clear();
       },
       kSearch},
      {"trigger before screenshot and language",
       [](auto& s) {
         // All three leading fields are invalid, so any other order among them would change the
         // message.
         s.trigger_shortcut = "";
         s.screenshot_shortcut = bytes(200);
         s.translate_target_language = "";
       },
       kTrigger},
      {"app entry before tools",
       [](auto& s) {
         // The entry has a valid id but an empty name, and its message must come before the one
         // for missing built-ins.
         s.app_filter = {{"a", ""}};
         s.tools.clear();
       },
       kAppName},
      {"duplicate tool before its own checks",
       [](auto& s) {
         // An empty prompt is invalid on its own, yet the repeated identity has to be reported
         // first.
         s.tools.push_back(Tool::BuiltinAi{BuiltinAiToolKey::Explain, true,
                                           SelectionToolbarAiConfig::with_prompt("")});
       },
       "Duplicate selection toolbar tool id: explain"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one edit cannot leak into the next.
    SelectionToolbarSettings settings = default_selection_toolbar_settings();
    c.edit(settings);
    // Taken after the edit and before the call, so the comparison below catches a validator that
    // trims or otherwise normalizes the record in place.
    const SelectionToolbarSettings before = settings;
    EXPECT_EQ(outcome(validate_selection_toolbar_settings(settings)), c.expected) << c.name;
    EXPECT_EQ(settings, before) << c.name;
  }
}

// Calls the configuration check directly, which reaches its limits without building a whole
// record. The last five rows each break more than one rule to fix the order: prompt, ids,
// temperature, top_p, max_tokens.
TEST(SelectionToolbarValidation, AiConfigRulesInOrder) {
  using Ai = SelectionToolbarAiConfig;
  const char* kPrompt = "Selection toolbar prompts must contain {selection}";
  // Expected when exactly one of the two ids is set. With both set and one of them blank, the next
  // message applies instead.
  const char* kTogether = "Selection toolbar provider_id and model_id must be configured together";
  const char* kEmpty = "Selection toolbar provider_id and model_id must not be empty";
  const char* kTemperature = "Selection toolbar temperature must be between 0 and 2";
  const char* kTopP = "Selection toolbar top_p must be between 0 and 1";
  const char* kMaxTokens = "Selection toolbar max_tokens must be positive";
  // Every ordered comparison with NaN is false, so a check written as "below 0 or above 2" would
  // accept it. The NaN rows require the range test to be phrased so that NaN fails.
  const float nan = std::nanf("");

  const struct {
    const char* name;
    std::function<void(Ai&)> edit;
    const char* expected;
  } cases[] = {
      {"placeholder only", [](Ai& ai) { ai.prompt = "{selection}"; }, "ok"},
      {"placeholder in other case", [](Ai& ai) { ai.prompt = "Explain {Selection}"; }, kPrompt},
      {"empty prompt", [](Ai& ai) { ai.prompt = ""; }, kPrompt},
      {"blank prompt", [](Ai& ai) { ai.prompt = " \u3000 "; }, kPrompt},
      {"both ids", [](Ai& ai) { ai.provider_id = "p", ai.model_id = "m"; }, "ok"},
      {"provider only", [](Ai& ai) { ai.provider_id = "p"; }, kTogether},
      {"model only", [](Ai& ai) { ai.model_id = "m"; }, kTogether},
      {"blank model", [](Ai& ai) { ai.provider_id = "p", ai.model_id = "  "; }, kEmpty},
      {"empty provider", [](Ai& ai) { ai.provider_id = "", ai.model_id = "m"; }, kEmpty},
      {"temperature 0", [](Ai& ai) { ai.temperature = 0.0f; }, "ok"},
      {"temperature 2", [](Ai& ai) { ai.temperature = 2.0f; }, "ok"},
      {"temperature 2.01", [](Ai& ai) { ai.temperature = 2.01f; }, kTemperature},
      {"temperature negative", [](Ai& ai) { ai.temperature = -0.01f; }, kTemperature},
      {"temperature NaN", [nan](Ai& ai) { ai.temperature = nan; }, kTemperature},
      {"top_p 0", [](Ai& ai) { ai.top_p = 0.0f; }, "ok"},
      {"top_p 1", [](Ai& ai) { ai.top_p = 1.0f; }, "ok"},
      {"top_p 1.01", [](Ai& ai) { ai.top_p = 1.01f; }, kTopP},
      {"top_p NaN", [nan](Ai& ai) { ai.top_p = nan; }, kTopP},
      {"max_tokens 1", [](Ai& ai) { ai.max_tokens = 1; }, "ok"},
      {"max_tokens 0", [](Ai& ai) { ai.max_tokens = 0; }, kMaxTokens},
      {"prompt before ids",
       [](Ai& ai) { ai.prompt = "x", ai.provider_id = "p", ai.temperature = 3.0f; }, kPrompt},
      {"ids before sampling",
       [](Ai& ai) { ai.model_id = "m", ai.temperature = 3.0f, ai.max_tokens = 0; }, kTogether},
      {"temperature before top_p and max_tokens",
       [](Ai& ai) { ai.temperature = 3.0f, ai.top_p = 2.0f, ai.max_tokens = 0; }, kTemperature},
      {"top_p before max_tokens", [](Ai& ai) { ai.top_p = -1.0f, ai.max_tokens = 0; }, kTopP},
  };
  for (const auto& c : cases) {
    // Starts from a valid prompt. The rows that set a single id also rely on with_prompt leaving
    // the other one unset.
    Ai ai = Ai::with_prompt("Summarize {selection}");
    c.edit(ai);
    // outcome returns a std::string, so this compares text even though the expected value is a
    // plain pointer.
    EXPECT_EQ(outcome(validate_selection_toolbar_ai_config(ai)), c.expected) << c.name;
  }
}

// Tests the predicate on its own, where only true or false is visible. The rows cover both
// schemes, the case of scheme and placeholder, and the length limit.
TEST(SelectionToolbarValidation, SearchUrlTemplate) {
  const struct {
    // Owned text, since url_of returns a temporary that a view would outlive.
    std::string url;
    bool valid;
  } cases[] = {
      {"https://example.com/search?q=%s", true},
      {"http://%s", true},
      {" \thttp://%s\n", true},
      {"http://", false},  // 7 bytes, no placeholder
      {"Http://%s", false},
      {"https://example.com/search?q=%S", false},
      {"//example.com/?q=%s", false},
      {"", false},
      {url_of(512), true},
      {"  " + url_of(512) + "  ", true},
      {url_of(513), false},
  };
  // The padded 512-byte row is 516 bytes long as given and still valid, so the limit applies to
  // the trimmed text. The URL itself labels a failure.
  for (const auto& c : cases) EXPECT_EQ(is_valid_search_url_template(c.url), c.valid) << c.url;
}

}  // namespace
}  // namespace tarsk::core
