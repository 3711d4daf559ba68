/*
 * Drives the toolbar's run commands from their JSON arguments to the events they stream, with a
 * fake HTTP server playing the model provider, and checks the prompt and model helpers by direct
 * calls. A run test stores a provider and settings in the database, shows an input to get a
 * selection id, calls a command with that id, waits in run_events for the terminal event, and then
 * reads what the server received through body. Settings are edited in memory first, so they have
 * to be stored before the command that should see them. Event and request counts add up over a
 * test: the second run waits for two terminal events and reads request 1.
 */
#include "app/selection_toolbar/toolbar_run_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "app/selection_toolbar/capture_commands.hpp"
#include "app/selection_toolbar/toolbar_commands.hpp"
#include "app/selection_toolbar/toolbar_model.hpp"
#include "app/selection_toolbar/toolbar_prompt.hpp"
#include "app/testing/capture_driver.hpp"
#include "app/testing/command_fixture.hpp"
#include "app/testing/toolbar_world.hpp"
#include "base/base64.hpp"
#include "base/image/image.hpp"
#include "base/image/png_writer.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/crypto.hpp"
#include "core/repo/conversation/conversation_placement.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk::app {
namespace {

using core::SelectionToolbarTool;
using nlohmann::ordered_json;
using testing::FakeConnection;
using testing::FakeHttpServer;
using toolbar_testing::ToolbarWorld;
using namespace std::chrono_literals;

// The key that add_provider stores encrypted. The 401 case makes the server repeat it in an error
// message, so it has to be distinctive enough to search for in the error event.
constexpr std::string_view kKey = "sk-toolbar-secret-42";

// Builds one streamed chunk with a single choice whose delta holds one field. The field name
// decides whether the run treats the text as answer or as thinking.
std::string delta_frame(std::string_view field, std::string_view text) {
  return base::json::compact(
      ordered_json{{"choices", {{{"index", 0}, {"delta", {{field, text}}}}}}});
}
std::string content(std::string_view text) { return delta_frame("content", text); }
std::string reasoning(std::string_view text) { return delta_frame("reasoning_content", text); }
// Thinking and answer text in the same delta, for checking that one frame yields one event with
// the thinking closed before the content.
std::string both(std::string_view thinking, std::string_view text) {
  return base::json::compact(ordered_json{
      {"choices",
       {{{"index", 0}, {"delta", {{"reasoning_content", thinking}, {"content", text}}}}}}});
}
// An empty delta with a finish reason. It carries no text, so it adds no "delta" event to the
// expected kinds.
std::string finish() {
  return base::json::compact(ordered_json{
      {"choices", {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", "stop"}}}}});
}

// Answers request n with the n-th list of frames (the last one again after
// the list runs out).
FakeHttpServer::Script sse_answers(std::vector<std::vector<std::string>> answers) {
  // The counter lives behind a shared pointer so that copies of the script go on counting
  // together, and it is atomic so that connections served at the same time get different numbers.
  auto served = std::make_shared<std::atomic<std::size_t>>(0);
  return [answers, served](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      // Clamps to the last list: with three answers, requests 0, 1, 2, 3 get lists 0, 1, 2, 2. The
      // list of answers must not be empty, because size() - 1 would wrap around and the index
      // would run past the end.
      const std::size_t n = std::min(served->fetch_add(1), answers.size() - 1);
      conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
      for (const auto& frame : answers[n]) conn.write_sse(frame);
      // Ends this response but not the connection; the loop then waits for another request on it.
      conn.end_chunks();
    }
  };
}

// An enabled chat model. Without capabilities it lacks vision, which is what the screenshot tests
// rely on to have a run refused.
core::Model chat_model(std::string id, std::vector<core::ModelCapability> caps = {}) {
  core::Model m;
  m.model_id = id;
  m.name = "Model " + id;
  m.model_type = core::ModelType::Chat;
  m.capabilities = std::move(caps);
  m.enabled = true;
  return m;
}

// Joins the command fixture's database and state with a toolbar world, and registers both the
// general toolbar commands and the run commands, since the tests also read snapshots and stop
// runs.
class ToolbarRunsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function alone; the macro makes this one
    // stop too, before it uses a half-built state.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    world_.emplace(&states_);
    app_ = world_->app;
    add_commands(selection_toolbar_commands());
    add_commands(selection_toolbar_run_commands());
    // Gives the commands a stored copy of the world's settings to start from. Later edits of
    // world_->settings stay in memory until they are stored again.
    ASSERT_TRUE(core::store_settings(db_.pool(), world_->settings));
  }
  // Runs after the test body has returned, so a fake server declared in the test is already gone
  // when the world is destroyed.
  void TearDown() override { world_.reset(); }

  // Creates an enabled provider with the given models and returns its id. Passing false for
  // with_key leaves it without a key, which lets a run start and then fail when it looks for one.
  std::string add_provider(std::string api_host, std::vector<core::Model> models,
                           bool with_key = true) {
    core::CreateProviderInput input;
    input.name = "Loopback";
    input.provider_type = core::ProviderType::custom;
    input.api_host = std::move(api_host);
    input.enabled = true;
    auto provider = core::create_provider_record(db_.pool(), input);
    EXPECT_TRUE(provider) << provider.error().display();
    if (with_key) {
      // Encrypted with the state's own master key, so that code holding the same state can open it
      // again.
      auto sealed = core::encrypt_secret(kKey, state_->master_key);
      EXPECT_TRUE(core::add_provider_key_record(db_.pool(), provider->id, *sealed, "sk-..."));
    }
    EXPECT_TRUE(core::save_provider_models(db_.pool(), provider->id, models));
    return provider->id;
  }
  // The defaults point at this provider's model m1.
  void use_default(const std::string& provider_id, std::string model_id = "m1") {
    world_->settings.default_provider_id = provider_id;
    world_->settings.default_model_id = std::move(model_id);
    ASSERT_TRUE(core::store_settings(db_.pool(), world_->settings));
  }
  // Points into world_->settings, so a change through the result is an in-memory edit that needs
  // store_settings afterwards. An id that matches no tool gives nullptr.
  core::SelectionToolbarAiConfig* tool(std::string_view id) {
    for (auto& t : world_->settings.selection_toolbar.tools) {
      if (core::toolbar_tool_id(t) == id) return t.ai();
    }
    return nullptr;
  }
  void store_settings() { ASSERT_TRUE(core::store_settings(db_.pool(), world_->settings)); }

  // The run events' payloads, waiting (bounded) until `count` terminal
  // events arrived.
  std::vector<ordered_json> run_events(std::size_t terminals = 1) {
    // Bounds the wait: on timeout the events so far are returned, and the caller's comparison
    // fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::vector<ordered_json> events;
      std::size_t seen = 0;
      // Reads the whole list again on each pass, so `terminals` counts from the last
      // events.clear() and not from the previous call. A second run in the same test therefore
      // asks for 2.
      for (const auto& text : world_->payloads("selection-toolbar://run")) {
        events.push_back(ordered_json::parse(text));
        const std::string kind = events.back()["kind"];
        // A stopped run sends "stopped" twice, so a test that stops one has to ask for two
        // terminals to see both.
        if (kind == "completed" || kind == "error" || kind == "stopped") ++seen;
      }
      if (seen >= terminals || std::chrono::steady_clock::now() > deadline) return events;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Puts a space after each kind, the last included, which is why the expected strings end in a
  // space.
  static std::string kinds(const std::vector<ordered_json>& events) {
    std::string out;
    for (const auto& e : events) out += std::string(e["kind"]) + " ";
    return out;
  }
  // The n-th request body counted from zero, or JSON null when fewer requests arrived, so a
  // missing request does not read past the end.
  ordered_json body(const FakeHttpServer& server, std::size_t n) {
    const auto requests = server.requests();
    if (n >= requests.size()) return nullptr;
    return ordered_json::parse(requests[n].body);
  }

  // Optional so that it can be built in SetUp, once the base fixture is ready, and destroyed in
  // TearDown.
  std::optional<ToolbarWorld> world_;
};

TEST(ToolbarPrompt, LanguageNamesTargetsAndPlaceholders) {
  struct Case {
    std::string_view code, name;
  };
  // Matching ignores case, and a region or script may fall back to the base language: "sr-Latn-RS"
  // gives Serbian. "zh-HK" must not fall back to Simplified Chinese, so it comes out unchanged, as
  // does a code with no known name.
  for (const Case& c : std::initializer_list<Case>{{"ZH-CN", "Simplified Chinese"},
                                                   {"pt-PT", "Portuguese"},
                                                   {"zh-HK", "zh-HK"},
                                                   {"sr-Latn-RS", "Serbian"},
                                                   {"nb", "Norwegian"},
                                                   {"AUTO", "AUTO"}}) {
    EXPECT_EQ(language_display_name(c.code), c.name) << c.code;
  }
  core::AppSettings settings;
  settings.language = "zh-CN";
  // " auto " is trimmed and becomes a phrase that reads well inside a prompt. The missing target
  // comes out as the app language's name.
  auto names = resolve_prompt_languages({" auto ", std::nullopt}, settings);
  EXPECT_EQ(names.source, "the automatically detected source language");
  EXPECT_EQ(names.target, "Simplified Chinese");
  EXPECT_EQ(names.app, "Simplified Chinese");
  settings.selection_toolbar.translate_target_language = " ja ";
  // A blank target counts as absent, so the setting " ja " is used, trimmed, ahead of the app
  // language.
  EXPECT_EQ(resolve_prompt_languages({"AUTO", "  "}, settings).target, "Japanese");
  // Detection is matched in lower case here: "AUTO" is passed through as if it were a language
  // code.
  EXPECT_EQ(resolve_prompt_languages({"AUTO", "de"}, settings).source, "AUTO");
  // A target in the options wins over the stored " ja ".
  EXPECT_EQ(resolve_prompt_languages({"AUTO", "de"}, settings).target, "German");

  const PromptLanguages langs{"English", "French", "Simplified Chinese"};
  // The selection itself contains a placeholder, and it must stay as typed: inserted text is not
  // filled in again, or the user's words would change on the way to the model.
  EXPECT_EQ(fill_toolbar_prompt("{source_language}>{target_language} ({app_language}): {selection}",
                                "say {target_language}", langs),
            "English>French (Simplified Chinese): say {target_language}");
  // A prompt without a selection placeholder is returned as it is; the selection is not appended.
  EXPECT_EQ(fill_toolbar_prompt("plain", "x", langs), "plain");
}

TEST(ToolbarPrompt, SelectionTextAndScreenshotContent) {
  const ToolbarInput text = ToolbarWorld::text("  kept as is ");
  // Blankness is judged on the text, but the text that passes keeps its outer spaces.
  EXPECT_EQ(resolve_selection_text(text, std::nullopt).value(), "  kept as is ");
  // A blank override is an error and does not fall back to the selection, although this selection
  // is usable.
  EXPECT_EQ(resolve_selection_text(text, "   ").error(), "selection_toolbar_source_text_required");
  EXPECT_EQ(resolve_selection_text(ToolbarWorld::text(" \n"), std::nullopt).error(),
            "selection_toolbar_source_text_required");
  const ToolbarInput shot =
      ScreenshotInput{std::make_shared<const std::string>("\x89PNG"), 0, 0, 1, 1};
  EXPECT_EQ(resolve_selection_text(shot, std::nullopt).value(), "the attached screenshot");
  // For a screenshot the presence of an override is what counts, so even an empty string is
  // refused.
  EXPECT_EQ(resolve_selection_text(shot, "").error(),
            "Screenshot input cannot have a source text override");
  // Text input gives a plain string as content, while a screenshot gives a list of parts with the
  // prompt first. std::get throws if the wrong form comes back, which fails the test.
  EXPECT_EQ(std::get<std::string>(build_toolbar_user_content(text, "p")), "p");
  const auto parts =
      std::get<std::vector<core::ContentPart>>(build_toolbar_user_content(shot, "p"));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].type, "text");
  EXPECT_EQ(parts[0].text, "p");
  EXPECT_EQ(parts[1].type, "image_url");
  // The PNG bytes travel inside the data URL. Four bytes make one full group of three, written as
  // four characters, and one byte left over, written as two characters and two padding signs.
  EXPECT_EQ(parts[1].image_url->url, "data:image/png;base64,iVBORw==");
}

TEST(ToolbarModel, RequestOptionsTable) {
  core::AppSettings settings;
  settings.default_temperature = 0.3f;
  settings.default_max_tokens = 1000;
  core::SelectionToolbarAiConfig tool;
  core::ModelParamOverrides forced;
  forced.force_max_tokens = true;
  core::ModelParamOverrides omit;
  omit.omit_sampling_params = true;
  omit.temperature = 0.9f;
  omit.max_tokens = 50;  // not used without forcing

  // The tool sets nothing, so both values come from the defaults: 0.3 and 1000.
  auto plain = toolbar_request_options(tool, settings, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.temperature, 0.3f);
  EXPECT_EQ(plain.max_tokens, 1000u);
  tool.temperature = 0.7f;
  tool.max_tokens = 8000;
  // The tool's 8000 exceeds the last argument and is cut to 4096. Omitting sampling parameters
  // clears the temperature even though the tool has 0.7 and the override 0.9.
  auto capped = toolbar_request_options(tool, settings, omit, 4096);
  EXPECT_EQ(capped.temperature, std::nullopt);
  EXPECT_EQ(capped.top_p, std::nullopt);
  EXPECT_EQ(capped.max_tokens, 4096u);
  settings.default_max_tokens.reset();
  tool.max_tokens.reset();
  // With neither a tool value nor a default, forcing decides: 4096 when no limit is given, 2048
  // when that is the limit. Without forcing, the next check expects no value at all, even with a
  // limit present.
  EXPECT_EQ(toolbar_request_options(tool, settings, forced, std::nullopt).max_tokens, 4096u);
  EXPECT_EQ(toolbar_request_options(tool, settings, forced, 2048).max_tokens, 2048u);
  EXPECT_EQ(toolbar_request_options(tool, settings, omit, 2048).max_tokens, std::nullopt);
}

TEST_F(ToolbarRunsTest, ModelResolutionSourcesAndChecks) {
  const std::string provider =
      add_provider("http://127.0.0.1:9/v1",
                   {chat_model("m1"), chat_model("eye", {core::ModelCapability::Vision})});
  core::SelectionToolbarAiConfig tool;
  core::AppSettings settings;
  // Holds tool and settings by reference, so each change made below takes effect in the next
  // resolve call.
  const auto resolve = [&](std::optional<ModelTarget> target, bool screenshot = false) {
    return resolve_toolbar_model(target, tool, settings, screenshot, db_.pool());
  };
  EXPECT_EQ(resolve(std::nullopt).error(), kNoDefaultModel);
  // Archived conversations do not count; only the model id of the
  // defaults is skipped silently.
  auto conv = core::create_conversation(db_.pool(), {"t", "m1", provider, std::nullopt});
  ASSERT_TRUE(conv);
  db_.exec("UPDATE conversations SET is_archived = 1");
  settings.default_model_id = "eye";
  EXPECT_EQ(resolve(std::nullopt).error(), kNoDefaultModel);
  db_.exec("UPDATE conversations SET is_archived = 0");
  // Once unarchived, the conversation supplies m1; the default model id without its provider is
  // still passed over.
  EXPECT_EQ(resolve(std::nullopt)->request.model, "m1");
  settings.default_provider_id = provider;
  // With both default ids set, the defaults win over the conversation's model.
  EXPECT_EQ(resolve(std::nullopt)->request.model, "eye");
  EXPECT_TRUE(resolve(std::nullopt)->request.stream);
  // Half a pair on the tool is an error, unlike half a pair in the defaults, which is skipped.
  tool.model_id = "m1";
  EXPECT_EQ(resolve(std::nullopt).error(), kModelPairRequired);
  // A model id of blanks counts as missing, also in an explicit target.
  EXPECT_EQ(resolve(ModelTarget{provider, "  "}).error(), kModelPairRequired);
  tool.provider_id = provider;
  EXPECT_EQ(resolve(std::nullopt)->request.model, "m1");
  // The tool's complete pair is chosen ahead of the default "eye", so the screenshot meets m1,
  // which has no vision.
  EXPECT_EQ(resolve(std::nullopt, true).error(), "selection_toolbar_vision_required");
  // An explicit target wins over the tool's pair.
  EXPECT_EQ(resolve(ModelTarget{provider, "eye"}, true)->request.model, "eye");
  EXPECT_EQ(resolve(ModelTarget{provider, "nope"}).error(),
            "Not found: Model " + provider + "/nope");
  db_.exec("UPDATE models SET enabled = 0 WHERE model_id = 'm1'");
  // The message uses the display name, which chat_model builds as "Model m1"; hence the doubled
  // word.
  EXPECT_EQ(resolve(std::nullopt).error(), "Model Model m1 is disabled");
  db_.exec("UPDATE providers SET enabled = 0");
  // m1 is still disabled at this point, so getting the provider's message shows that the provider
  // is checked before the model.
  EXPECT_EQ(resolve(std::nullopt).error(), "Provider Loopback is disabled");
}

TEST_F(ToolbarRunsTest, ExecuteStreamsReasoningThenContentAndFollowUpAndRegenerate) {
  // One list per run: thinking split over two frames and then content, both kinds in one frame,
  // and content alone.
  FakeHttpServer server(sse_answers({
      {reasoning("think"), reasoning("ing"), content("Bonjour"), finish(), "[DONE]"},
      {both("again", "Second"), "[DONE]"},
      {content("Third"), "[DONE]"},
  }));
  const std::string provider = add_provider(server.url("/v1"), {chat_model("m1")});
  use_default(provider);
  tool("translate")->temperature = 0.5f;
  store_settings();
  const std::string id = world_->show(ToolbarWorld::text("hello"));

  const ordered_json started = ok("selection_toolbar_execute_tool",
                                  {{"selectionId", id},
                                   {"toolId", "translate"},
                                   {"options", {{"target_language", "fr"}, {"user_input", "  "}}}});
  const std::string first = started["request_id"];
  EXPECT_EQ(started["model_target"], (ordered_json{{"provider_id", provider}, {"model_id", "m1"}}));
  auto events = run_events();
  // Three deltas for the three frames with text; the finish frame and "[DONE]" add none.
  EXPECT_EQ(kinds(events), "started delta delta delta completed ");
  // The first thinking delta carries the opening tag, and the first content delta carries the
  // closing one, so the joined deltas read as one marked-up text.
  EXPECT_EQ(events[1]["delta"], "<think data-tarsk=\"1\">\nthink");
  EXPECT_EQ(events[3]["delta"], "\n</think>\n\nBonjour");
  const std::string output = events[4]["output"];
  // The final output replaces the streamed tag with one that holds the elapsed time. That number
  // varies, so the checks cover the text on either side of it.
  EXPECT_TRUE(output.starts_with("<think totalMs=\"")) << output;
  EXPECT_TRUE(output.ends_with("\">\nthinking\n</think>\n\nBonjour")) << output;
  // A finished run has to give the interaction lock back.
  EXPECT_FALSE(world_->controller->interaction_locked);

  const ordered_json sent = body(server, 0);
  EXPECT_EQ(sent["model"], "m1");
  EXPECT_EQ(sent["stream"], true);
  EXPECT_NEAR(sent["temperature"].get<double>(), 0.5, 1e-6);
  ASSERT_EQ(sent["messages"].size(), 1u) << sent.dump();  // the blank user input is dropped
  // The single message is the filled prompt: it holds the selection, and the target "fr" as the
  // name French.
  EXPECT_NE(std::string(sent["messages"][0]["content"]).find("hello"), std::string::npos);
  EXPECT_NE(std::string(sent["messages"][0]["content"]).find("French"), std::string::npos);

  EXPECT_EQ(error("selection_toolbar_follow_up", {{"selectionId", id}, {"text", " \t"}}),
            "Follow-up text cannot be empty");
  const ordered_json second =
      ok("selection_toolbar_follow_up", {{"selectionId", id}, {"text", " why? "}});
  events = run_events(2);
  EXPECT_EQ(events.back()["kind"], "completed");
  // One delta: the thinking, the closing, then the content.
  EXPECT_TRUE(
      std::string(events[events.size() - 2]["delta"]).ends_with("again\n</think>\n\nSecond"));
  const ordered_json follow = body(server, 1);
  // First prompt, answer, new question. The answer is sent back without its thinking block, and
  // the question is trimmed from " why? ".
  ASSERT_EQ(follow["messages"].size(), 3u);
  EXPECT_EQ(follow["messages"][1], (ordered_json{{"role", "assistant"}, {"content", "Bonjour"}}));
  EXPECT_EQ(follow["messages"][2], (ordered_json{{"role", "user"}, {"content", "why?"}}));

  // The follow-up has made its own answer the latest, so the first request id is no longer
  // accepted.
  EXPECT_EQ(error("selection_toolbar_regenerate", {{"selectionId", id}, {"requestId", first}}),
            "Only the latest selection toolbar answer can be regenerated");
  ok("selection_toolbar_regenerate", {{"selectionId", id}, {"requestId", second["request_id"]}});
  events = run_events(3);
  const ordered_json again = body(server, 2);
  ASSERT_EQ(again["messages"].size(), 3u);  // the second answer is left out, its question kept
  EXPECT_EQ(again["messages"][2]["content"], "why?");
  const ordered_json snapshot = ok("selection_toolbar_get_snapshot");
  // The history shown beside the current run leaves the run's own entry out.
  ASSERT_EQ(snapshot["history"].size(), 1u);
  EXPECT_EQ(snapshot["history"][0]["request_id"], first);
  EXPECT_EQ(snapshot["run"]["output"], "Third");
  EXPECT_EQ(snapshot["run"]["mode"], "regenerate");
  {
    // Reads the shared state under its lock. Two entries, not three: the regenerated answer takes
    // the place of "Second" in the existing entry.
    auto lock = world_->controller->state.lock();
    const auto& history = world_->controller->state.state().conversation->history;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].answer_text, "Third");
  }
}

