#pragma once

// The web-search provider commands.
//
//   list_search_providers {}                       -> [SearchProvider]
//   create_search_provider {input}                 -> SearchProvider
//   update_search_provider {id, input}             -> SearchProvider
//   delete_search_provider {id}                    -> null
//   execute_search {providerId, query, maxResults?} -> SearchResponse
//   test_search_provider {id}            -> {ok, latencyMs?, resultCount?, error?}
//
// A search or a test runs also for a disabled provider; a service failure
// is an answer with `ok` false, not a command error.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> search_commands();

}  // namespace tarsk::app
