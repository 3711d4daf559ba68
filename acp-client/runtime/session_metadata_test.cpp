// Session metadata: the options and modes the runtime keeps for a session,
// and the tests and look-ups around them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acp-client/runtime/session_metadata.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::acp {
namespace {

using base::json::Json;
using tarsk::testing::parsed;

// Unreadable JSON is recorded as a failure and an empty option is returned, so the test goes on
// without dereferencing a missing value.
SessionConfigOption option(const std::string& json) {
  auto read = schema::read_session_config_option(parsed(json));
  EXPECT_TRUE(read) << json;
  return read ? *read : SessionConfigOption{};
}

// An empty string leaves "_meta" absent, which is a different input from an empty JSON object.
AgentMetadata agent(const std::string& meta) {
  AgentMetadata m;
  if (!meta.empty()) m.meta = base::json::JsonBox(parsed(meta));
  return m;
}

// Joins the ids in list order, so one string comparison checks both which options are present and
// where they stand.
std::string ids(const std::vector<SessionConfigOption>& options) {
  std::string out;
  for (const auto& o : options) out += (out.empty() ? "" : ",") + o.id;
  return out;
}

// Has category "mode" and a "plan" choice, the combination that must not pass for a permission
// selector.
const std::string kModeSelect =
    R"({"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"default",)"
    R"("options":[{"value":"default","name":"Default"},{"value":"plan","name":"Plan"}]})";
// Three models cover three paths: "m1" has a name and efforts, "m2" has no name and is shown by
// its id, and the last has no "modelId" and is dropped.
const std::string kModelState =
    R"({"modelState":{"currentModelId":"m1","availableModels":[{"modelId":"m1","name":"One",)"
    R"("_meta":{"reasoningEffort":"high","reasoningEfforts":["low","high"]}},{"modelId":"m2"},{"name":"x"}]}})";

// Checks the cleaning step, then which options get added and in what order, and last the full JSON
// of the options the program builds.
TEST(SessionMetadata, CollectsTheAgentsOptionsAndCompletesThem) {
  // Reserved keys go; a shorter key and the order of the others stay.
  auto cleaned = collect_session_metadata(
      {option(R"({"id":"b","name":"B","type":"boolean","currentValue":true,)"
              R"("_meta":{"z":1,"tarskSetMethod":"x","tars":2,"tarskSpawnArg":"--y","a":3}})")},
      agent(""));
  // "tars" stays because the prefix test needs all of "tarsk".
  EXPECT_EQ(cleaned[0].meta->get(), parsed(R"({"z":1,"tars":2,"a":3})"));

  // Each row gives the agent's options, its initialize "_meta" and the ids expected afterwards.
  // Added options come after the agent's own, so the order within `expected_ids` matters too.
  struct Case {
    std::vector<std::string> options;
    std::string meta;
    std::string expected_ids;
  } cases[] = {
      // Grok: a mode selector offering a plan choice is no permission selector.
      {{kModeSelect}, R"({"grokShell":true})", "mode,tarsk_grok_permission"},
      {{R"({"id":"p","name":"P","category":"PERMISSIONS","type":"boolean","currentValue":true})"},
       R"({"grokShell":true})",
       "p"},
      {{R"({"id":"x","name":"Needs Approval","type":"boolean","currentValue":true})"},
       R"({"grokShell":true})",
       "x"},
      {{R"({"id":"x","name":"X","description":"allow-all tools","type":"boolean","currentValue":true})"},
       R"({"grokShell":true})",
       "x"},
      {{}, R"({"grokShell":"true"})", ""},
      // The model state gives a model and a reasoning-effort option…
      {{}, kModelState, "model,reasoning_effort"},
      // …unless the agent has its own.
      {{R"({"id":"mine","name":"M","category":"model","type":"select","currentValue":"a","options":[]})",
        R"({"id":"effort","name":"E","category":"thought_level","type":"select","currentValue":"a","options":[]})"},
       kModelState,
       "mine,effort"},
      {{R"({"id":"reasoning_effort","name":"E","type":"boolean","currentValue":true})"},
       kModelState,
       "reasoning_effort,model"},
  };
  for (const auto& c : cases) {
    std::vector<SessionConfigOption> options;
    for (const auto& o : c.options) options.push_back(option(o));
    EXPECT_EQ(ids(collect_session_metadata(options, agent(c.meta))), c.expected_ids) << c.meta;
  }

  // Comparing the whole JSON also shows that "tarskSetMethod" survives on the program's own
  // options, although the same key is removed from the agent's.
  auto with_state = collect_session_metadata({}, agent(kModelState));
  EXPECT_EQ(
      base::json::compact(schema::session_config_options_json(with_state)),
      R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1",)"
      R"("options":[{"value":"m1","name":"One"},{"value":"m2","name":"m2"}],)"
      R"("_meta":{"tarskSetMethod":"session/set_model"}},)"
      R"({"id":"reasoning_effort","name":"Reasoning","category":"thought_level","type":"select",)"
      R"("currentValue":"high","options":[{"value":"low","name":"low"},{"value":"high","name":"high"}],)"
      R"("_meta":{"tarskSetMethod":"session/set_model_reasoning"}}])");
}