TEST_F(ToolbarRunsTest, FollowUpModelTargetsKeepOrReplaceTheRequestValues) {
  // One list serves all the runs here, since sse_answers repeats its last one.
  FakeHttpServer server(sse_answers({{content("A"), "[DONE]"}}));
  const std::string provider =
      add_provider(server.url("/v1"), {chat_model("m1"), chat_model("m2")});
  use_default(provider);
  tool("explain")->temperature = 0.5f;
  store_settings();
  const std::string id = world_->show(ToolbarWorld::text("words"));
  ok("selection_toolbar_execute_tool", {{"selectionId", id}, {"toolId", "explain"}});
  std::size_t runs = 1;
  (void)run_events(runs);
  // Changed after the first run, so the temperature of a later request tells whether it kept the
  // old value, 0.5, or took the new one, 0.9.
  tool("explain")->temperature = 0.9f;
  store_settings();
  // Sends one follow-up and returns the model and temperature the server saw. `runs` is raised
  // first: the second run waits for 2 terminals and then reads body 1.
  const auto follow_up = [&](ordered_json target) {
    ok("selection_toolbar_follow_up",
       {{"selectionId", id}, {"text", "more"}, {"modelTarget", target}});
    (void)run_events(++runs);
    const ordered_json sent = body(server, runs - 1);
    return std::pair{std::string(sent["model"]), sent["temperature"].get<double>()};
  };
  const ordered_json same = {{"provider_id", provider}, {"model_id", "m1"}};
  const ordered_json other = {{"provider_id", provider}, {"model_id", "m2"}};
  EXPECT_EQ(follow_up(same).first, "m1");
  // Naming the model already in use keeps the values of the first run, so the stored 0.9 is not
  // picked up.
  EXPECT_NEAR(body(server, 1)["temperature"].get<double>(), 0.5, 1e-6);
  auto [model, temperature] = follow_up(other);
  EXPECT_EQ(model, "m2");
  // A different model has the request values worked out again from the stored settings. The
  // temperature starts as a float, so 0.9 is compared with a tolerance.
  EXPECT_NEAR(temperature, 0.9, 1e-6);
  std::tie(model, temperature) = follow_up(nullptr);
  EXPECT_EQ(model, "m2");  // later runs keep the new model
  // Without a target no settings are read: a switched-off toolbar still
  // answers a follow-up, but not one that names a model.
  world_->settings.selection_toolbar.enabled = false;
  store_settings();
  EXPECT_EQ(follow_up(nullptr).first, "m2");
  EXPECT_EQ(error("selection_toolbar_follow_up",
                  {{"selectionId", id}, {"text", "more"}, {"modelTarget", other}}),
            "Selection toolbar is disabled");
}

