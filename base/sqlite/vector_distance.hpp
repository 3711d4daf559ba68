#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsk::base::sqlite {

// Squared Euclidean distances in float32 from `query` to each of `count`
// vectors stored one after another in `base`, written to `out`. Built for
// AVX-512 and AVX2 with a portable fallback chosen at load time.
void squared_l2_distances(const float* query, const float* base, std::size_t count,
                          std::size_t dims, float* out);

// The k smallest (distance, rowid) pairs seen, compared by distance and then
// by rowid, so ties come out in rowid order whatever the order they came in.
class NearestSet {
 public:
  explicit NearestSet(std::size_t k) : k_(k) {}

  struct Entry {
    float distance;
    std::int64_t rowid;
  };

  // Offers one candidate; `squared` is the squared distance.
  void offer(float squared, std::int64_t rowid);
  // Offers `count` candidates of one block; rows whose `valid` byte is 0 are
  // skipped (null `valid`: all are valid).
  void offer_block(const float* squared, const std::int64_t* rowids, const std::uint8_t* valid,
                   std::size_t count);

  // Offers every candidate `other` holds (the same set whatever the order
  // candidates came in, ties going to the lower rowid).
  void merge(const NearestSet& other);

  // Nearest first, with distances as square roots. Empties the set.
  std::vector<Entry> take_sorted();

 private:
  std::size_t k_;
  std::vector<Entry> heap_;  // max-heap on (distance, rowid)
};

}  // namespace tarsk::base::sqlite
