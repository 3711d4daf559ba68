// Slugs, model references, candidate order, auto routing and cool-downs.

#include "gateway/chat/upstream_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsk::gateway {
namespace {

// Every model is enabled and has no aliases; tests that need otherwise change the returned value.
core::ProviderConfig provider(std::string id, std::string name, std::vector<std::string> models,
                              int sort_order = 0, bool enabled = true) {
  core::ProviderConfig p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.enabled = enabled;
  p.sort_order = sort_order;
  for (auto& model_id : models) {
    core::Model m;
    m.model_id = model_id;
    m.enabled = true;
    p.models.push_back(std::move(m));
  }
  return p;
}

// Runs the whole chain from slugs to targets. A refusal becomes a single "status body" string, so
// that successes and errors can be compared in the same way.
std::vector<std::string> target_ids(const std::vector<core::ProviderConfig>& providers,
                                    std::string_view model, bool routing) {
  const auto slugs = build_provider_slug_map(providers);
  auto resolved = resolve_upstream_targets(providers, slugs,
                                           parse_model_reference(model, slug_set(slugs)), routing);
  std::vector<std::string> ids;
  if (auto* error = std::get_if<GatewayResponse>(&resolved)) {
    ids.push_back(std::to_string(error->status) + " " + error->body);
    return ids;
  }
  for (const auto& target : std::get<std::vector<UpstreamTarget>>(resolved)) {
    ids.push_back(target.provider->id + ":" + target.model_id);
  }
  return ids;
}

// The text is lower-cased first, then everything outside ASCII letters and digits separates.
// "ÉCOLE 2" loses its leading letter without leaving a dash, "Straße" gets a dash in place of the
// "ß", and a name made of separators alone gives an empty slug.
TEST(UpstreamSelectionTest, SlugTexts) {
  const struct {
    std::string name;
    std::string slug;
  } cases[] = {
      {"My OpenAI (Work)", "my-openai-work"},
      {" - -- ", ""},
      {"ÉCOLE 2", "cole-2"},
      {"Straße", "stra-e"},
      {"DeepSeek", "deepseek"},
      {"a__b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_slug_text(c.name), c.slug) << c.name;
}

// a7 precedes b1 by id although it comes later in the list, so it keeps the plain slug. c3 forms a
// group of its own from "OpenAI 2" and arrives at the same text as b1's suffixed slug. The
// disabled d0 gets no slug.
TEST(UpstreamSelectionTest, ClashingSlugsTakeSuffixesByProviderId) {
  std::vector<core::ProviderConfig> providers = {
      provider("b1", "OpenAI", {}), provider("a7", "openai", {}), provider("c3", "OpenAI 2", {}),
      provider("d0", "openai", {}, 0, false)};
  auto slugs = build_provider_slug_map(providers);
  EXPECT_EQ(slugs.at("a7"), "openai");
  EXPECT_EQ(slugs.at("b1"), "openai-2");
  EXPECT_EQ(slugs.at("c3"), "openai-2");
  EXPECT_FALSE(slugs.contains("d0"));
  // With a7 out of the group, b1 becomes its first member and loses the suffix.
  providers[1].enabled = false;
  EXPECT_EQ(build_provider_slug_map(providers).at("b1"), "openai");
}

TEST(UpstreamSelectionTest, ReferencesPinOnlyOnAnExactSlugBeforeTheFirstSlash) {
  // The empty slug is a member like any other, which is why "/gpt-4o" below pins to it instead of
  // staying whole.
  const std::set<std::string> slugs = {"openai", ""};
  EXPECT_EQ(parse_model_reference("openai/gpt-4o", slugs), (ModelReference{"openai", "gpt-4o"}));
  EXPECT_EQ(parse_model_reference("OpenAI/gpt-4o", slugs),
            (ModelReference{std::nullopt, "OpenAI/gpt-4o"}));
  EXPECT_EQ(parse_model_reference("meta-llama/L/3", slugs),
            (ModelReference{std::nullopt, "meta-llama/L/3"}));
  EXPECT_EQ(parse_model_reference("/gpt-4o", slugs), (ModelReference{"", "gpt-4o"}));
  EXPECT_EQ(parse_model_reference("openai/", slugs), (ModelReference{"openai", ""}));
}

// p0 would sort first with -5 but is disabled, and p5 is enabled with its only model switched off,
// so neither appears. p9 leads with sort order 0; p1 and p2 share 1 and fall back to their ids.
TEST(UpstreamSelectionTest, OrderRoutingAndErrors) {
  std::vector<core::ProviderConfig> providers = {
      provider("p2", "Two", {"m", "x"}, 1), provider("p9", "Nine", {"m"}, 0),
      provider("p1", "One", {"m"}, 1), provider("p0", "Off", {"m"}, -5, false)};
  providers[0].models[1].aliases = {"m"};  // a second candidate on p2
  providers.push_back(provider("p5", "Five", {"m"}, 1));
  providers.back().models[0].enabled = false;
  EXPECT_EQ(target_ids(providers, "m", false), (std::vector<std::string>{"p9:m"}));
  EXPECT_EQ(target_ids(providers, "m", true),
            (std::vector<std::string>{"p9:m", "p1:m", "p2:m", "p2:x"}));
  EXPECT_EQ(target_ids(providers, "two/m", true), (std::vector<std::string>{"p2:m"}));
  EXPECT_EQ(
      target_ids(providers, "two/nope", true),
      (std::vector<std::string>{
          R"(404 {"error":{"message":"Model 'nope' not found on provider 'two'","type":"api_error"}})"}));
  // A disabled provider has no slug, so "off" is not recognised as a pin and the error names the
  // whole text as the model.
  EXPECT_EQ(target_ids(providers, "off/m", true),
            (std::vector<std::string>{
                R"(404 {"error":{"message":"Model 'off/m' not found","type":"api_error"}})"}));

  // Cooling upstreams are left out while another remains; pinned requests
  // ignore cool-downs.
  mark_upstream_failed("p9", "m");
  // Cool-downs are kept per model, so p2 still offers both of its candidates after p9 and p1 are
  // marked.
  mark_upstream_failed("p1", "m");
  EXPECT_EQ(target_ids(providers, "m", true), (std::vector<std::string>{"p2:m", "p2:x"}));
  EXPECT_EQ(target_ids(providers, "nine/m", true), (std::vector<std::string>{"p9:m"}));
  mark_upstream_failed("p2", "m");
  mark_upstream_failed("p2", "x");
  // Now all four candidates are cooling down, and the full list returns in its usual order.
  EXPECT_EQ(target_ids(providers, "m", true),
            (std::vector<std::string>{"p9:m", "p1:m", "p2:m", "p2:x"}));
  // An entry whose instant has come is removed and the upstream used again.
  set_upstream_cooldown_for_testing("p9", "m", std::chrono::steady_clock::now());
  // The steady clock never runs backwards, so the look-up sees an instant equal to or before its
  // own `now` and counts the entry as expired.
  EXPECT_FALSE(upstream_cooling_down("p9", "m"));
  EXPECT_TRUE(upstream_cooling_down("p1", "m"));
  // The table outlives the test, so the marks are taken out again for whatever runs later in the
  // process. p9's entry is already gone, and erasing a missing key does nothing.
  for (const char* id : {"p9", "p1", "p2"}) clear_upstream_failure(id, "m");
  clear_upstream_failure("p2", "x");
}

}  // namespace
}  // namespace tarsk::gateway