TEST_F(ToolbarRunsTest, ScreenshotRunSendsThePngAsAnImagePart) {
  FakeHttpServer server(sse_answers({{content("A cat"), "[DONE]"}}));
  const std::string provider = add_provider(
      server.url("/v1"), {chat_model("m1"), chat_model("eye", {core::ModelCapability::Vision})});
  use_default(provider);
  const std::string id = world_->show(ToolbarWorld::text("placeholder"));
  const std::vector<std::uint8_t> pixels = {0, 0, 255, 255};
  // One pixel, one row, four channels.
  auto png = base::image::encode_png(pixels, 1, 1, 4);
  ASSERT_TRUE(png);
  const std::string png_bytes(png->begin(), png->end());
  {
    // Swaps the input under the lock and leaves the session as it is, so the selection id from
    // show still names it.
    auto lock = world_->controller->state.lock();
    world_->controller->state.state().input =
        ScreenshotInput{std::make_shared<const std::string>(png_bytes), 10, 20, 1, 1};
  }
  EXPECT_EQ(error("selection_toolbar_execute_tool", {{"selectionId", id}, {"toolId", "explain"}}),
            "selection_toolbar_vision_required");
  // The default model still lacks vision, yet the override is what gets reported: the input is
  // checked before the model.
  EXPECT_EQ(error("selection_toolbar_execute_tool",
                  {{"selectionId", id}, {"toolId", "explain"}, {"options", {{"source_text", ""}}}}),
            "Screenshot input cannot have a source text override");
  ok("selection_toolbar_execute_tool",
     {{"selectionId", id},
      {"toolId", "explain"},
      {"options", {{"model_target", {{"provider_id", provider}, {"model_id", "eye"}}}}}});
  EXPECT_EQ(run_events().back()["output"], "A cat");
  // Request 0, because the two refused calls above sent nothing to the server.
  const ordered_json parts = body(server, 0)["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 2u) << parts.dump();
  EXPECT_NE(std::string(parts[0]["text"]).find("the attached screenshot"), std::string::npos);
  const std::string url = parts[1]["image_url"]["url"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  auto decoded = base::base64_decode(std::string_view(url).substr(prefix.size()));
  ASSERT_TRUE(decoded);
  // The decoded bytes equal the originals, so the picture was not encoded anew on the way.
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), png_bytes);
}

