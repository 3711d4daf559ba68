/*
 * Exercises the registry through its two faces: adding commands, where the keys and the refusal
 * texts are compared, and `take`, where a hand-built invocation goes in and the answer comes back
 * through a promise. No bridge, loop or dispatcher is involved; an `AppHandle` with only `workers`
 * set is enough for task commands. The answers may come from a worker thread, so the tests wait on
 * a future, with a limit of five seconds, before they look at one.
 */
#include "app/dispatch/plugin_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "platform/worker_pool.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;

// A task command that answers with its own name and its `url` argument, so a test can tell both
// which command ran and what it was given. The name passed in is the one within the plugin, while
// `ctx.command()` gives the full "plugin:…" key at run time.
CommandSpec echo(std::string name) {
  return task_command(std::move(name), [](CommandContext& ctx) -> CommandResult {
    // A missing or mistyped `url` ends the handler here, and the accessor's error becomes the
    // command's answer.
    const std::string url = TRY(ctx.string("url"));
    return Json{{"command", ctx.command()}, {"url", url}};
  });
}

TEST(PluginCommandsTest, RegistersUnderThePluginKeyAndRefusesDuplicatesAndMalformedNames) {
  PluginCommands plugins;
  ASSERT_TRUE(plugins.add("opener", {echo("open_url"), echo("reveal_item_in_dir")}));
  // An empty list is accepted and adds no key, which is why `keys()` below lists the two opener
  // commands only. The name also shows that '-' is allowed.
  ASSERT_TRUE(plugins.add("clipboard-manager", {}));
  EXPECT_EQ(plugins.keys(), (std::vector<std::string>{"plugin:opener|open_url",
                                                      "plugin:opener|reveal_item_in_dir"}));

  // The first row is well formed but taken; the others fail on the name: empty, an upper-case
  // letter, and a '|' inside the command, which would make the key split in more than one way.
  static const struct {
    std::string plugin;
    std::string command;
    std::string error;
  } refused[] = {
      {"opener", "open_url", "plugin command `plugin:opener|open_url` is registered twice"},
      {"opener", "", "plugin command `plugin:opener|` is not a well-formed name"},
      {"Opener", "x", "plugin command `plugin:Opener|x` is not a well-formed name"},
      {"opener", "a|b", "plugin command `plugin:opener|a|b` is not a well-formed name"},
  };
  for (const auto& c : refused) {
    auto added = plugins.add(c.plugin, {echo(c.command)});
    ASSERT_FALSE(added) << c.command;
    EXPECT_EQ(added.error(), c.error);
  }
  // Still the two keys from the start: a refused command leaves nothing behind, and the duplicate
  // did not displace the first `open_url`.
  EXPECT_EQ(plugins.keys().size(), 2u);
}

TEST(PluginCommandsTest, TakesItsOwnCommandsOnlyAndRunsThemOnTheWorkers) {
  PluginCommands plugins;
  ASSERT_TRUE(plugins.add("opener", {echo("open_url")}));
  platform::WorkerPool workers(1);
  AppHandle app;
  app.workers = &workers;

  std::promise<platform::InvokeAnswer> answered;
  platform::Invocation call;
  call.command = "plugin:opener|open_url";
  // A number where the handler wants a string, so the answer proves that the handler ran and that
  // the accessor's error names the full key, not just `open_url`.
  call.payload = R"({"url": 5})";
  // The responder holds `answered` by reference, so the promise has to live until the worker has
  // answered; the wait below sees to that.
  call.responder = std::make_shared<platform::Responder>(
      [&](platform::InvokeAnswer answer) { answered.set_value(std::move(answer)); });
  ASSERT_TRUE(plugins.take(call, app));
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get().body,
            "invalid args `url` for command `plugin:opener|open_url`: invalid type: integer `5`, "
            "expected a string");

  // Bare names are left alone, even `open_url`, which exists within the plugin. These invocations
  // carry no responder, since nothing may answer them when `take` returns false.
  for (const std::string other : {"open_url", "get_settings"}) {
    platform::Invocation passed;
    passed.command = other;
    EXPECT_FALSE(plugins.take(passed, app)) << other;
  }
}

