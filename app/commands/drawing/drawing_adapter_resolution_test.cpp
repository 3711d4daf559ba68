// Drawing jobs' providers, keys, adapters and snapshots, and the list of
// drawing targets, on a migrated database with encrypted keys.

#include "app/commands/drawing/drawing_adapter_resolution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/commands/drawing/drawing_commands.hpp"
#include "app/commands/drawing/drawing_targets.hpp"
#include "app/testing/command_fixture.hpp"
#include "core/crypto.hpp"
#include "core/repo/provider/builtin_templates.hpp"
#include "core/repo/provider/provider_inputs.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "providers/image_adapters/profiles.hpp"
#include "providers/request_context.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::app {
namespace {

using core::ProviderType;
using providers::ImageOperation;

// Encrypted with the fixture's master key when a provider is added, and expected back in plain
// text in the resolved context.
constexpr std::string_view kSecret = "sk-draw-123";

// `image_config` is JSON text, stored as a parsed value. It has to be valid JSON but need not be a
// valid adapter configuration, which lets tests store one that only the resolver refuses.
core::Model image_model(const std::string& id, const std::string& name = "",
                        std::optional<std::string> image_config = std::nullopt,
                        bool enabled = true) {
  core::Model model;
  model.model_id = id;
  model.name = name.empty() ? id : name;
  model.model_type = core::ModelType::Image;
  model.enabled = enabled;
  if (image_config) model.image_config = base::json::JsonBox(testing::parsed(*image_config));
  return model;
}

core::Model chat_model(const std::string& id) {
  core::Model model = image_model(id);
  model.model_type = core::ModelType::Chat;
  return model;
}

// Fixture that stores providers, keys and models through the repository functions, so ids are
// generated and keys are really encrypted. Tests then change single columns by SQL to reach the
// states they are about.
class DrawingResolutionTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only leaves that function. This check ends the set-up
    // here, before commands are added to a fixture that is not ready.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(drawing_commands());
  }

  // The defaults describe an enabled OpenAI provider with one working key, so a test names only
  // what it changes. The models start empty and have to be given before anything can resolve.
  struct ProviderSpec {
    std::string name = "Studio";
    ProviderType type = ProviderType::openai;
    std::string api_host = "https://img.example";
    std::optional<std::string> api_path;
    bool enabled = true;
    std::vector<core::Model> models;
    // Keys in rotation order: (secret, enabled).
    std::vector<std::pair<std::string, bool>> keys = {{std::string(kSecret), true}};
  };

  // Returns the new provider's id, or an empty string if it could not be created. EXPECT is used
  // throughout because the ASSERT macros return without a value and so cannot stand in a function
  // that returns a string.
  std::string add_provider(const ProviderSpec& spec) {
    core::CreateProviderInput input;
    input.name = spec.name;
    input.provider_type = spec.type;
    input.api_host = spec.api_host;
    input.api_path = spec.api_path;
    input.enabled = spec.enabled;
    if (spec.type == ProviderType::bedrock) input.aws_region = "us-east-1";
    auto provider = core::create_provider_record(db_.pool(), input);
    EXPECT_TRUE(provider) << provider.error().display();
    if (!provider) return "";
    for (const auto& [secret, enabled] : spec.keys) {
      // Must be the same master key that load_drawing_provider_key decrypts with, or every
      // resolution would end in a crypto error.
      auto sealed = core::encrypt_secret(secret, state_->master_key);
      EXPECT_TRUE(sealed);
      auto key = core::add_provider_key_record(db_.pool(), provider->id, *sealed, "sk-...");
      EXPECT_TRUE(key);
      // The call that adds a key takes no enabled flag, so a key meant to be off is added first
      // and switched off afterwards.
      if (!enabled) {
        EXPECT_TRUE(core::set_provider_key_enabled(db_.pool(), key->id, false));
      }
    }
    // image_model leaves the model's provider_id unset. The resolver compares that field with the
    // provider's id, so the link has to come from the id passed here.
    auto saved = core::save_provider_models(db_.pool(), provider->id, spec.models);
    EXPECT_TRUE(saved) << saved.error().display();
    return provider->id;
  }

  // A success comes back as the word "resolved", so a case that should have failed shows up as a
  // plain text mismatch.
  std::string resolve_error(const std::string& provider_id, const std::string& model_id,
                            ImageOperation operation = ImageOperation::Generate) {
    auto target = resolve_new_drawing_adapter(*state_, provider_id, model_id, operation);
    return target ? "resolved" : target.error();
  }
};