// End to end: a region chosen on the capture overlay over a real X screen
// becomes the toolbar's screenshot, and a tool run on it streams its
// answer, reasoning marked and timed, with the crop as the image part.
TEST_F(ToolbarRunsTest, ARegionChosenOnTheOverlayIsRunAndStreamsItsAnswer) {
  // Declared first and therefore destroyed last, after the server and the capture driver that are
  // used while it is up.
  tarsk::testing::XvfbServer screen("1280x800x24");
  ASSERT_TRUE(screen.ok()) << screen.error();
  ASSERT_EQ(tarsk::testing::run_command("xsetroot -solid blue").exit_code, 0);
  platform::MonitorInfo monitor;
  monitor.name = "Xvfb";
  // Has to match the size given to the X server, so that region and screen use the same
  // coordinates.
  monitor.size = {1280, 800};
  world_->windows.set_monitor(monitor);
  (void)world_->controller->publish_settings(world_->settings.selection_toolbar);
  add_commands(capture_commands());
  FakeHttpServer server(sse_answers({{reasoning("a blue"), content("A blue square"), "[DONE]"}}));
  const std::string provider =
      add_provider(server.url("/v1"), {chat_model("eye", {core::ModelCapability::Vision})});
  use_default(provider, "eye");

  command_testing::CaptureDriver capture(*this, world_->windows);
  const std::string capture_id = capture.start();
  ASSERT_FALSE(capture_id.empty());
  // Called in the name of the overlay window, unlike the toolbar commands. The region is x, y,
  // width and height, so 20 by 10 is the size expected of the crop below.
  EXPECT_EQ(call_as("capture-overlay", "capture_overlay_confirm",
                    {{"captureId", capture_id}, {"region", {40, 30, 20, 10}}})
                .body,
            "null");
  // Confirming hands over the region; the session is read after the capture command itself has
  // finished.
  EXPECT_EQ(capture.finish().body, "null");
  const auto session = world_->session();
  ASSERT_TRUE(session && session->screenshot);

  ok("selection_toolbar_execute_tool",
     {{"selectionId", session->selection_id}, {"toolId", "explain"}});
  const auto events = run_events();
  // Two frames with text give two deltas: the thinking, then its closing together with the
  // content.
  EXPECT_EQ(kinds(events), "started delta delta completed ");
  EXPECT_EQ(events[1]["delta"], "<think data-tarsk=\"1\">\na blue");
  const std::string output = events.back()["output"];
  EXPECT_TRUE(output.starts_with("<think totalMs=\"")) << output;
  EXPECT_TRUE(output.ends_with("\">\na blue\n</think>\n\nA blue square")) << output;
  const ordered_json parts = body(server, 0)["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 2u) << parts.dump();
  const std::string url = parts[1]["image_url"]["url"];
  auto png = base::base64_decode(
      std::string_view(url).substr(std::string_view("data:image/png;base64,").size()));
  ASSERT_TRUE(png);
  auto image = base::image::decode_image(
      std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->info.width, 20u);
  EXPECT_EQ(image->info.height, 10u);
  // The first pixel is enough, as the root window has a single colour.
  EXPECT_EQ(std::vector<std::uint8_t>(image->pixels.begin(), image->pixels.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 255, 255}));
}

