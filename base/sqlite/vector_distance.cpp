#include "base/sqlite/vector_distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarsk::base::sqlite {
namespace {

bool further(const NearestSet::Entry& a, const NearestSet::Entry& b) {
  if (a.distance != b.distance) return a.distance < b.distance;
  return a.rowid < b.rowid;
}

}  // namespace

// Sixteen partial sums per vector, held in a vector type of sixteen floats:
// one AVX-512 register, two AVX2 ones or four SSE ones, whichever the clone
// has, so the inner loop is a load, a subtraction and a multiply-add per
// register whether or not the optimiser vectorises loops. The order of
// additions is the same for every clone, so each build gives the same
// distances.
using SixteenFloats = float __attribute__((vector_size(64)));

__attribute__((target_clones("avx512f", "avx2", "default"))) void squared_l2_distances(
    const float* query, const float* base, std::size_t count, std::size_t dims, float* out) {
  constexpr std::size_t kLanes = 16;
  const std::size_t body = dims - dims % kLanes;
  for (std::size_t i = 0; i < count; ++i) {
    const float* v = base + i * dims;
    SixteenFloats acc = {};
    for (std::size_t j = 0; j < body; j += kLanes) {
      SixteenFloats a, b;
      std::memcpy(&a, v + j, sizeof a);
      std::memcpy(&b, query + j, sizeof b);
      const SixteenFloats d = a - b;
      acc += d * d;
    }
    float tail = 0.0f;
    for (std::size_t j = body; j < dims; ++j) {
      const float d = v[j] - query[j];
      tail += d * d;
    }
    float sum = 0.0f;
    for (std::size_t l = 0; l < kLanes; ++l) sum += acc[l];
    out[i] = sum + tail;
  }
}

void NearestSet::offer(float squared, std::int64_t rowid) {
  if (k_ == 0) return;
  Entry e{squared, rowid};
  if (heap_.size() < k_) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), further);
    return;
  }
  if (!further(e, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), further);
  heap_.back() = e;
  std::push_heap(heap_.begin(), heap_.end(), further);
}

void NearestSet::offer_block(const float* squared, const std::int64_t* rowids,
                             const std::uint8_t* valid, std::size_t count) {
  if (k_ == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    if (valid != nullptr && valid[i] == 0) continue;
    // Most candidates lose to the current worst: test that before the call.
    if (heap_.size() == k_ && squared[i] > heap_.front().distance) continue;
    offer(squared[i], rowids[i]);
  }
}

void NearestSet::merge(const NearestSet& other) {
  for (const Entry& e : other.heap_) offer(e.distance, e.rowid);
}

std::vector<NearestSet::Entry> NearestSet::take_sorted() {
  std::vector<Entry> out = std::move(heap_);
  heap_.clear();
  std::sort(out.begin(), out.end(), further);
  for (auto& e : out) e.distance = std::sqrt(e.distance);
  return out;
}

}  // namespace tarsk::base::sqlite
