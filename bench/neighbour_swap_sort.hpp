// The plain insertion sort that the program's replaces, kept as the benchmarks' reference.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

// Sorts [values.begin(), values.end()) ascending by swapping each new value with its greater left
// neighbour until it meets one that is not greater.
inline void neighbour_swap_sort(std::span<int> values) {
  for (std::size_t q = 1; q < values.size(); ++q) {
    for (std::size_t a = q; a > 0 && values[a] < values[a - 1]; --a) {
      std::swap(values[a], values[a - 1]);
    }
  }
}