TEST_F(ToolbarRunsTest, StreamEndingsErrorsAndTheEchoedKey) {
  const std::string echoed = R"({"error":{"message":"bad key )" + std::string(kKey) + R"("}})";
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      // Picks the reply by the selected text, which is part of the first message, so one server
      // can play all four endings.
      const std::string said = ordered_json::parse(request->body)["messages"][0]["content"];
      if (said.find("401") != std::string::npos) {
        conn.respond(401, echoed, {{"Content-Type", "application/json"}});
        continue;
      }
      conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
      // No finish reason and no "[DONE]" follow in this case: the end of the response alone has to
      // complete the run.
      if (said.find("only-thinking") != std::string::npos) conn.write_sse(reasoning("hmm"));
      if (said.find("done-without-text") != std::string::npos) conn.write_sse(finish());
      if (said.find("done-without-text") != std::string::npos) conn.write_sse("[DONE]");
      conn.end_chunks();
    }
  });
  const std::string provider = add_provider(server.url("/v1"), {chat_model("m1")});
  use_default(provider);
  struct Case {
    std::string text;
    std::string kinds;
    std::string last;  // the terminal event's output or error
  };
  const std::vector<Case> cases = {
      {"only-thinking", "started delta delta completed ", ""},
      {"done-without-text", "started completed ", ""},
      {"empty", "started completed ", ""},
      {"401", "started error ", ""},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that run_events waits for this run's terminal event and does not
    // count an earlier one.
    world_->events.clear();
    const std::string id = world_->show(ToolbarWorld::text(c.text));
    ok("selection_toolbar_execute_tool", {{"selectionId", id}, {"toolId", "explain"}});
    const auto events = run_events();
    EXPECT_EQ(kinds(events), c.kinds) << c.text;
    const ordered_json& last = events.back();
    if (c.text == "only-thinking") {
      // No content came to close the thinking, so the end of the stream sends the closing tag as a
      // delta of its own. That makes two deltas from one frame.
      EXPECT_EQ(events[2]["delta"], "\n</think>\n\n");
      EXPECT_TRUE(std::string(last["output"]).starts_with("<think totalMs=\""));
    } else if (c.text == "401") {
      const std::string text = last["error"];
      // The key must be gone from the error while the rest of the provider's message stays
      // readable, and the snapshot has to hold the same text.
      EXPECT_EQ(text.find(kKey), std::string::npos) << text;
      EXPECT_NE(text.find("bad key"), std::string::npos) << text;
      EXPECT_EQ(ok("selection_toolbar_get_snapshot")["run"]["error"], text);
    } else {
      EXPECT_EQ(last["output"], "") << c.text;
    }
    EXPECT_FALSE(world_->controller->interaction_locked) << c.text;
  }
}

