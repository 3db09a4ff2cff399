// In-place ascending insertion sort of a run of int values.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

namespace sorting {

// Sorts [values.begin(), values.end()) ascending in place. Each new value moves left past every
// greater neighbour and stops at the first one that is not greater, so equal values keep their
// order and an ascending run costs size() - 1 comparisons and no move. Allocates nothing and
// touches nothing outside the run, so disjoint runs may be sorted concurrently.
inline void insertion_sort(std::span<int> values) {
  for (std::size_t q = 1; q < values.size(); ++q) {
    for (std::size_t a = q; a > 0 && values[a] < values[a - 1]; --a) {
      std::swap(values[a], values[a - 1]);
    }
  }
}

}  // namespace sorting
