/*
 * Sums token counts per model name together with API and tool time, and turns the counts into
 * dollars only when the total is asked for. Prices are looked up by name on each request, so
 * nothing priced is stored.
 */
#include "cadrel-kit/costtracker/cost_tracker.hpp"

namespace cadrel {

ModelPrices model_prices(std::string_view model) {
  // The order of the tests decides for names holding several words: "opus-haiku" gets the opus
  // row.
  if (model.find("opus") != std::string_view::npos) return {15, 75, 1.5, 18.75};
  if (model.find("sonnet") != std::string_view::npos) return {3, 15, 0.3, 3.75};
  if (model.find("haiku") != std::string_view::npos) return {0.8, 4, 0.08, 1};
  return {3, 15, 0.3, 3.75};
}

void CostTracker::add_usage(std::string_view model, const Usage& usage) {
  std::lock_guard lock(mutex_);
  // Looks up by view without building a string; the key is copied only for a model seen for the
  // first time.
  auto it = usage_.find(model);
  if (it == usage_.end()) it = usage_.emplace(std::string(model), ModelUsage{}).first;
  it->second.input_tokens += usage.input_tokens;
  it->second.output_tokens += usage.output_tokens;
  it->second.cache_read_input_tokens += usage.cache_read_input_tokens;
  it->second.cache_creation_input_tokens += usage.cache_creation_input_tokens;
}

void CostTracker::add_api_duration(std::uint64_t ms) {
  std::lock_guard lock(mutex_);
  api_ms_ += ms;
}

void CostTracker::add_tool_duration(std::uint64_t ms) {
  std::lock_guard lock(mutex_);
  tool_ms_ += ms;
}

double CostTracker::total_cost() const {
  std::lock_guard lock(mutex_);
  double total = 0;
  for (const auto& [model, u] : usage_) {
    const ModelPrices p = model_prices(model);
    // Prices are per million tokens: 500,000 input tokens on an opus model cost 0.5 * 15 = 7.5
    // dollars.
    total += static_cast<double>(u.input_tokens) / 1'000'000.0 * p.input;
    total += static_cast<double>(u.output_tokens) / 1'000'000.0 * p.output;
    total += static_cast<double>(u.cache_read_input_tokens) / 1'000'000.0 * p.cache_read;
    total += static_cast<double>(u.cache_creation_input_tokens) / 1'000'000.0 * p.cache_write;
  }
  return total;
}

std::map<std::string, ModelUsage> CostTracker::model_usage() const {
  std::lock_guard lock(mutex_);
  // The returned map has another comparator type than `usage_`, so it is built from the range. It
  // is a copy, which callers can read without the lock.
  return {usage_.begin(), usage_.end()};
}

std::uint64_t CostTracker::total_api_duration_ms() const {
  std::lock_guard lock(mutex_);
  return api_ms_;
}

std::uint64_t CostTracker::total_tool_duration_ms() const {
  std::lock_guard lock(mutex_);
  return tool_ms_;
}

}  // namespace cadrel