TEST_F(ToolbarRunsTest, StopMidStreamGivesBothStoppedEvents) {
  // The signals set the order: the server reports that the first frame is written, then waits for
  // the test to stop the run. They stand before the server because its script refers to them and
  // must not outlive them.
  testing::Signal sent_first;
  testing::Signal go_on;
  FakeHttpServer server([&](FakeConnection& conn) {
    if (!conn.read_request()) return;
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    conn.write_sse(reasoning("pondering"));
    sent_first.notify();
    go_on.wait(20s);
    // Written after the stop, so it must not appear in an event or in the output.
    conn.write_sse(content("never shown"));
    // Keeps the response open until the client hangs up; otherwise the run could end with the
    // stream and not through the stop.
    conn.wait_for_disconnect(20s);
  });
  const std::string provider = add_provider(server.url("/v1"), {chat_model("m1")});
  use_default(provider);
  const std::string id = world_->show(ToolbarWorld::text("words"));
  const std::string request_id = ok("selection_toolbar_execute_tool",
                                    {{"selectionId", id}, {"toolId", "explain"}})["request_id"];
  ASSERT_TRUE(sent_first.wait(20s));
  // The first delta is in before the stop.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       world_->payloads("selection-toolbar://run").size() < 2 &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  // A running answer blocks a follow-up, so the history cannot grow in the middle of it.
  EXPECT_EQ(error("selection_toolbar_follow_up", {{"selectionId", id}, {"text", "more"}}),
            "Selection toolbar generation is still running");
  ok("selection_toolbar_stop_generation", {{"requestId", request_id}});
  go_on.notify();
  const auto events = run_events(2);
  ASSERT_EQ(kinds(events), "started delta stopped stopped ");
  // The first "stopped" has no output; the second carries the partial text with its thinking block
  // closed, and the snapshot keeps that same text.
  EXPECT_FALSE(events[2].contains("output"));
  const std::string output = events[3]["output"];
  EXPECT_TRUE(output.ends_with("\">\npondering\n</think>\n\n")) << output;
  EXPECT_EQ(ok("selection_toolbar_get_snapshot")["run"]["output"], output);
}