TEST(SessionMetadata, LaunchOptionsJoinUnlessTheirIdOrCategoryIsTaken) {
  AgentMetadata metadata;
  // "launch_model" loses to "own" by category and "x" loses by id. "extra" has neither in common
  // with the list and joins, and so does "c", because its category "custom" differs in case from
  // "Custom".
  metadata.launch_options = {
      option(
          R"({"id":"launch_model","name":"Model","category":"model","type":"select","currentValue":"a","options":[]})"),
      option(R"({"id":"extra","name":"Extra","type":"boolean","currentValue":false})"),
      option(R"({"id":"x","name":"Dup","type":"boolean","currentValue":false})"),
      option(R"({"id":"c","name":"C","category":"custom","type":"boolean","currentValue":false})"),
  };
  auto options = collect_session_metadata(
      {option(
           R"({"id":"own","name":"Own","category":"model","type":"select","currentValue":"b","options":[]})"),
       option(R"({"id":"x","name":"X","type":"boolean","currentValue":true})"),
       option(R"({"id":"d","name":"D","category":"Custom","type":"boolean","currentValue":true})")},
      metadata);
  // The agent's three options keep their places and the two accepted launch options follow in
  // launch order.
  EXPECT_EQ(ids(options), "own,x,d,extra,c");
}

