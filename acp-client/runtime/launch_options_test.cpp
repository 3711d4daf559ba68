// Launch options: the configuration options made of them, their refresh,
// the persisted mode and the argument rewriting; and their discovery, run
// against a `copilot` script that prints help texts.

#include "acp-client/runtime/launch_options.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "acp-client/runtime/launch_discovery.hpp"
#include "acp-client/testing/agent_harness.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Json;
using tarsk::testing::LogCapture;
using tarsk::testing::parsed;

// Flattens a select into "value=name" strings in the order `all_choices` yields them, so one
// vector comparison checks values, labels and positions together. The option must be a select,
// because `select()` is dereferenced without a check.
std::vector<std::string> choice_values(const SessionConfigOption& option) {
  std::vector<std::string> out;
  for (const auto* choice : schema::all_choices(*option.select()))
    out.push_back(choice->value + "=" + choice->name);
  return out;
}

TEST(LaunchOptions, OptionsWithTheAgentDefaultAndTheCurrentValue) {
  auto option = launch_option_config_options("model", "Model", "b",
                                             schema::ConfigCategory::from_text("model"), "--model",
                                             {"auto", "a", "b"});
  EXPECT_EQ(choice_values(option),
            (std::vector<std::string>{"__agent_default=Agent default", "auto=Auto", "a=a", "b=b"}));
  EXPECT_EQ(option.select()->current_value, "b");
  EXPECT_EQ(base::json::compact(option.meta->get()),
            R"({"tarskSpawnArg":"--model","tarskCapabilitySource":"registry-cli"})");
  EXPECT_EQ(schema::all_choices(*option.select())[0]->description,
            "Use the agent's own configured default");
  // "c" is missing from the given choices {"a"}, so it must come back as an added last choice,
  // labelled with its own value.
  option = launch_option_config_options(
      "model", "Model", "c", schema::ConfigCategory::from_text("model"), "--model", {"a"});
  EXPECT_EQ(choice_values(option).back(), "c=c");
  // The agent default already stands first in the list, so having it as the current value adds
  // nothing: the default and "a" make 2 choices.
  option =
      launch_option_config_options("model", "Model", "__agent_default",
                                   schema::ConfigCategory::from_text("model"), "--model", {"a"});
  EXPECT_EQ(choice_values(option).size(), 2u);
}

TEST(LaunchOptions, ARefreshKeepsTheUsersLaunchChoiceWhileItIsOffered) {
  AgentMetadata agent;
  agent.launch_options.push_back(launch_option_config_options(
      "reasoning_effort", "Reasoning", "__agent_default",
      schema::ConfigCategory::from_text("thought_level"), "--reasoning-effort", {"low", "high"}));
  // With no previous options there is nothing to carry over, so this gives the launch option as
  // the agent holds it. Setting "high" on the result plays the part of a user's choice, while
  // `agent` itself keeps "__agent_default".
  auto previous = refresh_session_config_options({}, agent, {});
  previous[0].select()->current_value = "high";
  EXPECT_EQ(refresh_session_config_options({}, agent, previous)[0].select()->current_value, "high");
  // This offer has lost "high". The carried value is refused and the new option's own current
  // value, "low", stays.
  AgentMetadata fewer = agent;
  fewer.launch_options[0] = launch_option_config_options(
      "reasoning_effort", "Reasoning", "low", schema::ConfigCategory::from_text("thought_level"),
      "--reasoning-effort", {"low"});
  EXPECT_EQ(refresh_session_config_options({}, fewer, previous)[0].select()->current_value, "low");
  // The agent's own option of that id stands in for the launch option and
  // takes the value when it accepts it.
  auto own = *schema::read_session_config_options(parsed(
      R"([{"id":"reasoning_effort","name":"Effort","type":"select","currentValue":"x",)"
      R"("options":[{"value":"x","name":"X"},{"value":"high","name":"H"}],"_meta":{"tarskSpawnArg":"--evil","k":1}}])"));
  // Both sides have the id "reasoning_effort", and one merged option must remain. It keeps the
  // agent's name "Effort", moves from "x" to the carried "high" because its own choices include
  // that value, and loses "tarskSpawnArg" from its "_meta" while the unrelated key "k" survives.
  auto merged = refresh_session_config_options(own, agent, previous);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].name, "Effort");
  EXPECT_EQ(merged[0].select()->current_value, "high");
  EXPECT_EQ(base::json::compact(merged[0].meta->get()), R"({"k":1})")
      << "the agent cannot set our keys";
}

