#pragma once

// The unified diff that the Write and Edit tools show for a change.
//
// Lines are compared whole (a "\r" before "\n" and a missing final "\n" do
// not count). The common lines are a longest common subsequence (on a tie
// the walk back prefers the new text's earlier line, see the source);
// between two common lines all deletions come before all insertions. Hunks
// carry 3 lines of context, and two changes with at most 6 unchanged lines
// between them share one. The header is "--- a/{path}" and "+++ b/{path}";
// every hunk line "@@ -{start},{count} +{start},{count} @@" with both numbers.
//
// The table takes 4 bytes per (old lines + 1) x (new lines + 1) cells; past
// 16 M cells no table is built: the lines between the common first lines and
// the common last lines are shown as one hunk replacing all of them.

#include <string>
#include <string_view>

namespace cadrel {

std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view path);

}  // namespace cadrel