// Covers the default modes, a model state that yields nothing, and selected entries applied to a
// collected list.
TEST(SessionMetadata, ModesModelStatesAndTheGrokSessionConfig) {
  EXPECT_EQ(grok_default_modes(std::nullopt, agent("")), std::nullopt);
  auto defaults = grok_default_modes(std::nullopt, agent(R"({"grokShell":true})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(base::json::compact(schema::session_mode_state_json(*defaults)),
            R"({"currentModeId":"default","availableModes":[{"id":"default","name":"Agent",)"
            R"("description":"Use Grok's normal coding mode"},{"id":"plan","name":"Plan",)"
            R"("description":"Create and review a plan without editing files"}]})");
  // The agent's own modes come back untouched even though the Grok flag is set.
  SessionModeState own{"x", {{"x", "X", std::nullopt, std::nullopt}}, std::nullopt};
  EXPECT_EQ(grok_default_modes(own, agent(R"({"grokShell":true})")), own);

  // Neither entry has a "modelId", and 7 is not even an object, so no choice is left and there is
  // no option.
  EXPECT_EQ(
      parse_model_state(parsed(R"({"currentModelId":"a","availableModels":[{"name":"x"},7]})")),
      std::nullopt);
  EXPECT_EQ(read_model_state_meta(nullptr), std::nullopt);

  // This state yields the model option at index 0 and the reasoning-effort option at index 1; the
  // checks below rely on those positions.
  auto options = collect_session_metadata({}, agent(kModelState));
  // Only the first entry takes effect and moves the effort from "high" to "low". The other three
  // target the model and fail in turn: not selected, not among the choices, and flagged with a
  // string instead of a boolean.
  const Json meta = parsed(
      R"({"x.ai/sessionConfig":{"options":[{"id":"low","category":"mode","selected":true},)"
      R"({"id":"m2","category":"model","selected":false},{"id":"nope","category":"model","selected":true},)"
      R"({"id":"m2","category":"model","selected":"true"}]}})");
  read_grok_session_config(options, &meta);
  EXPECT_EQ(options[0].select()->current_value,
            "m1");  // unselected, unknown or not true: unchanged
  EXPECT_EQ(options[1].select()->current_value, "low");
}

// Each row isolates one reason for getting an option or none: where the current effort comes from,
// which entry is used, and how wrong types are handled.
TEST(SessionMetadata, ReasoningEffortsComeFromTheMatchingModelOnly) {
  // An expected option is written as its choices in compact JSON, a "|" and the current value. In
  // the first row "hi" is current through its "default" flag, {"value":3} is dropped, and "mid"
  // names itself.
  struct Case {
    std::string state, model, expected;  // compact option, or "-"
  } cases[] = {
      {R"({"availableModels":[{"modelId":"m","_meta":{"reasoningEfforts":[{"id":"lo","label":"Low",)"
       R"("description":"fast"},{"value":"hi","name":"High","default":true},{"value":3},"mid"]}}]})",
       "m",
       R"({"value":"lo","name":"Low","description":"fast"},{"value":"hi","name":"High"},)"
       R"({"value":"mid","name":"mid"}|hi)"},
      // The first entry with the id decides, even without efforts.
      {R"({"availableModels":[{"modelId":"m"},{"modelId":"m","_meta":{"reasoningEfforts":["a"],)"
       R"("reasoningEffort":"a"}}]})",
       "m", "-"},
      {R"({"availableModels":[{"modelId":"m","_meta":{"reasoningEfforts":["a"],"reasoningEffort":"b"}}]})",
       "m", "-"},
      {R"({"availableModels":[{"modelId":"m","_meta":{"reasoningEfforts":[{"value":"a"}]}}]})", "m",
       "-"},
      {R"({"availableModels":[{"modelId":"m","_meta":{"reasoningEfforts":[{"value":"a","label":5}],)"
       R"("reasoningEffort":"a"}}]})",
       "m", R"({"value":"a","name":"a"}|a)"},
      {R"({"availableModels":{}})", "m", "-"},
  };
  for (const auto& c : cases) {
    // The parsed state is a temporary that is gone after this statement, so the returned option
    // must own its strings.
    auto effort = read_reasoning_efforts(parsed(c.state), c.model);
    // "-" stays in place when no option is returned, so both outcomes go through the same
    // comparison.
    std::string got = "-";
    if (effort) {
      auto json = schema::session_config_option_json(*effort);
      got.clear();
      for (const auto& choice : json["options"])
        got += (got.empty() ? "" : ",") + base::json::compact(choice);
      got += "|" + json["currentValue"].get<std::string>();
    }
    EXPECT_EQ(got, c.expected) << c.state;
  }
}

// Checks the two classifying tests side by side, then value matching, then writing a current
// value.
TEST(SessionMetadata, PermissionAndPlanTestsAndOptionValues) {
  // The two flags are independent: "collaboration_mode" is neither, while the mode selector with
  // "ask" and "code" is a permission selector because it lacks a plan choice.
  struct Case {
    std::string option;
    bool permission, plan;
  } cases[] = {
      {kModeSelect, false, true},
      {R"({"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"ask",)"
       R"("options":[{"value":"ask","name":"Ask"},{"value":"code","name":"Code"}]})",
       true, false},
      {R"({"id":"collaboration_mode","name":"C","category":"mode","type":"select","currentValue":"a",)"
       R"("options":[{"value":"a","name":"A"}]})",
       false, false},
      {R"({"id":"m","name":"M","category":"mode","type":"select","currentValue":"x",)"
       R"("options":[{"group":"g","name":"G","options":[{"value":"acp:PLAN","name":"P"}]}]})",
       false, true},
      {R"({"id":"x","name":"Full ACCESS","type":"boolean","currentValue":true})", true, false},
      // A near miss: the category must be "permissions".
      {R"({"id":"x","name":"X","category":"permission","type":"boolean","currentValue":true})",
       false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_permission_option(option(c.option)), c.permission) << c.option;
    EXPECT_EQ(offers_plan_choice(option(c.option)), c.plan) << c.option;
  }

  // The choices are split over two groups, so accepting "b" shows that the search goes past the
  // first group.
  auto grouped = option(
      R"({"id":"g","name":"G","type":"select","currentValue":"a","options":[{"group":"1","name":"1",)"
      R"("options":[{"value":"a","name":"A"}]},{"group":"2","name":"2","options":[{"value":"b","name":"B"}]}]})");
  auto boolean = option(R"({"id":"flag","name":"F","type":"boolean","currentValue":true})");
  EXPECT_TRUE(match_config_option_value(grouped, Json("b")));
  EXPECT_EQ(match_config_option_value(grouped, Json("c")).error(),
            "unknown value `c` for config option `g`");
  // The type is checked before the choices, so a boolean gets the type message and not the one
  // about an unknown value.
  EXPECT_EQ(match_config_option_value(grouped, Json(true)).error(),
            "config option `g` requires a string");
  EXPECT_EQ(match_config_option_value(boolean, Json("true")).error(),
            "config option `flag` requires a boolean");

  // Two options share the id "g" to show that only the first is written. "zzz" is not among its
  // choices and is stored all the same.
  std::vector<SessionConfigOption> options = {boolean, grouped, grouped};
  set_option_current_value(options, "g", "zzz");
  // "flag" names a boolean option, so this call must change nothing.
  set_option_current_value(options, "flag", "x");
  EXPECT_EQ(options[1].select()->current_value, "zzz");
  EXPECT_EQ(options[2].select()->current_value, "a");
  EXPECT_EQ(std::get<schema::SessionConfigBoolean>(options[0].kind).current_value, true);

  // A session that has not been given an agent session id reports an empty string.
  SessionMetadata session;
  EXPECT_EQ(session_state_snapshot(session, agent("")).session_id, "");
}

}  // namespace
}  // namespace tarsk::acp