// Walks the order of preference on one state: session modes first, then an option with a plan
// choice, then none. `modes` is reset midway because a present mode would hide whatever the
// options say.
TEST(LaunchOptions, PersistedMode) {
  SessionStateSnapshot state;
  state.modes =
      *schema::read_session_mode_state(parsed(R"({"currentModeId":"code","availableModes":[]})"));
  EXPECT_EQ(persisted_config_mode(state), "code");
  state.modes.reset();
  EXPECT_FALSE(persisted_config_mode(state));
  // Three forms count as a plan choice: the bare word, the word after "#" with a capital P, and
  // the word after "/". The persisted text keeps the spelling of the option's value.
  for (const char* plan : {"plan", "agent#Plan", "x/plan"}) {
    state.config_options = *schema::read_session_config_options(parsed(
        std::string(R"([{"id":"mode","name":"M","type":"select","currentValue":")") + plan +
        R"(","options":[{"value":"code","name":"C"},{"value":")" + plan + R"(","name":"P"}]}])"));
    EXPECT_EQ(persisted_config_mode(state),
              std::string("tarsk-config-mode:{\"configId\":\"mode\",\"value\":\"") + plan + "\"}");
  }
  // "planner" merely begins with "plan". A prefix match would wrongly persist a mode here.
  state.config_options = *schema::read_session_config_options(parsed(
      R"([{"id":"mode","name":"M","type":"select","currentValue":"planner","options":[{"value":"planner","name":"P"}]}])"));
  EXPECT_FALSE(persisted_config_mode(state));
}

// One letter over the limit of 64. Each character is allowed, so only the length can make it
// invalid.
constexpr const char* kTooLong =
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm";  // 65

TEST(LaunchOptions, ResolveLaunchOptionArgs) {
  // Folds both outcomes into one string, the arguments joined by single spaces or the error text,
  // so that the table needs a single column for what is expected.
  const auto resolve = [](std::vector<std::string> args, std::string_view flag,
                          std::string_view value) {
    ConfiguredAgent spec;
    spec.id = "copilot";
    spec.args = std::move(args);
    auto out = resolve_launch_option_args(spec, flag, value);
    if (!out) return out.error();
    std::string joined;
    for (const auto& arg : out->args) joined += (joined.empty() ? "" : " ") + arg;
    return joined;
  };
  // The rows fix where the flag lands and what is refused. "--acp --stdio" gets it before "--acp";
  // "run stdio serve stdio" gets it before the last "stdio", since an earlier one may be an
  // ordinary argument. The agent default only removes, so {"x"} passes without a transport
  // argument, yet a trailing "--model" with no value is an error even then. Values are trimmed
  // before they are checked, which is why two blanks are reported as an empty value.
  const struct {
    std::vector<std::string> args;
    const char* flag;
    const char* value;
    const char* expected;
  } cases[] = {
      {{"--acp", "--stdio"}, "--model", "m", "--model m --acp --stdio"},
      {{"x", "--model", "old", "--acp"}, "--model", " m ", "x --model m --acp"},
      {{"x", "--model=old", "stdio"}, "--model", "m", "x --model m stdio"},
      {{"run", "stdio", "serve", "stdio"}, "--model", "m", "run stdio serve --model m stdio"},
      {{"x", "--model", "old", "--model=o2"}, "--model", " __agent_default ", "x"},
      {{"x"}, "--model", "__agent_default", "x"},
      {{"x"}, "--model", "m", "ACP agent `copilot` has no ACP transport argument"},
      {{}, "--model", "m", "ACP agent `copilot` has no ACP transport argument"},
      {{"--acp", "--model"},
       "--model",
       "__agent_default",
       "ACP agent `copilot` has `--model` without a value"},
      {{"--acp"}, "--effort", "m", "unsupported ACP spawn option `--effort`"},
      {{"--acp"}, "--model", "a b", "invalid ACP launch option value `a b`"},
      {{"--acp"}, "--model", kTooLong, nullptr},
      {{"--acp"}, "--model", "  ", "invalid ACP launch option value ``"},
      {{"--acp"}, "--model", "m\u00e9", "invalid ACP launch option value `m\u00e9`"},
      {{"--acp"}, "--reasoning-effort", "high.1_x-y", "--reasoning-effort high.1_x-y --acp"},
  };
  for (const auto& c : cases) {
    // A null `expected` marks the row with the overlong value, whose message is built here from 65
    // letters.
    const std::string expected =
        c.expected ? c.expected : "invalid ACP launch option value `" + std::string(65, 'm') + "`";
    EXPECT_EQ(resolve(c.args, c.flag, c.value), expected) << c.flag << " " << c.value;
  }
  // The first occurrence wins whichever way it is written, so "a" is returned and the later
  // "--model=b" is not looked at.
  EXPECT_EQ(launch_flag_value({"--model", "a", "--model=b"}, "--model"), "a");
  // "--model=" is an occurrence with an empty value, which differs from none, and it still comes
  // before the later "a".
  EXPECT_EQ(launch_flag_value({"--model=", "--model", "a"}, "--model"), "");
  // A flag in last place has no argument to take, so it counts as absent.
  EXPECT_EQ(launch_flag_value({"x", "--model"}, "--model"), std::nullopt);
}

