#pragma once

// GET /v1/models: every enabled model of every enabled provider, under its
// id and each alias. A name one provider offers is listed plainly; a name
// several offer is listed pinned ("slug/name") once per provider and, with
// auto routing on, once more bare, owned by "tarsk". Sorted by `id` then
// `owned_by` as bytes, stable. A failed provider read answers 500 with
// {"error":{"message":…}}.

#include "gateway/gateway_state.hpp"
#include "gateway/http_types.hpp"

namespace tarsk::gateway {

GatewayResponse handle_list_models(const GatewayState& state);

}  // namespace tarsk::gateway
