// The program's own wire types: the extended permission request and its
// answer, the plan-review details, and the Grok requests and results.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acp-client/runtime/grok_wire.hpp"
#include "acp-client/runtime/permission_wire.hpp"
#include "base/json/parse.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::acp {
namespace {

using tarsk::testing::parsed;

// Runs text through parse, read and write, and folds failures into the returned string, so one
// table can hold successes and errors alike. "!parse: " marks text that is not JSON, and a bare
// "!" marks a value the reader refused.
template <typename Read, typename Write>
std::string through(const std::string& input, Read read, Write write) {
  auto value = base::json::parse(input);
  if (!value) return "!parse: " + value.error().message;
  auto record = read(*value);
  if (!record) return "!" + record.error().message;
  return base::json::compact(write(*record));
}

TEST(PermissionRequestWire, ReadsAndWritesBackAsTheHandlerShowsIt) {
  // The comparison is on compact text, so member order counts as well as content: `zeta` precedes
  // `alpha` in the input but follows it in the output. Unknown members survive only at the top
  // level; `junk` in the tool call and `hint` in the option are lost. A null `_meta` counts as
  // absent, while a string there is an error. The repeated `sessionId` is expected with "!" and
  // not "!parse: ", so the parsed value must still show the duplicate for the reader to refuse it.
  struct Case {
    std::string input, expected;
  } cases[] = {
      // No tool call, or a null one: written back as null.
      {R"({"sessionId":"s","options":[]})", R"({"sessionId":"s","toolCall":null,"options":[]})"},
      {R"({"sessionId":"s","toolCall":null,"options":[],"_meta":null})",
       R"({"sessionId":"s","toolCall":null,"options":[]})"},
      // Unknown members move behind _meta in name order; an option's unknown member goes.
      {R"({"zeta":1,"sessionId":"s","alpha":{"x":[1]},"options":[{"optionId":"o","name":"Yes",)"
       R"("kind":"allow_once","hint":"dropped","_meta":{"m":1}}],"toolCall":{"toolCallId":"t",)"
       R"("rawInput":{"plan":"p"},"junk":1},"_meta":{"codex":{}}})",
       R"({"sessionId":"s","toolCall":{"toolCallId":"t","rawInput":{"plan":"p"}},)"
       R"("options":[{"optionId":"o","name":"Yes","kind":"allow_once","_meta":{"m":1}}],)"
       R"("_meta":{"codex":{}},"alpha":{"x":[1]},"zeta":1})"},
      {R"({"sessionId":"s"})", "!missing field `options`"},
      {R"({"options":[]})", "!missing field `sessionId`"},
      {R"(["s",null,[]])",
       "!invalid type: sequence, expected struct ExtendedRequestPermissionRequest"},
      {R"({"sessionId":"s","options":[{"optionId":"o","name":"n","kind":"sometimes"}]})",
       "!unknown variant `sometimes`, expected one of `allow_once`, `allow_always`, `reject_once`, "
       "`reject_always`"},
      {R"({"sessionId":"s","options":[],"_meta":"x"})",
       "!invalid type: string \"x\", expected a map"},
      {R"({"sessionId":"s","options":[],"toolCall":{"title":"no id"}})",
       "!missing field `toolCallId`"},
      {R"({"sessionId":"s","sessionId":"t","options":[]})", "!duplicate field `sessionId`"},
  };
  // The input is streamed so that a failing row can be told from the others.
  for (const auto& c : cases)
    EXPECT_EQ(through(c.input, read_permission_request, permission_request_json), c.expected)
        << c.input;
}

TEST(PermissionResponseWire, WritesOnlyWhatIsSet) {
  // A cancelled outcome has no option, and `optionId` is left out entirely, not written as null.
  EXPECT_EQ(
      base::json::compact(permission_response_json(ExtendedRequestPermissionResponse::cancelled())),
      R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_EQ(base::json::compact(
                permission_response_json(ExtendedRequestPermissionResponse::selected("o1"))),
            R"({"outcome":{"outcome":"selected","optionId":"o1"}})");
  // Sets each optional part to pin where it lands. There are two separate `_meta` members: the one
  // given to the outcome is nested inside it, the other stands beside it.
  ExtendedRequestPermissionResponse full;
  full.outcome = {true, "submit", base::json::JsonBox(parsed(R"({"k":1})"))};
  full.meta = base::json::JsonBox(parsed(R"({"m":2})"));
  // The keys are deliberately out of sorted order: "1" must still come before "0" in the text, so
  // the writer has to keep the order given.
  full.answers = {{{"1", "b"}, {"0", "a"}}};
  EXPECT_EQ(base::json::compact(permission_response_json(full)),
            R"({"outcome":{"outcome":"selected","optionId":"submit","_meta":{"k":1}},)"
            R"("_meta":{"m":2},"answers":{"1":"b","0":"a"}})");
}

TEST(CodexPlanReview, AddsTheDetailsOnlyForAPlanAndOffersFeedbackToCodexPlanReviews) {
  // The outer `kind` differs from the one under `_meta.codex`, which shows that feedback support
  // is decided by the nested one. Its mixed case must still match.
  const auto params =
      parsed(R"({"sessionId":"s","kind":"old","_meta":{"codex":{"kind":"Plan_Review"}}})");
  // Without a plan there are no details at all, even though the params name a plan review.
  EXPECT_EQ(read_codex_plan_review_kind(std::nullopt, params), std::nullopt);
  // The outer `kind` "old" is overwritten with "plan_review", while the nested "Plan_Review" keeps
  // its spelling.
  EXPECT_EQ(
      read_codex_plan_review_kind("the plan", params),
      parsed(
          R"({"sessionId":"s","kind":"plan_review","_meta":{"codex":{"kind":"Plan_Review"}},)"
          R"("plan":"the plan","supportsFeedback":true,"feedbackDelivery":"follow_up_prompt"})"));
  // Any plan gets the outer `kind`, but a nested kind of "review" turns feedback off, and
  // `feedbackDelivery` is then absent.
  EXPECT_EQ(read_codex_plan_review_kind("p", parsed(R"({"_meta":{"codex":{"kind":"review"}}})")),
            parsed(R"({"_meta":{"codex":{"kind":"review"}},"kind":"plan_review","plan":"p",)"
                   R"("supportsFeedback":false})"));
  // Params that are not an object cannot take members, so they come back unchanged instead of
  // failing.
  EXPECT_EQ(read_codex_plan_review_kind("p", parsed("[1]")), parsed("[1]"));
}

TEST(GrokWire, ReadsObjectsAndArraysWithDefaultsAndEchoesThem) {
  // Unlike the permission request, these records may also come as arrays, read by position.
  // Missing trailing elements default to null, so ["s"] is enough, but [] fails because
  // `sessionId` has no default, and a fourth element is refused. The echo writes absent members as
  // null and drops `_meta` and unknown members.
  struct Case {
    std::string input, expected;
  } exit_cases[] = {
      {R"({"sessionId":"s","_meta":{"x":1},"other":2})",
       R"({"sessionId":"s","toolCallId":null,"planContent":null})"},
      {R"(["s",null,"the plan"])",
       R"({"sessionId":"s","toolCallId":null,"planContent":"the plan"})"},
      {R"(["s"])", R"({"sessionId":"s","toolCallId":null,"planContent":null})"},
      {"[]", "!invalid length 0, expected struct GrokExitPlanModeRequest with 3 elements"},
      {R"(["s",null,null,4])", "!invalid length 4, expected fewer elements in array"},
      {R"({"toolCallId":"t"})", "!missing field `sessionId`"},
      {R"({"sessionId":"s","sessionId":"s"})", "!duplicate field `sessionId`"},
      {R"({"sessionId":"s","planContent":5})", "!invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : exit_cases)
    EXPECT_EQ(through(c.input, read_grok_exit_plan_mode, grok_exit_plan_mode_echo), c.expected)
        << c.input;

  // Absent and null are different here: a missing `mode` becomes "default" and missing `questions`
  // become [], yet an explicit null for either is a type error. Mode names are case-sensitive, so
  // "Plan" fails. Options may mix forms within one list: ["B","b"] is read as label then
  // description, next to an option given as an object. An error deep inside a question fails the
  // whole request.
  Case ask_cases[] = {
      {R"({"sessionId":"s"})",
       R"({"sessionId":"s","toolCallId":null,"questions":[],"mode":"default"})"},
      {R"({"sessionId":"s","mode":"plan","questions":[{"question":"Q?","options":[{"label":"A",)"
       R"("preview":"pv","extra":1},["B","b"]],"_meta":1}]})",
       R"({"sessionId":"s","toolCallId":null,"questions":[{"question":"Q?","multiSelect":false,)"
       R"("options":[{"label":"A","description":null,"preview":"pv","id":null},)"
       R"({"label":"B","description":"b","preview":null,"id":null}],"id":null}],"mode":"plan"})"},
      {R"({"sessionId":"s","mode":"Plan"})",
       "!unknown variant `Plan`, expected `default` or `plan`"},
      {R"({"sessionId":"s","mode":null})", "!invalid type: null, expected a string"},
      {R"({"sessionId":"s","questions":null})", "!invalid type: null, expected a sequence"},
      {R"({"sessionId":"s","questions":[{"multiSelect":true}]})", "!missing field `question`"},
      {R"({"sessionId":"s","questions":[{"question":"q","options":[{"description":"d"}]}]})",
       "!missing field `label`"},
      {R"("s")", "!invalid type: string \"s\", expected struct GrokAskUserRequest"},
  };
  for (const auto& c : ask_cases)
    EXPECT_EQ(through(c.input, read_grok_ask_user, grok_ask_user_echo), c.expected) << c.input;
}

TEST(GrokWire, ResultsWriteOnlyWhatTheyHaveAndKeyByQuestionOrder) {
  // The same writer is checked with and without feedback; when unset, the member disappears
  // instead of becoming null.
  EXPECT_EQ(base::json::compact(grok_exit_plan_mode_response_json(
                {GrokExitPlanModeResponse::Outcome::Abandoned, "too risky"})),
            R"({"outcome":"abandoned","feedback":"too risky"})");
  EXPECT_EQ(base::json::compact(grok_exit_plan_mode_response_json(
                {GrokExitPlanModeResponse::Outcome::Approved, std::nullopt})),
            R"({"outcome":"approved"})");
  EXPECT_EQ(base::json::compact(grok_ask_user_response_json(GrokAskUserCancelled{})),
            R"({"outcome":"cancelled"})");
  GrokAskUserAccepted accepted;
  // "Q1" is answered twice. The later answer replaces the earlier one but keeps its place, so the
  // output has ["B","C"] under Q1, still ahead of Q2.
  accepted.answers = {{"Q1", {"A"}}, {"Q2", {"Other"}}, {"Q1", {"B", "C"}}};
  // No annotations are set yet, and the key must be missing, not an empty object.
  EXPECT_EQ(base::json::compact(grok_ask_user_response_json(accepted)),
            R"({"outcome":"accepted","answers":{"Q1":["B","C"],"Q2":["Other"]}})");
  // Each pair is preview, then notes, and only the half that is set gets written. The entries list
  // Q2 first, and the output keeps that order, independent of the order of the answers.
  accepted.annotations = {{"Q2", {std::nullopt, "typed"}}, {"Q1", {"pv", std::nullopt}}};
  EXPECT_EQ(base::json::compact(grok_ask_user_response_json(accepted)),
            R"({"outcome":"accepted","answers":{"Q1":["B","C"],"Q2":["Other"]},)"
            R"("annotations":{"Q2":{"notes":"typed"},"Q1":{"preview":"pv"}}})");
  // The flag picks the outcome: true gives "skip_interview", false "chat_about_this". Unlike
  // annotations, empty partial answers are still written, as {}.
  EXPECT_EQ(base::json::compact(grok_ask_user_response_json(GrokAskUserPartial{true, {}})),
            R"({"outcome":"skip_interview","partial_answers":{}})");
  // A partial answer is a single string, where an accepted one is a list.
  EXPECT_EQ(
      base::json::compact(grok_ask_user_response_json(GrokAskUserPartial{false, {{"Q", "Other"}}})),
      R"({"outcome":"chat_about_this","partial_answers":{"Q":"Other"}})");
}

}  // namespace
}  // namespace tarsk::acp