TEST_F(DrawingResolutionTest, LoadsTheProviderModelAndActiveKey) {
  ProviderSpec spec;
  spec.api_path = "/v1/chat";
  spec.models = {image_model("gpt-image-2")};
  // The first enabled key in rotation order is the active one: "sk-off" is passed over, kSecret is
  // taken and "sk-later" is not reached. That is why the key id is expected to be that of
  // keys.at(1).
  spec.keys = {{"sk-off", false}, {std::string(kSecret), true}, {"sk-later", true}};
  const std::string id = add_provider(spec);
  // Needs no WHERE clause, since this test adds the only provider in the table.
  db_.exec("UPDATE providers SET custom_headers = '{\"X-Team\":\"art\"}'");

  auto found = load_drawing_provider_key(*state_, id, "gpt-image-2");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->provider.id, id);
  EXPECT_EQ(found->model.model_id, "gpt-image-2");
  EXPECT_EQ(found->context.api_key, kSecret);
  EXPECT_EQ(found->context.key_id, found->key_id);
  EXPECT_EQ(found->key_id, found->provider.keys.at(1).id);
  EXPECT_EQ(found->context.provider_id, id);
  // The host was given without a version, and for the OpenAI type "/v1" is added to it. The
  // api_path is carried beside it unchanged; it is not joined to the base URL.
  EXPECT_EQ(found->context.base_url, "https://img.example/v1");
  EXPECT_EQ(found->context.api_path, "/v1/chat");
  EXPECT_EQ(found->context.custom_headers, (providers::CustomHeaders{{"X-Team", "art"}}));

  // The settings' proxy reaches the context; unreadable settings and
  // headers that are not an object of texts stop nothing.
  core::AppSettings settings = core::AppSettings::defaults();
  settings.proxy_type = "http";
  settings.proxy_address = "127.0.0.1";
  settings.proxy_port = 3128;
  ASSERT_TRUE(core::store_settings(db_.pool(), settings));
  auto proxied = load_drawing_provider_key(*state_, id, "gpt-image-2");
  ASSERT_TRUE(proxied);
  ASSERT_TRUE(proxied->context.proxy_config);
  EXPECT_EQ(proxied->context.proxy_config->proxy_port, 3128);

  // A text where a number belongs makes the settings unreadable. One bad value drops the whole set
  // to the defaults, so the proxy stored above is no longer expected either.
  db_.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('font_size', '\"big\"')");
  db_.exec("UPDATE providers SET custom_headers = '[\"X-Team\"]'");
  auto fallback = load_drawing_provider_key(*state_, id, "gpt-image-2");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->context.custom_headers, std::nullopt);
  // The expected proxy comes from the same builder fed with default settings. Only proxy_config is
  // compared, so the secret and key id passed to it do not matter.
  EXPECT_EQ(fallback->context.proxy_config,
            providers::build_provider_request_context(fallback->provider, "", "",
                                                      core::AppSettings::defaults())
                .proxy_config);
}

