/*
 * Keeps two maps in step: test id to entry, and provider and model pair to the id of the test that
 * runs on it. A registration is added first, claims its pair later, and leaves both maps through
 * release, which the destructor calls. Each check and the change that depends on it share one hold
 * of the registry's lock. Cancelling only requests a stop; the entry stays until its registration
 * is released.
 */
#include "app/commands/model_test/model_test_registry.hpp"

#include <utility>

#include "app/commands/model_test/model_test_records.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {

std::expected<ModelTestRegistration, std::string> ModelTestRegistration::add(
    Guarded<ModelTestRegistry>& registry, std::string test_id) {
  // Trimming serves the blank check only. The id is stored as given, so " a " keeps its spaces and
  // a cancel has to name it the same way.
  if (base::unicode::trim_white_space(test_id).empty() || test_id.size() > kMaxModelTestIdBytes) {
    return std::unexpected("Invalid model test ID");
  }
  auto token = registry.with([&](ModelTestRegistry& tests) -> std::optional<std::stop_token> {
    // An existing entry is left untouched, so a duplicate id cannot replace the stop source of the
    // running test.
    auto [entry, inserted] = tests.tests.try_emplace(test_id);
    if (!inserted) return std::nullopt;
    return entry->second.cancel.get_token();
  });
  if (!token) return std::unexpected("Model test ID is already registered");
  return ModelTestRegistration(registry, std::move(test_id), std::move(*token));
}

// Nulling the source's pointer makes its destructor do nothing, so the entry lives on with the new
// object.
ModelTestRegistration::ModelTestRegistration(ModelTestRegistration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      test_id_(std::move(other.test_id_)),
      cancel_(std::move(other.cancel_)) {}

ModelTestRegistration::~ModelTestRegistration() { release(); }

ModelTestRegistration::PairClaim ModelTestRegistration::claim_pair(const std::string& provider_id,
                                                                   const std::string& model_id) {
  if (!registry_) return PairClaim::NotRegistered;
  return registry_->with([&](ModelTestRegistry& tests) {
    auto pair = std::make_pair(provider_id, model_id);
    // A pair already held by this same id is not busy, so repeating a claim succeeds.
    if (auto active = tests.active_pairs.find(pair);
        active != tests.active_pairs.end() && active->second != test_id_) {
      return PairClaim::Busy;
    }
    auto entry = tests.tests.find(test_id_);
    if (entry == tests.tests.end()) return PairClaim::NotRegistered;
    entry->second.provider_id = provider_id;
    entry->second.model_id = model_id;
    tests.active_pairs[std::move(pair)] = test_id_;
    return PairClaim::Claimed;
  });
}

void ModelTestRegistration::release() {
  auto* registry = std::exchange(registry_, nullptr);
  if (!registry) return;
  registry->with([&](ModelTestRegistry& tests) {
    auto entry = tests.tests.find(test_id_);
    if (entry == tests.tests.end()) return;
    if (entry->second.provider_id && entry->second.model_id) {
      auto pair = tests.active_pairs.find({*entry->second.provider_id, *entry->second.model_id});
      if (pair != tests.active_pairs.end() && pair->second == test_id_) {
        tests.active_pairs.erase(pair);
      }
    }
    // Comes last because the pair lookup above reads the names stored in this entry.
    tests.tests.erase(entry);
  });
}

void cancel_registered_model_test(Guarded<ModelTestRegistry>& registry, std::string_view test_id) {
  registry.with([&](ModelTestRegistry& tests) {
    auto entry = tests.tests.find(std::string(test_id));
    if (entry != tests.tests.end()) entry->second.cancel.request_stop();
  });
}

}  // namespace tarsk::app
