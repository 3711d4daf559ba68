/*
 * Maps the runtime's interaction kinds and close reasons to their fixed texts through plain
 * switches, without shared state.
 */
#include "acp-client/runtime/runtime_event.hpp"

namespace tarsk::acp {

std::string_view interaction_kind_text(InteractionKind kind) {
  switch (kind) {
    case InteractionKind::Permission:
      return "permission";
    case InteractionKind::Questionnaire:
      return "question";
    case InteractionKind::PlanReview:
      return "plan_review";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "permission";
}

std::string_view close_reason_text(InteractionCloseReason reason) {
  switch (reason) {
    case InteractionCloseReason::Selected:
      return "selected";
    case InteractionCloseReason::Cancelled:
      return "cancelled";
    case InteractionCloseReason::Expired:
      return "expired";
  }
  return "cancelled";
}

}  // namespace tarsk::acp