// Several cases carry two faults at once, and the text that wins shows which check comes first. An
// unknown model at a disabled Bedrock provider answers "Provider is disabled", at an enabled one
// the Bedrock text, and at a provider without keys the model's error rather than the key's.
TEST_F(DrawingResolutionTest, RefusalsInTheirOrder) {
  ProviderSpec studio;
  // One usable model and two that are refused with the same text, one for its type and one for
  // being disabled.
  studio.models = {image_model("gpt-image-2"), chat_model("gpt-5"),
                   image_model("dall-e-2", "", std::nullopt, false)};
  const std::string enabled = add_provider(studio);

  // Copied from the spec above, so it differs only in the flag under test. add_provider stores a
  // separate row for each call.
  ProviderSpec off = studio;
  off.enabled = false;
  const std::string disabled = add_provider(off);

  ProviderSpec rock;
  rock.type = ProviderType::bedrock;
  rock.models = {image_model("amazon.nova-canvas-v1:0")};
  const std::string bedrock = add_provider(rock);
  rock.enabled = false;
  const std::string disabled_bedrock = add_provider(rock);

  ProviderSpec keyless = studio;
  // Keys that are all switched off and no keys at all are different rows in the database but must
  // give the same answer.
  keyless.keys = {{"sk-a", false}, {"sk-b", false}};
  const std::string all_keys_off = add_provider(keyless);
  keyless.keys = {};
  const std::string no_keys = add_provider(keyless);

  const std::string garbled = add_provider(studio);
  // Replaces the stored key by a text that does not decrypt. The key still counts as active, so
  // the failure comes from the decryption, the last step that can refuse.
  db_.exec("UPDATE provider_keys SET key_encrypted = 'AAAA' WHERE provider_id = '" + garbled + "'");

  const struct {
    std::string provider;
    std::string model;
    std::string error;
  } cases[] = {
      {"missing", "gpt-image-2", "Not found: Provider missing"},
      {"builtin_nothing", "gpt-image-2", "Not found: Built-in provider nothing"},
      {disabled, "gpt-image-2", "Provider is disabled"},
      {disabled_bedrock, "no-such-model", "Provider is disabled"},
      {bedrock, "no-such-model", "AWS Bedrock image generation is not supported"},
      {bedrock, "amazon.nova-canvas-v1:0", "AWS Bedrock image generation is not supported"},
      {enabled, "no-such-model", "The selected image model does not belong to this provider"},
      {enabled, "gpt-5", "The selected model is disabled or is not an Image model"},
      {enabled, "dall-e-2", "The selected model is disabled or is not an Image model"},
      {all_keys_off, "gpt-image-2", "Please configure an active API key first"},
      {no_keys, "gpt-image-2", "Please configure an active API key first"},
      {no_keys, "no-such-model", "The selected image model does not belong to this provider"},
      {garbled, "gpt-image-2", "Crypto error: Invalid encrypted data"},
  };
  for (const auto& c : cases) {
    auto found = load_drawing_provider_key(*state_, c.provider, c.model);
    ASSERT_FALSE(found) << c.provider << " " << c.model;
    EXPECT_EQ(found.error(), c.error) << c.provider << " " << c.model;
    // Also goes through the full resolver, which has to pass the loader's error on word for word.
    EXPECT_EQ(resolve_error(c.provider, c.model), c.error);
  }
}

TEST_F(DrawingResolutionTest, ABuiltInTemplateIsStoredOnFirstUse) {
  const auto templates = core::builtin_provider_templates();
  ASSERT_FALSE(templates.empty());
  // The "builtin_" prefix marks an id as a template's. In the refusal cases above,
  // "builtin_nothing" is reported as the built-in provider "nothing", that is, without the prefix.
  const std::string requested = "builtin_" + templates.front().id;
  ASSERT_EQ(db_.value("SELECT count(*) FROM providers"), "0");
  // The template is stored as a disabled provider, so its first use is refused. The row stays all
  // the same, which the query below confirms.
  EXPECT_EQ(resolve_error(requested, "gpt-image-2"), "Provider is disabled");
  EXPECT_EQ(db_.value("SELECT builtin_id FROM providers"), templates.front().id);
}

// Follows the resolver's own steps: a configuration that cannot be parsed, an adapter id that is
// not in the registry, an operation the adapter does not offer, and then two jobs that succeed.
TEST_F(DrawingResolutionTest, NewJobsChooseTheAdapterAndCheckTheOperation) {
  ProviderSpec spec;
  spec.models = {
      image_model("gpt-image-2"),
      image_model("dall-e-3"),
      image_model("broken", "", R"({"timeout_secs":1.5})"),
      image_model("renamed", "", R"({"adapter_id":"OpenAI_Images"})"),
      image_model("mapped", "", R"({"mapping":{"pending_statuses":["queued"]},"endpoint":"/x"})"),
  };
  const std::string id = add_provider(spec);

  EXPECT_EQ(
      resolve_error(id, "broken"),
      "Invalid image adapter configuration: invalid type: floating point `1.5`, expected u64");
  // The configured id differs from "openai_images" only in its capitals. It is not matched
  // loosely, nor replaced by the adapter that would otherwise be inferred.
  EXPECT_EQ(resolve_error(id, "renamed"), "The selected image adapter is unavailable");
  // An adapter was found here, and its descriptor for dall-e-3 has no editing. The error therefore
  // names the adapter, unlike the one above.
  EXPECT_EQ(resolve_error(id, "dall-e-3", ImageOperation::Edit),
            "openai_images does not support the requested image operation");

  auto target = resolve_new_drawing_adapter(*state_, id, "gpt-image-2", ImageOperation::MaskEdit);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->adapter->adapter_id(), "openai_images");
  EXPECT_EQ(target->model_id, "gpt-image-2");
  EXPECT_EQ(target->context.api_key, kSecret);
  EXPECT_EQ(target->key_id, target->context.key_id);
  EXPECT_EQ(target->provider.id, id);
  EXPECT_EQ(target->descriptor, target->adapter->descriptor("gpt-image-2", target->config));
  // For an OpenAI provider without an images api_path, an unconfigured model keeps the default
  // configuration: neither the normalising nor the endpoint rule changes it.
  EXPECT_EQ(target->config, providers::ImageAdapterConfig());

  auto mapped = resolve_new_drawing_adapter(*state_, id, "mapped", ImageOperation::Generate);
  ASSERT_TRUE(mapped) << mapped.error();
  // The provider is of the OpenAI type, yet a configuration with a mapping leads to the generic
  // adapter.
  EXPECT_EQ(mapped->adapter->adapter_id(), "generic_json");
  EXPECT_EQ(mapped->config.endpoint, "/x");
}

