#pragma once

// A home's first start killed after each of its storage steps in turn: each
// step of the batch that puts its id, place and master key in place, then
// each step of its database's making.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarsk::core::testing {

// `start(home)` runs one start's storage steps and says whether they ended
// well. A whole start first gives the batch's steps, which must be those
// start-up takes. Then, for each step, a child runs `start` on a new home
// and is killed (SIGKILL) there: a database the child left must stand with
// its key, and `after` gets that home with the id the child had put in
// place, if any, to start it again.
void kill_first_start_at_each_step(
    const std::function<bool(const std::filesystem::path& home)>& start,
    const std::function<void(const std::filesystem::path& home,
                             const std::optional<std::string>& kept_id)>& after);

}  // namespace tarsk::core::testing