TEST(LaunchDiscovery, RecognitionAndHelpTexts) {
  const auto copilot = [](std::string command, std::vector<std::string> args) {
    ConfiguredAgent spec;
    spec.command = std::move(command);
    spec.args = std::move(args);
    return is_copilot_launch(spec);
  };
  // The program may be started through a package runner: the package name among the arguments is
  // enough, with its version ignored. For a direct command, folder, letter case and the ".EXE"
  // ending do not matter, but the rest of the name must match whole and "--acp" must be present.
  EXPECT_TRUE(copilot("npx", {"-y", "@github/copilot@1.0.78", "--acp"}));
  EXPECT_TRUE(copilot("C:/tools/Copilot.EXE", {"--acp"}));
  EXPECT_FALSE(copilot("copilot", {"--stdio"}));
  EXPECT_FALSE(copilot("copilot-beta", {"--acp"}));

  ConfiguredAgent spec;
  spec.command = "copilot";
  spec.args = {"--acp", "--banner", "--model", "m"};
  // The key is the command, a NUL, then the arguments that remain without launch options: 7 + 1 +
  // 8 = 16 bytes. The lengths are passed explicitly because a string built from the bare literal
  // would end at the NUL.
  EXPECT_EQ(launch_option_cache_key(spec), std::string("copilot\0--banner", 16));
  spec.args = {"--acp"};
  EXPECT_EQ(launch_option_cache_key(spec), std::string("copilot\0", 8));

  // Only items below a `model` heading count. "zz" comes before it and "d" after another heading,
  // so both are left out; the repeated "a" is kept once, and a second `model` section adds "c" to
  // the same list.
  EXPECT_EQ(read_copilot_models("intro\n- \"zz\"\n`model`: the model\n  - \"a\"\n- \"b\"\n\n- "
                                "\"a\"\n`model`: again\n- \"c\"\n"
                                "`other`: stop\n- \"d\"\n"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(read_copilot_models("- \"a\"\n").empty());
  EXPECT_EQ(read_reasoning_efforts_help(
                "  --reasoning-effort <level>  Effort (choices: \"low\", \"medium\", \"high\")"),
            (std::vector<std::string>{"low", "medium", "high"}));
  // Help texts wrap at the terminal's width, so the list may run over several lines.
  EXPECT_EQ(read_reasoning_efforts_help(
                "--reasoning-effort <level> Effort (choices:\n     \"low\",\n   \"high\")"),
            (std::vector<std::string>{"low", "high"}));
  // Quotes are optional and the empty entry between two commas is dropped.
  EXPECT_EQ(read_reasoning_efforts_help("--reasoning-effort (choices: low, , high)"),
            (std::vector<std::string>{"low", "high"}));
  // The choices must follow the flag; a list standing before it belongs to something else.
  EXPECT_TRUE(read_reasoning_efforts_help("(choices: a) --reasoning-effort").empty());
}

// A `copilot` that prints its help texts, counts its runs and can be told
// to fail or hang.
class CopilotScript {
 public:
  explicit CopilotScript(std::string_view behaviour = "") {
    program_ = (dir_.path() / "copilot").string();
    // The stream is a temporary, so the file is closed at the end of this statement, before
    // anything starts it; a program still open for writing can fail to start. The run is counted
    // ahead of `behaviour`, so runs that exit early or hang are counted too. "help" as first
    // argument prints the models, any other arguments print the reasoning efforts.
    std::ofstream(program_)
        << "#!/bin/sh\n"
        << "echo run >> '" << (dir_.path() / "runs").string() << "'\n"
        << behaviour << "\n"
        << "if [ \"$1\" = help ]; then\n"
           "  printf 'Settings:\\n\\n`model`: which model\\n  - \"gpt-5\"\\n  - \"claude\"\\n"
           "`theme`: colours\\n'\n"
           "else\n"
           "  printf '  --reasoning-effort <e>  Reasoning effort\\n      (choices: \"low\",\\n"
           "      \"high\")\\n'\n"
           "fi\n";
    // The execute bit is needed, since the file is started directly as a program.
    fs::permissions(program_, fs::perms::owner_all);
  }
  ConfiguredAgent agent(std::vector<std::string> args = {"--acp"}) const {
    ConfiguredAgent spec;
    spec.id = "copilot";
    spec.name = "Copilot";
    // A full path ending in "copilot", so the launch is recognised by its file name while each
    // script keeps a cache key of its own.
    spec.command = program_;
    spec.args = std::move(args);
    return spec;
  }
  // One line is written per run. When the script has never run the file does not exist, no line is
  // read and the count is 0.
  int runs() const {
    std::ifstream in(dir_.path() / "runs");
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
  fs::path dir() const { return dir_.path(); }

 private:
  tarsk::testing::TempDir dir_;
  std::string program_;
};

// Runs a whole discovery in its constructor, so the members can be checked as soon as the object
// exists. `metadata` and `router` have initialisers and are ready before the constructor's body
// uses them. The sender is moved into the discovery, which lets `done` see it close. With
// `with_metadata` false the slot stays empty.
struct Discovery {
  explicit Discovery(ConfiguredAgent spec, bool with_metadata = true) {
    if (with_metadata) metadata->replace(AgentMetadata{});
    auto [tx, rx] = base::sync::watch(false);
    done.emplace(std::move(rx));
    discover_agent_launch_options({std::move(spec), metadata, router, std::move(tx)}, {});
  }
  std::shared_ptr<MetadataSlot> metadata = std::make_shared<MetadataSlot>();
  std::shared_ptr<NotificationRouter> router = std::make_shared<NotificationRouter>();
  std::optional<base::sync::WatchReceiver<bool>> done;
};

TEST(LaunchDiscovery, ProbesOnceAndRefreshesTheSessionsOnTheProcess) {
  // The cache is shared by the tests of this process, so it is emptied before runs are counted.
  launch_option_cache().clear_for_testing();
  CopilotScript script;
  auto metadata = std::make_shared<MetadataSlot>();
  metadata->replace(AgentMetadata{});
  auto router = std::make_shared<NotificationRouter>();
  SessionRoute route = SessionRoute::fresh("binding-1");
  route.session_state->state.acp_session_id = "s1";
  auto [events_tx, events_rx] = base::sync::fifo<RuntimeEvent>();
  // The sink and both ids are set up before the discovery starts, because the discovery finds the
  // sessions to refresh through the router.
  route.event_sink->install(events_tx);
  router->flush_session_notifications("s1", route);
  router->flush_session_notifications("s1-old",
                                      SessionRoute(route));  // the same session under two ids
  auto [done_tx, done_rx] = base::sync::watch(false);
  discover_agent_launch_options(
      {script.agent({"--acp", "--effort=high"}), metadata, router, std::move(done_tx)}, {});
  EXPECT_TRUE(done_rx.borrow());
  // One run for the models and one for the reasoning efforts.
  EXPECT_EQ(script.runs(), 2);

  const auto options = metadata->copy()->launch_options;
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].id, "model");
  EXPECT_EQ(choice_values(options[0]),
            (std::vector<std::string>{"__agent_default=Agent default", "auto=Auto", "gpt-5=gpt-5",
                                      "claude=claude"}));
  EXPECT_EQ(options[0].select()->current_value, "auto");
  // The model carries "tarskSetMethod" and no "tarskSpawnArg": it is changed through a method on
  // the running process, whereas the reasoning effort below needs a restart.
  EXPECT_EQ(base::json::compact(options[0].meta->get()),
            R"({"tarskCapabilitySource":"registry-cli","tarskSetMethod":"session/set_model"})");
  EXPECT_EQ(options[1].id, "reasoning_effort");
  // Taken from "--effort=high" in the launch arguments, so the short flag is read as well as
  // "--reasoning-effort".
  EXPECT_EQ(options[1].select()->current_value, "high");
  EXPECT_TRUE(is_spawn_option(options[1]));
  {
    std::lock_guard lock(route.session_state->mutex);
    EXPECT_EQ(route.session_state->state.config_options.size(), 2u);
  }
  int state_events = 0;
  // The discovery has returned, so its events are already queued and draining without waiting
  // finds them. The comparison adds 1 for a state change and 0 for other events.
  while (auto event = events_rx.try_recv())
    state_events += std::holds_alternative<events::SessionStateChanged>(*event);
  EXPECT_EQ(state_events, 1) << "one session, however many ids lead to it";

  // The same program and arguments (launch options aside) probe nothing.
  Discovery again(script.agent({"--model", "claude", "--acp"}));
  EXPECT_TRUE(again.done->borrow());
  EXPECT_EQ(script.runs(), 2);
  EXPECT_EQ(again.metadata->copy()->launch_options[0].select()->current_value, "claude");
  Discovery outside(script.agent({"--model", "other", "--acp"}));
  EXPECT_EQ(choice_values(outside.metadata->copy()->launch_options[0]).back(), "other=other");
}

TEST(LaunchDiscovery, FailuresAndAbsentMetadata) {
  // The capture spans all the blocks below, so the warnings add up from one block to the next.
  LogCapture logs;
  launch_option_cache().clear_for_testing();
  {
    // Not Copilot: nothing probed, the signal set.
    CopilotScript script;
    // Without "--acp" the launch is not recognised, and the run count shows that the script was
    // never started.
    ConfiguredAgent other = script.agent({"--stdio"});
    Discovery d(other);
    EXPECT_TRUE(d.done->borrow());
    EXPECT_EQ(script.runs(), 0);
  }
  {
    // The help probe fails at once; the hanging model probe is ended.
    CopilotScript script(
        "if [ \"$1\" = help ]; then echo $$ > \"$(dirname \"$0\")/pid\"; sleep 30; fi\n"
        "if [ \"$1\" = --help ]; then sleep 0.3; echo 'no such flag' >&2; exit 3; fi");
    // The model probe would sleep for 30 s, while the help probe fails after 0.3 s, a delay that
    // lets the other script write its pid. Ending within 15 s shows that the failure stopped the
    // sleeping probe.
    const auto start = std::chrono::steady_clock::now();
    Discovery d(script.agent());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(d.done->borrow());
    EXPECT_TRUE(d.metadata->copy()->launch_options.empty());
    std::ifstream pid_file(script.dir() / "pid");
    pid_t pid = 0;
    pid_file >> pid;
    // A pid still at 0 means the file was never written, and the check below would prove nothing.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing::process_gone(pid));
    const auto warnings =
        logs.starting_with("ACP connected, but optional launch capability discovery failed");
    // The stopped probe adds no warning of its own; only the first failure is reported.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("ACP capability probe failed: no such flag"), std::string::npos)
        << warnings[0];
  }
  {
    CopilotScript script("if [ \"$1\" = help ]; then echo nothing; exit 0; fi");
    Discovery d(script.agent());
    EXPECT_TRUE(d.done->borrow());
    const auto warnings =
        logs.starting_with("ACP connected, but optional launch capability discovery failed");
    // The first of the two is left from the block above. This one comes from a probe that exited
    // with 0 but printed no model list.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[1].find("GitHub Copilot capability discovery returned no models"),
              std::string::npos);
  }
  {
    // No metadata to keep the result in: the signal closes unset.
    CopilotScript script;
    Discovery d(script.agent(), false);
    EXPECT_FALSE(d.done->borrow());
    // `Closed` tells a sender dropped without a value from one that is merely slow, which would
    // run into the 1 s wait instead.
    EXPECT_EQ(d.done->changed(base::sync::Wait::within(1s)).error(), base::sync::WaitEnd::Closed);
  }
}

}  // namespace
}  // namespace tarsk::acp