// The rule is a plain substring search: "/custom/images!" matches although "images!" is no exact
// path segment, and "/v1/Images/generations" does not because of its capital. The last case has
// both values, and the configured endpoint wins.
TEST_F(DrawingResolutionTest, AnImagesApiPathBecomesTheEndpoint) {
  const struct {
    const char* api_path;  // nullptr: none
    const char* configured_endpoint;
    std::optional<std::string> endpoint;
  } cases[] = {
      {"/v1/images/generations", nullptr, "/v1/images/generations"},
      {"/custom/images!", nullptr, "/custom/images!"},
      {"/v1/Images/generations", nullptr, std::nullopt},
      {"/v1/chat/completions", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"/v1/images/generations", "/mine", "/mine"},
  };
  for (const auto& c : cases) {
    ProviderSpec spec;
    if (c.api_path) spec.api_path = c.api_path;
    // The endpoint is pasted into the JSON text without escaping, so the values in the table must
    // not contain quotes or backslashes.
    spec.models = {image_model(
        "gpt-image-2", "",
        c.configured_endpoint
            ? std::optional(std::string(R"({"endpoint":")") + c.configured_endpoint + "\"}")
            : std::nullopt)};
    const std::string id = add_provider(spec);
    // An edit is requested although the path ends in "generations": the rule does not look at the
    // operation.
    auto target = resolve_new_drawing_adapter(*state_, id, "gpt-image-2", ImageOperation::Edit);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->config.endpoint, c.endpoint) << (c.api_path ? c.api_path : "-");
  }
}

// The same model is resolved at two hosts. Away from Google's own host the Gemini mode Auto is
// settled as GenerateContent, while at Google's host it stays Auto.
TEST_F(DrawingResolutionTest, GeminiOffGooglesHostIsNormalisedBeforeUse) {
  ProviderSpec spec;
  spec.type = ProviderType::gemini;
  spec.api_host = "https://gemini-proxy.example";
  spec.models = {image_model("gemini-3-pro-image"), image_model("imagen-4.0-generate-001")};
  const std::string proxy = add_provider(spec);
  // Changing the spec now does not affect the first provider, which is already stored.
  spec.api_host = "https://generativelanguage.googleapis.com";
  const std::string google = add_provider(spec);

  auto proxied =
      resolve_new_drawing_adapter(*state_, proxy, "gemini-3-pro-image", ImageOperation::Edit);
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_EQ(proxied->adapter->adapter_id(), "gemini_images");
  EXPECT_EQ(proxied->config.gemini_api_mode, providers::GeminiApiMode::GenerateContent);
  EXPECT_EQ(proxied->context.base_url, "https://gemini-proxy.example/v1beta");

  auto direct =
      resolve_new_drawing_adapter(*state_, google, "gemini-3-pro-image", ImageOperation::Generate);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->config.gemini_api_mode, providers::GeminiApiMode::Auto);
  // The adapter is the same for both models, but the descriptor depends on the model:
  // gemini-3-pro-image was accepted for an edit above, and this Imagen model is not.
  EXPECT_EQ(resolve_error(google, "imagen-4.0-generate-001", ImageOperation::Edit),
            "gemini_images does not support the requested image operation");
}

