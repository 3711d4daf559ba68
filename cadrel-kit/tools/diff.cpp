/*
 * Builds a unified diff in three stages: split both texts into lines, find the pairs of common
 * lines, and merge them into one sequence of context, delete and insert operations. Hunks are then
 * cut out of that sequence, whose indices are not line numbers, so the line numbers are counted
 * from it. Lines are held as views, so the input texts must outlive the work.
 */
#include "cadrel-kit/tools/diff.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "cadrel-kit/tools/tool_input.hpp"

namespace cadrel {

namespace {

constexpr std::size_t kContext = 3;
// 16,777,216 cells, which at 4 bytes each is 64 MiB. An input with exactly this many still gets a
// table.
constexpr std::uint64_t kMaxTableCells = 16u << 20;

// The values are the prefix characters themselves; the output loop casts them straight to char.
enum class Op : char { Context = ' ', Insert = '+', Delete = '-' };

struct Operation {
  Op op;
  std::string_view line;
};

// The common (old, new) index pairs in ascending order.
std::vector<std::pair<std::size_t, std::size_t>> common_lines(
    const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  if (a.empty() || b.empty()) return pairs;
  const std::size_t n = a.size(), m = b.size();
  const std::size_t width = m + 1;
  // Cell i * width + j holds the length of the longest common subsequence of the first i old and
  // first j new lines. Row 0 and column 0 stand for an empty prefix and stay 0.
  std::vector<std::uint32_t> table((n + 1) * width, 0);
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      table[i * width + j] = a[i - 1] == b[j - 1]
                                 ? table[(i - 1) * width + (j - 1)] + 1
                                 : std::max(table[(i - 1) * width + j], table[i * width + j - 1]);
    }
  }
  // Walks back from the full texts. For old a, b and new b, a both neighbours hold 1 at the start;
  // the tie steps back in the new text and pairs the two b lines, giving -a, b, +a.
  std::size_t i = n, j = m;
  while (i > 0 && j > 0) {
    if (a[i - 1] == b[j - 1]) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (table[(i - 1) * width + j] > table[i * width + j - 1]) {
      --i;
    } else {
      --j;
    }
  }
  // The walk found the pairs last to first, and the merge needs them ascending.
  return {pairs.rbegin(), pairs.rend()};
}

// Past the table bound: the equal first and last lines are common, the rest
// between them is replaced as a whole.
std::vector<std::pair<std::size_t, std::size_t>> common_ends(
    const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    pairs.emplace_back(head, head);
    ++head;
  }
  std::size_t tail = 0;
  // Bounding by the lines left after head keeps a line from being paired twice: for old x and new
  // x, x the head takes the only old line and tail stays 0.
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  for (std::size_t k = tail; k > 0; --k) pairs.emplace_back(a.size() - k, b.size() - k);
  return pairs;
}

std::vector<Operation> operations(const std::vector<std::string_view>& a,
                                  const std::vector<std::string_view>& b) {
  // Widened to 64 bits before multiplying, so the size check does not depend on the width of
  // size_t.
  const std::uint64_t cells = (static_cast<std::uint64_t>(a.size()) + 1) * (b.size() + 1);
  const auto pairs = cells > kMaxTableCells ? common_ends(a, b) : common_lines(a, b);
  std::vector<Operation> ops;
  ops.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0, k = 0;
  while (i < a.size() || j < b.size()) {
    if (k < pairs.size() && pairs[k].first == i && pairs[k].second == j) {
      ops.push_back({Op::Context, a[i]});
      ++i;
      ++j;
      ++k;
    } else if (i < a.size() && (k >= pairs.size() || i < pairs[k].first)) {
      // Deletes run up to the next common old line, or to the end once no pair is left; only then
      // does the insert branch get its turn.
      ops.push_back({Op::Delete, a[i]});
      ++i;
    } else {
      ops.push_back({Op::Insert, b[j]});
      ++j;
    }
  }
  return ops;
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view path) {
  const auto a = text_lines(old_text);
  const auto b = text_lines(new_text);
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  const auto ops = operations(a, b);

  std::size_t scan = 0;
  while (true) {
    std::size_t change = scan;
    while (change < ops.size() && ops[change].op == Op::Context) ++change;
    if (change >= ops.size()) break;
    const std::size_t begin = change >= kContext ? change - kContext : 0;
    std::size_t old_start = 0, new_start = 0;
    for (std::size_t p = 0; p < begin; ++p) {
      if (ops[p].op != Op::Insert) ++old_start;
      if (ops[p].op != Op::Delete) ++new_start;
    }
    std::size_t end = change;  // one past the hunk's last operation
    std::size_t context_run = 0;
    std::size_t next_scan = ops.size();
    for (std::size_t p = change; p < ops.size(); ++p) {
      if (ops[p].op == Op::Context) {
        // The seventh context line in a row closes the hunk. The next change lies beyond p, so the
        // next hunk begins at p - 2 or later, past this one's end at p - 3, and no line appears in
        // two hunks.
        if (context_run == 2 * kContext) {
          end = p - kContext;  // keep 3 of the 6 context lines
          next_scan = p;
          break;
        }
        ++context_run;
      } else {
        context_run = 0;
      }
      end = p + 1;
    }
    // A break leaves next_scan below ops.size(), so equality means the loop reached the end and
    // the trailing context is still untrimmed.
    if (next_scan == ops.size()) {
      // Ran out: at most 3 trailing context lines stay.
      while (context_run > kContext) {
        --end;
        --context_run;
      }
    }
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t p = begin; p < end; ++p) {
      if (ops[p].op != Op::Insert) ++old_count;
      if (ops[p].op != Op::Delete) ++new_count;
    }
    if (old_count > 0 || new_count > 0) {
      out +=
          fmt::format("@@ -{},{} +{},{} @@\n", old_start + 1, old_count, new_start + 1, new_count);
      for (std::size_t p = begin; p < end; ++p) {
        out += static_cast<char>(ops[p].op);
        out.append(ops[p].line);
        out += '\n';
      }
    }
    scan = next_scan;
  }
  return out;
}

}  // namespace cadrel
