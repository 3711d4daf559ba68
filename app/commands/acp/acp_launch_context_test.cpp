/*
 * Checks how a configured agent is chosen and given its arguments and environment for launch, and
 * how a prompt's text and attachments become ACP content blocks. Most launch cases fill an
 * AcpLaunchContext in memory through `context_of`; the lock fixture instead loads one from an
 * agents.toml under a temporary HOME and probes the shared agents file lock from another thread.
 * The content cases take an attachment through `attachment_file_uri` to a PromptResource, then
 * through `prompt_content_blocks` to JSON. Error texts are mostly compared whole, so a change of
 * wording breaks these tests.
 */
#include "app/commands/acp/acp_launch_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "acp-client/schema/content_block.hpp"
#include "app/commands/acp/acp_prompt_content.hpp"
#include "app/testing/command_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ScopedEnv;
using testing::write_file;

// The single `--acp` argument lets the argument tests see on which side of the agent's own
// arguments the launch options are put.
acp::ConfiguredAgent agent(std::string id, bool enabled = true, std::string source = "custom") {
  acp::ConfiguredAgent out;
  out.id = std::move(id);
  out.name = "Agent";
  out.enabled = enabled;
  out.source = std::move(source);
  out.command = "agent-program";
  out.args = {"--acp"};
  return out;
}

AcpLaunchContext context_of(std::vector<acp::ConfiguredAgent> agents) {
  AcpLaunchContext context;
  context.agents_file.agents = std::move(agents);
  return context;
}

TEST(AcpLaunchContext, ModelThenEffortTrimmedAndBlankValuesIgnored) {
  struct Case {
    std::optional<std::string> model, effort;
    std::vector<std::string> args;
  };
  // Options go ahead of the configured arguments, model before effort. An absent, empty or
  // all-blank value adds neither the flag nor a value, so `--acp` stays alone. Only outer white
  // space is forgiven: `bad model`, with a space inside, is an error further down.
  const std::vector<Case> cases = {
      {" gpt-5 ", std::nullopt, {"--model", "gpt-5", "--acp"}},
      {"   ", std::nullopt, {"--acp"}},
      {std::nullopt, std::nullopt, {"--acp"}},
      {"gpt-5", "\thigh ", {"--model", "gpt-5", "--reasoning-effort", "high", "--acp"}},
      {std::nullopt, "", {"--acp"}},
  };
  for (const auto& c : cases) {
    auto adjusted = launch_args_with_reasoning(agent("a"), c.model, c.effort);
    ASSERT_TRUE(adjusted) << adjusted.error();
    EXPECT_EQ(adjusted->args, c.args) << c.model.value_or("-") << "/" << c.effort.value_or("-");
  }
  // The model's failure comes first; the effort is not looked at.
  EXPECT_EQ(launch_args_with_reasoning(agent("a"), "bad model", "bad effort").error(),
            "invalid ACP launch option value `bad model`");
  EXPECT_EQ(launch_args_with_reasoning(agent("a"), std::nullopt, "bad effort").error(),
            "invalid ACP launch option value `bad effort`");
}

TEST(AcpLaunchContext, MissingDisabledAndQuarantinedAgentsAreNotEnabled) {
  // Order matters here: index 1 is the registry `qoder` and index 2 the custom one, which the
  // erase below relies on.
  auto context = context_of({agent("off", false), agent("qoder", true, "registry"),
                             agent("qoder", true), agent("on"), agent("on", true)});
  EXPECT_EQ(select_launch_agent(context, "none").error(), "agent `none` not enabled");
  EXPECT_EQ(select_launch_agent(context, "off").error(), "agent `off` not enabled");
  // The quarantined registry entry is skipped; a custom entry of that id may run.
  ASSERT_TRUE(select_launch_agent(context, "qoder"));
  EXPECT_EQ(select_launch_agent(context, "qoder")->source, "custom");
  // With the custom entry gone only the registry `qoder` is left. Although it is enabled, it gets
  // the same refusal as an unknown or disabled id.
  context.agents_file.agents.erase(context.agents_file.agents.begin() + 2);
  EXPECT_EQ(select_launch_agent(context, "qoder").error(), "agent `qoder` not enabled");
  // Ids are matched by exact case: `on` is enabled, `ON` is not found.
  EXPECT_EQ(select_launch_agent(context, "ON").error(), "agent `ON` not enabled");
}

