#pragma once

// The registration of a running model test in `AppState::model_tests`: one
// entry per test id, and at most one test per provider and model pair.
//
//   auto registration = ModelTestRegistration::add(state->model_tests, test_id);
//   if (!registration) return error(registration.error());
//   ...
//   switch (registration->claim_pair(provider_id, model_id)) { ... }
//   ...  // leaving the scope unregisters the test, whatever the exit path
//
// Each operation takes the registry's lock for a few map operations only.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"

namespace tarsk::app {

class ModelTestRegistration {
 public:
  // Registers `test_id` with a fresh cancellation flag and no pair. Refusals:
  // "Invalid model test ID" for an id that is blank or longer than 128 bytes,
  // "Model test ID is already registered" for an id in the registry.
  static std::expected<ModelTestRegistration, std::string> add(Guarded<ModelTestRegistry>& registry,
                                                               std::string test_id);

  ModelTestRegistration(ModelTestRegistration&& other) noexcept;
  ModelTestRegistration& operator=(ModelTestRegistration&&) = delete;
  ModelTestRegistration(const ModelTestRegistration&) = delete;
  ModelTestRegistration& operator=(const ModelTestRegistration&) = delete;
  // Unregisters the test (see `release`).
  ~ModelTestRegistration();

  const std::string& test_id() const { return test_id_; }
  // The receiving end of the test's cancellation flag: stop is requested
  // when `cancel_model_test` names the test.
  std::stop_token cancel_token() const { return cancel_; }

  enum class PairClaim {
    Claimed,        // the pair now points at this test
    Busy,           // another test runs on the pair
    NotRegistered,  // this test's entry has vanished
  };
  // Makes this test the one running on (provider, model).
  PairClaim claim_pair(const std::string& provider_id, const std::string& model_id);

  // Removes the test id; removes its pair too when the pair still points at
  // this test id (a pair taken over by another test stays). Runs once.
  void release();

 private:
  ModelTestRegistration(Guarded<ModelTestRegistry>& registry, std::string test_id,
                        std::stop_token cancel)
      : registry_(&registry), test_id_(std::move(test_id)), cancel_(std::move(cancel)) {}

  Guarded<ModelTestRegistry>* registry_;  // null once released or moved from
  std::string test_id_;
  std::stop_token cancel_;
};

// Sets the cancellation flag of the registered test with exactly this id;
// an unknown id changes nothing.
void cancel_registered_model_test(Guarded<ModelTestRegistry>& registry, std::string_view test_id);

}  // namespace tarsk::app
