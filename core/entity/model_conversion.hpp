#pragma once

// The conversions between a model record (core/types/model.hpp) and its
// stored `models` row.

#include <string>

#include "core/entity/models.hpp"
#include "core/types/model.hpp"

namespace tarsk::core {

// Reads a stored row. JSON columns that do not parse fall back without a
// message (capabilities and aliases to empty lists, overrides and image
// configuration to none), except the metadata state, which falls back to
// none with the warning "Ignoring invalid model metadata state" (an empty
// text included).
Model model_from_row(const ModelRow& row);
// The row of a model; its JSON columns in compact form, empty alias lists
// and blank icons as NULL.
ModelRow model_to_row(const Model& model);
// The `param_overrides` column of a row: the compact JSON of the overrides,
// every member written.
std::string param_overrides_column(const ModelParamOverrides& overrides);

}  // namespace tarsk::core