TEST_F(DrawingResolutionTest, StoredJobsKeepTheirSnapshotAndAdapter) {
  ProviderSpec spec;
  spec.type = ProviderType::openai;
  spec.api_path = "/v1/images/generations";
  // A Gemini model name at an OpenAI provider is inferred as "openai_images". Asking for
  // "gemini_images" further down therefore gives a result that inference would not.
  spec.models = {image_model("gemini-3-pro-image")};
  const std::string id = add_provider(spec);

  // The snapshot written at the start reads back as the same configuration.
  auto started =
      resolve_new_drawing_adapter(*state_, id, "gemini-3-pro-image", ImageOperation::Generate);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->adapter->adapter_id(), "openai_images");
  const std::string snapshot = serialize_adapter_config_snapshot(started->config);
  // The snapshot's adapter_id is null because the model configures none, even though an adapter
  // was chosen. The chosen id has to be stored beside the snapshot, or the job could not be
  // resolved again.
  EXPECT_THAT(snapshot,
              ::testing::StartsWith(R"({"adapter_id":null,"endpoint":"/v1/images/generations",)"));
  auto config = parse_adapter_config_snapshot(snapshot);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, started->config);

  // The stored adapter id is looked up, never inferred again, and the
  // snapshot is normalised with the provider as it is now.
  providers::ImageAdapterConfig saved = *config;
  // The provider's api_path still contains "images". Since the endpoint stays empty after
  // resuming, the api_path rule is seen to apply to new jobs only.
  saved.endpoint.reset();
  auto resumed = resolve_drawing_adapter(*state_, saved, "gemini_images", id, "gemini-3-pro-image",
                                         ImageOperation::Edit);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->adapter->adapter_id(), "gemini_images");
  EXPECT_EQ(resumed->config.endpoint, std::nullopt);
  EXPECT_EQ(resumed->config.gemini_api_mode, providers::GeminiApiMode::Auto);
  // The type changes under the stored job. Its saved mode is Auto, and with a Gemini provider at a
  // host that is not Google's the next resolution turns it into GenerateContent.
  db_.exec("UPDATE providers SET provider_type = 'gemini'");
  auto retyped = resolve_drawing_adapter(*state_, saved, "gemini_images", id, "gemini-3-pro-image",
                                         ImageOperation::Edit);
  ASSERT_TRUE(retyped) << retyped.error();
  EXPECT_EQ(retyped->config.gemini_api_mode, providers::GeminiApiMode::GenerateContent);

  // The model could still be given an adapter by inference, but an unknown saved id has to end in
  // an error instead.
  EXPECT_EQ(resolve_drawing_adapter(*state_, saved, "dalle_images", id, "gemini-3-pro-image",
                                    ImageOperation::Generate)
                .error(),
            "The saved image adapter is no longer available");
  EXPECT_EQ(resolve_drawing_adapter(*state_, saved, "", id, "gemini-3-pro-image",
                                    ImageOperation::Generate)
                .error(),
            "The saved image adapter is no longer available");
  EXPECT_EQ(resolve_drawing_adapter(*state_, saved, "gemini_images", "missing",
                                    "gemini-3-pro-image", ImageOperation::Generate)
                .error(),
            "Not found: Provider missing");

  // Unreadable snapshots.
  for (const char* text : {R"({"adapter_id":"a","adapter_id":"b"})", R"({"auth_mode":"Query"})",
                           R"({"extra_body":null})", R"({} trailing)", "not json"}) {
    // Many JSON parsers accept a repeated key and keep one of its values; here that has to fail
    // like the other malformed texts.
    EXPECT_FALSE(parse_adapter_config_snapshot(text)) << text;
  }
}

