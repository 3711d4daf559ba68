/*
 * Checks the resolution of sampling values and output limit through tables of sources and expected
 * results. A fixture redirects the log for the length of each test and collects the matching
 * warnings, so the tests can tell a lowered limit from one that merely equals the model's maximum.
 * Further tests cover omitted sampling together with a clamp, and a forced limit without any
 * overrides.
 */
#include "core/context/chat_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"

namespace tarsk::core {
namespace {

using u32 = std::optional<std::uint32_t>;
using f32 = std::optional<float>;
// Stands for an absent value of whichever optional type a table column or parameter has.
constexpr auto none = std::nullopt;

class ChatParamsTest : public ::testing::Test {
 protected:
  // The sink keeps only messages with both the Warn level and the target of the code under test,
  // so other log output cannot disturb the counts.
  ChatParamsTest() {
    base::log::set_sink_for_testing(
        [this](base::log::Level level, std::string_view target, std::string_view message) {
          if (level == base::log::Level::Warn && target == "tarsk_lib::chat_params") {
            warnings.emplace_back(message);
          }
        });
  }
  // The sink captures this, so it must be replaced before the fixture and its vector are gone.
  ~ChatParamsTest() override { base::log::set_sink_for_testing({}); }

  std::vector<std::string> warnings;
};

// Omit defaults to absent, which the code under test treats like false.
ModelParamOverrides overrides_with(f32 temperature, f32 top_p, u32 max_tokens,
                                   std::optional<bool> omit = std::nullopt) {
  ModelParamOverrides o;
  o.temperature = temperature;
  o.top_p = top_p;
  o.max_tokens = max_tokens;
  o.omit_sampling_params = omit;
  return o;
}

TEST_F(ChatParamsTest, SamplingValuesTakeConversationThenOverridesThenSettings) {
  AppSettings settings;
  settings.default_temperature = 0.5f;
  settings.default_top_p = 0.8f;
  // The defaults are cleared explicitly, so the "nothing anywhere" row does not depend on what a
  // fresh AppSettings holds.
  AppSettings no_defaults;
  no_defaults.default_temperature.reset();
  no_defaults.default_top_p.reset();

  static const struct {
    const char* name;
    f32 conversation_temperature;
    f32 conversation_top_p;
    bool with_overrides;
    std::optional<bool> omit;
    bool with_defaults;
    std::optional<double> temperature;
    std::optional<double> top_p;
  } cases[] = {
      {"conversation wins", 0.2f, 0.3f, true, none, true, double(0.2f), double(0.3f)},
      {"zero is a value", 0.0f, 0.0f, true, false, true, 0.0, 0.0},
      {"overrides next", none, none, true, none, true, double(0.9f), double(0.95f)},
      {"settings last", none, none, false, none, true, 0.5, double(0.8f)},
      {"nothing anywhere", none, none, false, none, false, none, none},
      {"mixed sources", 0.1f, none, false, none, true, double(0.1f), double(0.8f)},
      {"omit drops even the conversation's", 0.2f, 0.3f, true, true, true, none, none},
      {"omit false changes nothing", none, none, true, false, true, double(0.9f), double(0.95f)},
  };
  for (const auto& c : cases) {
    std::optional<ModelParamOverrides> overrides;
    // This asks whether omit is present, not whether it is true. Rows with neither flag pass no
    // overrides at all, which is how "settings last" gets past the 0.9 and 0.95 given here.
    if (c.with_overrides || c.omit) overrides = overrides_with(0.9f, 0.95f, none, c.omit);
    const ChatParams params =
        clamp_output_tokens(c.conversation_temperature, c.conversation_top_p, none, none,
                            c.with_defaults ? settings : no_defaults, overrides, none);
    // The comparison is exact, so expected values are widened from float as well: double(0.8f) is
    // not 0.8, whereas 0.5 and 0 are the same in both types.
    EXPECT_EQ(params.temperature, c.temperature) << c.name;
    EXPECT_EQ(params.top_p, c.top_p) << c.name;
  }
}

TEST_F(ChatParamsTest, OutputLimitPrecedenceAndClamp) {
  static const struct {
    const char* name;
    u32 conversation;
    u32 overrides;
    u32 settings_default;
    std::optional<bool> force;
    u32 model_max;
    u32 expected;
    bool clamped;
  } cases[] = {
      {"conversation wins over force", 1000, 2000, 3000, true, none, 1000, false},
      {"conversation 0 is a value", 0, 2000, 3000, true, none, 0, false},
      {"forced: overrides", none, 2000, 3000, true, none, 2000, false},
      {"forced: settings", none, none, 3000, true, none, 3000, false},
      {"forced: fallback", none, none, none, true, none, 4096, false},
      {"forced: fallback clamped", none, none, none, true, 1024, 1024, true},
      {"not forced: overrides ignored", none, 2000, none, none, none, none, false},
      {"force false: overrides ignored", none, 2000, none, false, none, none, false},
      {"not forced: settings", none, 2000, 3000, none, none, 3000, false},
      {"equal to model max unchanged", 8192, none, none, none, 8192, 8192, false},
      {"below model max unchanged", 100, none, none, none, 8192, 100, false},
      {"above model max clamped", 8193, none, none, none, 8192, 8192, true},
      {"no limit, model max known", none, none, none, none, 8192, none, false},
  };
  for (const auto& c : cases) {
    // The vector lives as long as the test, so without clearing it the count of one clamped row
    // would carry over into the next.
    warnings.clear();
    AppSettings settings;
    settings.default_max_tokens = c.settings_default;
    // Overrides are passed in every row here, at times with an empty max_tokens; "forced:
    // settings" thus shows that an empty field falls through to the next source.
    const ChatParams params = clamp_output_tokens(none, none, c.conversation, c.model_max, settings,
                                                  overrides_with(none, none, c.overrides), c.force);
    EXPECT_EQ(params.max_tokens, c.expected) << c.name;
    EXPECT_EQ(warnings.size(), c.clamped ? 1u : 0u) << c.name;
  }
}

TEST_F(ChatParamsTest, OmitKeepsTheOutputLimitAndClampIsLogged) {
  AppSettings settings;
  settings.default_max_tokens.reset();
  // The conversation's 0.7 is dropped because omit is true, yet the overrides' 16000 is still
  // forced and then lowered to 4000.
  const ChatParams params = clamp_output_tokens(0.7f, none, none, 4000, settings,
                                                overrides_with(none, none, 16000, true), true);
  EXPECT_EQ(params, (ChatParams{none, none, 4000}));
  ASSERT_EQ(warnings.size(), 1u);
  // The whole message is compared, so a change to its wording or to the order of the two numbers
  // fails here.
  EXPECT_EQ(warnings[0],
            "Clamped chat output tokens to the model metadata limit configured_max_tokens=16000 "
            "model_max_output_tokens=4000");
}

// Here the overrides are absent altogether rather than present with an empty limit, a separate
// condition in the code.
TEST_F(ChatParamsTest, NoOverridesWithForceUsesSettingsThenFallback) {
  AppSettings settings;
  settings.default_max_tokens.reset();
  EXPECT_EQ(clamp_output_tokens(none, none, none, none, settings, none, true).max_tokens, 4096u);
  settings.default_max_tokens = 512;
  EXPECT_EQ(clamp_output_tokens(none, none, none, none, settings, none, true).max_tokens, 512u);
}

}  // namespace
}  // namespace tarsk::core