TEST_F(ToolbarRunsTest, CommandChecksInOrder) {
  // Created without a key, which matters only for the run near the end; the checks before it fail
  // earlier.
  const std::string provider = add_provider("http://127.0.0.1:9/v1", {chat_model("m1")}, false);
  use_default(provider);
  const std::string id = world_->show(ToolbarWorld::text("text"));
  // Options default to JSON null, which the command accepts like a missing key.
  const auto run = [&](const std::string& tool_id, ordered_json options = nullptr) {
    return error("selection_toolbar_execute_tool",
                 {{"selectionId", id}, {"toolId", tool_id}, {"options", options}});
  };
  // A toolbar tool that cannot be run and an id that does not exist give the same message.
  EXPECT_EQ(run("copy"), "The requested selection toolbar AI tool is unavailable");
  EXPECT_EQ(run("unknown"), "The requested selection toolbar AI tool is unavailable");
  EXPECT_EQ(
      error("selection_toolbar_execute_tool", {{"selectionId", "old"}, {"toolId", "explain"}}),
      "The selection toolbar input is no longer active");
  EXPECT_EQ(run("explain", {{"source_text", " "}}), "selection_toolbar_source_text_required");
  EXPECT_EQ(run("explain", {{"model_target", {{"provider_id", provider}, {"model_id", ""}}}}),
            kModelPairRequired);
  // The refused requests must not leave the toolbar locked.
  EXPECT_FALSE(world_->controller->interaction_locked);
  // They also built no conversation, so follow-up and regenerate have nothing to work on.
  EXPECT_EQ(error("selection_toolbar_follow_up", {{"selectionId", id}, {"text", "q"}}),
            "There is no active selection toolbar conversation");
  EXPECT_EQ(error("selection_toolbar_regenerate", {{"selectionId", id}, {"requestId", "r"}}),
            "There is no active selection toolbar conversation");

  // No key: the run starts, then fails after "started".
  world_->events.clear();
  // The command itself succeeds here: the missing key is found during the run and is reported as
  // an event.
  ok("selection_toolbar_execute_tool", {{"selectionId", id}, {"toolId", "explain"}});
  auto events = run_events();
  ASSERT_EQ(kinds(events), "started error ");
  EXPECT_EQ(events[1]["error"], "Not found: No active key for provider " + provider);
  // The message differs from the one above because the failed run did leave a conversation, though
  // one without an answer.
  EXPECT_EQ(error("selection_toolbar_follow_up", {{"selectionId", id}, {"text", "q"}}),
            "There is no completed selection toolbar answer to follow up");

  world_->settings.selection_toolbar.enabled = false;
  store_settings();
  // "explain" got as far as a run a moment ago, so the stored switch is what refuses it now.
  EXPECT_EQ(run("explain"), "Selection toolbar is disabled");
  EXPECT_FALSE(world_->controller->interaction_locked);
}

}  // namespace
}  // namespace tarsk::app