TEST(AcpLaunchContext, LimitsAutoApproveAndTheLaunchedAgent) {
  auto context = context_of({agent("a")});
  context.agents_file.general.max_concurrent_processes = 0;
  context.agents_file.general.idle_timeout_secs = 1800;
  // Just two of these values turn automatic approval on, and the match is case-sensitive, so
  // `Full_Access` leaves it off.
  for (const auto& [value, flag] :
       std::vector<std::pair<std::string, bool>>{{"auto_approve", true},
                                                 {"full_access", true},
                                                 {"prompt", false},
                                                 {"default", false},
                                                 {"accept_edits", false},
                                                 {"Full_Access", false}}) {
    context.agents_file.general.permission_default = value;
    EXPECT_EQ(context.auto_approve(), flag) << value;
  }
  const acp::AcpRuntimeLimits limits = context.limits();
  // A configured 0 is passed on as it is, not replaced by a default.
  EXPECT_EQ(limits.max_processes, 0U);
  EXPECT_EQ(limits.idle_timeout, std::chrono::seconds(1800));
  // Nothing above sets this one; 30 seconds holds whatever the idle timeout is.
  EXPECT_EQ(limits.control_request_timeout, std::chrono::seconds(30));

  // Selection, launch options and proxy variables are combined in this one call. Without an effort
  // only the model pair is added.
  auto launched = launch_agent_for(context, "a", "gpt-5", std::nullopt);
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_THAT(launched->args, ElementsAre("--model", "gpt-5", "--acp"));
  // No proxy configured: the proxy variables are emptied, NO_PROXY "*".
  EXPECT_EQ(launched->env.at("HTTP_PROXY"), "");
  // The lower-case spelling is set as well. `at` throws on a missing key, so both checks require
  // the variable to be present; an HTTP_PROXY that was merely left out would not pass.
  EXPECT_EQ(launched->env.at("no_proxy"), "*");

  // Environment entries reach a process as NAME=value strings, so a name that itself holds `=`
  // could not be told from its value.
  context.agents_file.agents[0].env["A=B"] = "x";
  EXPECT_EQ(launch_agent_for(context, "a", std::nullopt, std::nullopt).error(),
            "failed to configure proxy for ACP agent `a`: ACP agent `a` has an invalid environment "
            "entry");
  // Validation alone gives the bare text; the launch path above puts its proxy prefix in front of
  // the same message.
  EXPECT_EQ(acp::validate_configured_agent(context.agents_file.agents[0]).error(),
            "ACP agent `a` has an invalid environment entry");
}

class AcpLaunchContextLockTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // Leaves SetUp at once if the base set-up failed, before `db_` is used.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    home_.emplace("HOME", (db_.dir().path() / "home").string());
    fs::create_directories(db_.dir().path() / "home/.tarsk/acp");
  }
  fs::path agents_toml() const { return db_.dir().path() / "home/.tarsk/acp/agents.toml"; }
  // Probes from a second thread, because try_lock on a non-recursive mutex the caller already owns
  // is undefined. The explicit async policy matters: a deferred task would run inside `get()` on
  // the calling thread. A lock won by the probe is given back when the lambda returns.
  static bool lock_is_free() {
    return std::async(std::launch::async,
                      [] {
                        std::unique_lock lock(acp::agents_file_lock(), std::try_to_lock);
                        return lock.owns_lock();
                      })
        .get();
  }
  std::optional<ScopedEnv> home_;
};