// Every "plugin:" name is answered here: refused by the grants first, then
// by the plugin lookup, then by the command lookup.
TEST(PluginCommandsTest, ChecksTheGrantsBeforeThePluginAndTheCommand) {
  CommandAuthority authority;
  CommandGrant main_grant;
  main_grant.windows = {WindowLabelPattern::compile("conversation-popout:*"),
                        WindowLabelPattern::compile("main")};
  // Granted keys need not exist: `mcp-bridge` is never registered, and `open_path`, `open_uri` and
  // `close` are never added as commands. That lets the cases get past the grants and fail at a
  // chosen later step.
  for (const char* key :
       {"plugin:opener|open_url", "plugin:opener|open_path", "plugin:opener|open_uri",
        "plugin:mcp-bridge|execute_js", "plugin:window|close"}) {
    authority.grants[key].push_back(main_grant);
  }
  PluginCommands plugins;
  ASSERT_TRUE(plugins.add("opener", {echo("open_url")}));
  // Registered without commands, so `plugin:window|close` gets as far as the command lookup
  // instead of ending at "plugin window not found".
  ASSERT_TRUE(plugins.add_plugin("window"));
  plugins.set_authority(&authority);
  platform::WorkerPool workers(1);
  AppHandle app;
  app.workers = &workers;

  // Each row stops at one step. `dump` has neither a grant nor a command, and `execute_js` from
  // `selection-toolbar` has neither a grant nor a plugin; both get the grant's refusal, which
  // shows that it comes first. Refused grants and unknown plugins are of kind Error, unknown
  // commands of kind NotFound. The popout rows pass because `conversation-popout:c1` matches the
  // pattern `conversation-popout:*`.
  const struct {
    std::string command;
    std::string window;
    platform::InvokeAnswer::Kind kind;
    std::string body;
  } cases[] = {
      {"plugin:opener|open_url", "capture-overlay", platform::InvokeAnswer::Kind::Error,
       "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:opener|dump", "main", platform::InvokeAnswer::Kind::Error,
       "Command plugin:opener|dump not allowed by ACL"},
      {"plugin:mcp-bridge|execute_js", "main", platform::InvokeAnswer::Kind::Error,
       "plugin mcp-bridge not found"},
      {"plugin:mcp-bridge|execute_js", "selection-toolbar", platform::InvokeAnswer::Kind::Error,
       "Command plugin:mcp-bridge|execute_js not allowed by ACL"},
      {"plugin:opener|open_path", "conversation-popout:c1", platform::InvokeAnswer::Kind::NotFound,
       "Command open_path not found"},
      {"plugin:window|close", "main", platform::InvokeAnswer::Kind::NotFound,
       "Command close not found"},
      // A slip is offered the plugin's own command, under its full name.
      {"plugin:opener|open_uri", "main", platform::InvokeAnswer::Kind::NotFound,
       "Command open_uri not found; did you mean plugin:opener|open_url?"},
      {"plugin:opener|open_url", "conversation-popout:c1", platform::InvokeAnswer::Kind::Json,
       R"({"command":"plugin:opener|open_url","url":"x"})"},
  };
  for (const auto& c : cases) {
    std::promise<platform::InvokeAnswer> answered;
    platform::Invocation call;
    call.command = c.command;
    call.window_label = c.window;
    call.payload = R"({"url": "x"})";
    call.responder = std::make_shared<platform::Responder>(
        [&](platform::InvokeAnswer answer) { answered.set_value(std::move(answer)); });
    // True for refusals as well: a "plugin:" name counts as taken whatever its answer is.
    ASSERT_TRUE(plugins.take(call, app)) << c.command;
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << c.command;
    auto got = answer.get();
    EXPECT_EQ(got.kind, c.kind) << c.command << " from " << c.window;
    EXPECT_EQ(got.body, c.body) << c.command << " from " << c.window;
  }
}

}  // namespace
}  // namespace tarsk::app