// Covers the listing, which looks at all providers at once and, unlike a resolution, puts what it
// cannot use into a list of reasons instead of stopping at the first failure.
TEST_F(DrawingResolutionTest, ListsUsableImageModelsAndSaysWhyOthersAreNot) {
  ProviderSpec studio;
  studio.name = "Studio";
  // Only gpt-image-2 becomes a target. The chat model is left out of both lists, and the other
  // four fail in different ways: disabled, an unknown auth_mode name, no operations left, and an
  // unknown adapter id. All four get the same reason text.
  studio.models = {
      chat_model("gpt-5"),
      image_model("gpt-image-2", "GPT Image 2"),
      image_model("dall-e-3", "DALL-E 3", std::nullopt, false),
      image_model("broken", "Broken", R"({"auth_mode":"Bearer"})"),
      image_model("nothing", "Nothing", R"({"operation_overrides":[]})"),
      image_model("renamed", "Renamed", R"({"adapter_id":"dall-e"})"),
  };
  // Listed as read: no key is needed.
  studio.keys = {};
  const std::string studio_id = add_provider(studio);

  ProviderSpec rock;
  rock.name = "Rock";
  rock.type = ProviderType::bedrock;
  rock.api_host = "https://bedrock-runtime.us-east-1.amazonaws.com";
  rock.models = {image_model("amazon.nova-canvas-v1:0", "Nova Canvas")};
  const std::string rock_id = add_provider(rock);

  ProviderSpec gemini;
  gemini.name = "Gemini";
  gemini.type = ProviderType::gemini;
  gemini.api_host = "https://gemini-proxy.example";
  gemini.models = {image_model("imagen-4.0-fast-generate-001", "Imagen Fast"),
                   chat_model("gemini-2.5-pro")};
  const std::string gemini_id = add_provider(gemini);

  // A provider with chat models only leaves no trace: it is neither a target nor given a reason.
  ProviderSpec chat_only;
  chat_only.name = "Chatty";
  chat_only.models = {chat_model("gpt-5")};
  const std::string chat_only_id = add_provider(chat_only);

  ProviderSpec off;
  off.name = "Off";
  off.enabled = false;
  const std::string off_id = add_provider(off);
  // The order is written explicitly because both lists are compared by position.
  ASSERT_TRUE(core::write_provider_order(db_.pool(),
                                         {studio_id, rock_id, gemini_id, chat_only_id, off_id}));

  const Json listed = ok("list_drawing_targets");
  ASSERT_TRUE(listed.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"targets", "unavailable_reasons"}));

  const Json& targets = listed["targets"];
  // Has to be an ASSERT, as the indexes below rely on three entries: one each from Studio, Rock
  // and Gemini.
  ASSERT_EQ(targets.size(), 3u) << targets;
  providers::ImageAdapterConfig defaults;
  // The descriptor is taken from the profile lookup instead of being written out, so the test
  // checks that the right profile is listed without repeating its contents.
  EXPECT_EQ(targets[0],
            testing::parsed(
                R"({"provider_id":")" + studio_id +
                R"(","provider_name":"Studio","model_id":"gpt-image-2","model_name":)"
                R"("GPT Image 2","adapter_id":"openai_images","descriptor":)" +
                providers::image_model_descriptor_text(
                    providers::lookup_image_model_profile("openai_images", "gpt-image-2", defaults)
                        .descriptor) +
                "}"));
  EXPECT_EQ(targets[1]["provider_id"], rock_id);
  EXPECT_EQ(targets[1]["model_name"], "Nova Canvas");
  EXPECT_EQ(targets[1]["adapter_id"], "openai_images");
  // The model name has no profile of its own under "openai_images", so the entry is listed with a
  // fallback profile and a warning that says so.
  EXPECT_EQ(targets[1]["descriptor"]["warnings"][0]["code"], "using_fallback_profile");
  EXPECT_EQ(targets[2]["provider_name"], "Gemini");
  EXPECT_EQ(targets[2]["adapter_id"], "gemini_images");
  EXPECT_EQ(targets[2]["descriptor"]["max_batch_size"], 4);
  EXPECT_EQ(targets[2]["descriptor"]["operations"], testing::parsed(R"(["generate"])"));

  // The enabled providers lead (a provider's models come by name), then
  // every built-in template not yet stored, which the listing shows as a
  // disabled provider, then the disabled provider of ours.
  std::vector<std::string> expected = {
      "Studio / Broken: model is disabled or its image adapter is unavailable",
      "Studio / DALL-E 3: model is disabled or its image adapter is unavailable",
      "Studio / Nothing: model is disabled or its image adapter is unavailable",
      "Studio / Renamed: model is disabled or its image adapter is unavailable",
  };
  // Built from the templates themselves, so adding or renaming a template needs no change here.
  for (const auto& builtin : core::builtin_provider_templates()) {
    expected.push_back(builtin.name + ": provider is disabled");
  }
  expected.push_back("Off: provider is disabled");
  std::vector<std::string> reasons;
  for (const Json& reason : listed["unavailable_reasons"])
    reasons.push_back(reason.get<std::string>());
  EXPECT_EQ(reasons, expected);
}

}  // namespace
}  // namespace tarsk::app