TEST_F(AcpLaunchContextLockTest, TheLockIsHeldWhileTheContextLivesAndReleasedOnFailure) {
  write_file(agents_toml(),
             "[general]\nidleTimeoutSecs = 60\n[[agents]]\nid = \"a\"\nname = \"A\"\n"
             "enabled = true\ncommand = \"x\"\n");
  const Json args = Json::object();
  CommandContext ctx("acp_prepare_session", &args, nullptr, app_);
  {
    // Moves the counter first, so the equality below shows that the context carries the value
    // current when it was loaded, not an earlier one.
    acp::agent_config_generation().fetch_add(1);
    auto context = launch_context_for_agent(ctx);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->generation, acp::agent_config_generation().load());
    EXPECT_EQ(context->agents_file.general.idle_timeout_secs, 60U);
    EXPECT_EQ(context->agents_file.agents.size(), 1U);
    EXPECT_EQ(context->proxy.proxy_type, "system");  // the settings' default
    EXPECT_FALSE(lock_is_free());
  }
  // The end of the block destroyed the context, and its hold on the lock went with it.
  EXPECT_TRUE(lock_is_free());

  // The table header is never closed: `[` is column 1 and `general` fills columns 2 to 8, so the
  // parser stops at column 9, where `]` should be.
  write_file(agents_toml(), "[general\n");
  auto failed = launch_context_for_agent(ctx);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::HasSubstr("at line 1, column 9"));
  // `failed` is still in scope, so the lock was let go by the failure itself and not by a
  // destructor at the end of a block.
  EXPECT_TRUE(lock_is_free());
}

// ------------------------------------------------------------ prompt content

PromptResource resource(std::string name, std::string mime,
                        std::optional<std::string> data = std::nullopt, std::uint64_t size = 3) {
  // The fixed URI is not blank, so cases built with this helper get past the URI check; the
  // blank-URI case spells out its resource instead.
  return {std::move(name), std::move(mime), "file:///docs/files/x", std::move(data), size};
}

TEST(AcpPromptContent, ImagesByDeclaredTypeElseByExtension) {
  EXPECT_TRUE(is_image_attachment("a.bin", " IMAGE/png"));
  EXPECT_TRUE(is_image_attachment("photo.JPG", ""));
  // Either sign is enough: an image extension counts even against a declared type that is not an
  // image.
  EXPECT_TRUE(is_image_attachment("photo.jpg", "application/pdf"));
  EXPECT_FALSE(is_image_attachment("report.pdf", "application/pdf"));
  EXPECT_FALSE(is_image_attachment("image", "imag"));
  std::vector<core::AttachmentInput> inputs(3);
  inputs[0].file_name = "a.txt";
  inputs[1].file_name = "b.png";
  inputs[2].file_name = "c.gif";
  EXPECT_EQ(first_image_attachment(inputs), 1U);
  // Leaves only a.txt, so no index can be returned.
  inputs.erase(inputs.begin() + 1, inputs.end());
  EXPECT_EQ(first_image_attachment(inputs), std::nullopt);
}

TEST(AcpPromptContent, StoredAttachmentsBecomeFileUriResources) {
  // The process id keeps test processes running at the same time out of each other's folders.
  const fs::path root =
      fs::temp_directory_path() / ("tarsk-prompt-content-" + std::to_string(::getpid()));
  fs::create_directories(root / "files");
  fs::create_directories(root / "images");
  write_file(root / "files/abc.pdf", "pdf");
  write_file(root / "images/def.jpg", "jpg");

  core::AttachmentInput pdf_in{"report.pdf", "application/pdf", 3, "cGRm"};
  core::Attachment pdf{"1", "application/pdf", "report.pdf", "files/abc.pdf", 3, std::nullopt};
  auto link = attachment_file_uri(pdf_in, pdf, root);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->mime_type, "application/pdf");
  // A file that is not an image travels as a link only, so its payload is dropped; the image below
  // keeps its Base64 data, which is sent inline.
  EXPECT_EQ(link->data, std::nullopt);
  EXPECT_EQ(link->uri, "file://" + (root / "files/abc.pdf").string());
  EXPECT_EQ(link->size, 3U);

  core::AttachmentInput photo_in{"photo.JPG", "", 3, "anBn"};
  core::Attachment photo{"2", "", "photo.JPG", "images/def.jpg", 3, std::nullopt};
  auto image = attachment_file_uri(photo_in, photo, root);
  ASSERT_TRUE(image) << image.error();
  // Neither the input nor the stored record declares a type, so this one comes from the file name.
  EXPECT_EQ(image->mime_type, "image/jpeg");
  EXPECT_EQ(image->data, "anBn");

  // The stored path climbs out of the root and is refused. The message names the stored
  // attachment, x.txt, not the input's report.pdf.
  core::Attachment escaping{"3", "text/plain", "x.txt", "../x.txt", 1, std::nullopt};
  EXPECT_THAT(
      attachment_file_uri(pdf_in, escaping, root).error(),
      ::testing::StartsWith("Invalid persisted attachment path for x.txt: Validation error: "));

  auto blocks = prompt_content_blocks("hi", {*link, *image}, true);
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 3U);
  // Comparing the whole dump also pins the key order and shows that no further keys are written.
  EXPECT_EQ(acp::schema::content_block_json((*blocks)[0]).dump(), R"({"type":"text","text":"hi"})");
  EXPECT_EQ(
      acp::schema::content_block_json((*blocks)[1]).dump(),
      R"({"type":"resource_link","mimeType":"application/pdf","name":"report.pdf","size":3,"uri":")" +
          link->uri + "\"}");
  EXPECT_EQ(
      acp::schema::content_block_json((*blocks)[2]).dump(),
      R"({"type":"image","data":"anBn","mimeType":"image/jpeg","uri":")" + image->uri + "\"}");
  fs::remove_all(root);
}

