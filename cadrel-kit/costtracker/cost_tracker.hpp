#pragma once

// The engine's usage and cost record, shared between a run and its caller
// (and between runs that the caller lets share one). Every operation takes
// the tracker's mutex for its own short update or read only.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "cadrel-kit/types/messages.hpp"

namespace cadrel {

struct ModelUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  bool operator==(const ModelUsage&) const = default;
};

// Dollars per million tokens.
struct ModelPrices {
  double input;
  double output;
  double cache_read;
  double cache_write;
};

// The price row of a model name: "opus", then "sonnet", then "haiku"
// (case-sensitive substrings), else the default row (the sonnet prices).
ModelPrices model_prices(std::string_view model);

class CostTracker {
 public:
  // Adds the counts to the model's entry (created at zero): cache creation
  // to cache writes, cache read to cache reads.
  void add_usage(std::string_view model, const Usage& usage);
  void add_api_duration(std::uint64_t ms);
  void add_tool_duration(std::uint64_t ms);

  // The cost in US dollars of everything recorded; 0 when empty.
  double total_cost() const;

  std::map<std::string, ModelUsage> model_usage() const;
  std::uint64_t total_api_duration_ms() const;
  std::uint64_t total_tool_duration_ms() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ModelUsage, std::less<>> usage_;
  std::uint64_t api_ms_ = 0;
  std::uint64_t tool_ms_ = 0;
};

}  // namespace cadrel
