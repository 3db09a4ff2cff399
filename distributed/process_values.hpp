// What a process holds once its values are laid out for sorting.
#pragma once

#include <ctime>
#include <span>

#include "sorting/bucket_sort.hpp"
#include "sorting/buffer.hpp"

namespace distributed {

// A process's values, laid out for sorting.
struct process_values {
  sorting::int_buffer array_buffer{};  // the serial path's list, sorted in place; otherwise empty
  sorting::int_buffer res_buffer{};    // the values that the report prints, once sorted
  std::span<int> res{};                // in res_buffer
  sorting::bucket_layout layout{};     // of the process's own buckets; none on the serial path
  int workers = 1;                     // the threads of the process's linear phases
  std::clock_t start_time = 0;         // the processor time at the end of the generation

  // The values before the sort, in whichever list holds them then.
  [[nodiscard]] std::span<const int> before_sort() const noexcept {
    return array_buffer ? std::span<const int>(array_buffer.get(), res.size()) : res;
  }
};

}  // namespace distributed