TEST(AcpPromptContent, FileUrisAreAbsoluteAndPercentEncoded) {
  // Encoding works on UTF-8 bytes, so `é` becomes the two escapes %C3%A9. Slashes stay, while `#`
  // and `?` must be escaped or they would start a fragment or a query.
  EXPECT_EQ(file_uri_of_path("/tmp/a b/100%/é#?.txt"), "file:///tmp/a%20b/100%25/%C3%A9%23%3F.txt");
  EXPECT_EQ(file_uri_of_path("/x/a-b_c.~d"), "file:///x/a-b_c.~d");
  // A relative path has no file URI; it is not resolved against the working directory.
  EXPECT_EQ(file_uri_of_path("relative/x"), std::nullopt);
}

TEST(AcpPromptContent, BlockRefusalsInTheirOrder) {
  struct Case {
    std::string text;
    std::vector<PromptResource> resources;
    bool image_capable;
    std::string error;
  };
  // Each case fails at one check after passing those before it. The last size, 1 << 63, is one
  // more than the largest signed 64-bit integer.
  const std::vector<Case> cases = {
      {"", {}, true, "ACP prompt must contain text or an attachment"},
      {"x", {resource(" ", "text/plain")}, true, "ACP attachment file name must not be empty"},
      {"x", {resource("a.txt", " ")}, true, "ACP attachment MIME type must not be empty"},
      {"x",
       {{"a.txt", "text/plain", " ", std::nullopt, 1}},
       true,
       "ACP attachment `a.txt` file URI must not be empty"},
      // The capability before the payload.
      {"x",
       {resource("a.png", "image/png", "")},
       false,
       "ACP agent does not advertise image prompt capability"},
      {"x",
       {resource("a.png", "image/png", "")},
       true,
       "image attachment `a.png` has no Base64 payload"},
      {"x",
       {resource("a.bin", "Image/PNG")},
       true,
       "image attachment `a.bin` has no Base64 payload"},
      {"x",
       {resource("a.txt", "text/plain", std::nullopt, 1ULL << 63)},
       true,
       "attachment `a.txt` size exceeds the ACP ResourceLink limit"},
  };
  for (const auto& c : cases) {
    auto blocks = prompt_content_blocks(c.text, c.resources, c.image_capable);
    ASSERT_FALSE(blocks) << c.error;
    EXPECT_EQ(blocks.error(), c.error);
  }
  // A declared image type is lower-cased; text is sent as it is (no trimming).
  auto blocks = prompt_content_blocks(" ", {resource("a.bin", " Image/PNG ", "AA==")}, true);
  ASSERT_TRUE(blocks) << blocks.error();
  EXPECT_EQ(acp::schema::content_block_json((*blocks)[0]).dump(), R"({"type":"text","text":" "})");
  // `std::get` throws for another alternative, so this also proves the block is an image despite
  // its `.bin` name.
  EXPECT_EQ(std::get<acp::schema::ImageContent>((*blocks)[1]).mime_type, "image/png");
  // Only attachments, no text block.
  blocks = prompt_content_blocks("", {resource("notes.md", "text/markdown ")}, false);
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 1U);
  // Unlike an image's type, a link's type is passed on untouched, trailing space included. The
  // link is accepted although the image capability is false.
  EXPECT_EQ(std::get<acp::schema::ResourceLink>((*blocks)[0]).mime_type, "text/markdown ");
}

}  // namespace
}  // namespace tarsk::app
