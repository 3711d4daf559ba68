#pragma once

// Program policies: rules kept per program name for the interface's gateway
// pages (`program_policies`). Nothing on the gateway's request path reads
// them.

#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/gateway.hpp"

namespace tarsk::core {

// Every policy, by `program_name` in byte order. A stored rate limit is
// narrowed to its low 32 bits.
Result<std::vector<ProgramPolicy>> list_program_policies(const DbPool& pool);

// One insert-or-update on `program_name`: a new row gets a new id; an
// existing one keeps its id and name and has its five rule columns replaced
// (nulls included). The id lists are stored as compact JSON array texts in
// the given order. Returns the policy as stored, with the stored id. Ids
// that name nothing are refused first, nothing written: NotFound "Provider
// {id}" for a provider, "Model {id}" for a model no provider offers, "Model
// {provider}/{model}" for a default model its default provider does not
// offer. An empty id is stored unchecked.
Result<ProgramPolicy> save_program_policy(const DbPool& pool, const SaveProgramPolicyInput& input);

// Deletes by id; "Not found: ProgramPolicy {id}" when no row has it.
Result<void> delete_program_policy(const DbPool& pool, std::string_view id);

}  // namespace tarsk::core
