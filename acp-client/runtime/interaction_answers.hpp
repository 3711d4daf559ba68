#pragma once

// The user's answers to pending interactions: what the three answer
// commands do on the registry. Each finds the interaction by its request
// id alone (not by thread, session or agent), checks the answer against
// what the interaction asked, hands it to the waiting handler, removes the
// interaction and sends its terminal event. The registry lock is held from
// the look-up through the hand-over and the removal, and released before
// the terminal event. A refused answer changes nothing: the interaction
// stays pending. A handler that stopped waiting just before the hand-over
// has used up its channel; the interaction then stays registered until the
// handler's own expiry takes it out.
//
//   respond_permission     the offered option with that id, through a plain
//                          permission's or plan review's channel; feedback
//                          trimmed (blank: none); Selected with that option.
//                          Any failure: "permission request not found or
//                          already resolved"
//   respond_questionnaire  by family (Qwen, form, Grok; the texts of each
//                          check in the order they apply); Cancelled for
//                          the outcome cancelled, else Selected with an
//                          option whose id is the outcome's name and whose
//                          name is the summary ("{question}: {answer}"
//                          lines joined by "\n"; a secret answer shown as
//                          "••••••")
//   cancel_interaction     Cancelled, no option; unknown id: "interaction
//                          not found or already resolved"
// Secret answers are never logged.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "acp-client/runtime/pending_interactions.hpp"
#include "acp-client/runtime/questionnaire.hpp"

namespace tarsk::acp {

std::expected<void, std::string> respond_permission(PendingInteractions& registry,
                                                    const std::string& request_id,
                                                    const std::string& option_id,
                                                    const std::optional<std::string>& feedback);

std::expected<void, std::string> respond_questionnaire(
    PendingInteractions& registry, const std::string& request_id, QuestionnaireOutcome outcome,
    const std::vector<AcpQuestionnaireAnswer>& answers);

std::expected<void, std::string> cancel_interaction(PendingInteractions& registry,
                                                    const std::string& request_id);

}  // namespace tarsk::acp
