// What a process holds: its part of the job's values, what it could not allocate, and its room
// for the report.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string_view>

#include "sorting/bucket_sort.hpp"
#include "sorting/buffer.hpp"

namespace distributed {

// The memory a step could not have: "values" (then count says how many) or another name, such
// as "the bucket counters"; empty when every allocation succeeded.
struct shortage {
  std::string_view what;
  std::size_t count = 0;
};

// Room for count values on plain pages, uninitialised; null when it cannot be had. The job's
// lists are written in order, or in one run per process or per bucket, where huge pages save
// little, and a fresh huge page costs several times as much to fault in as its plain pages.
[[nodiscard]] inline sorting::int_buffer allocate_list(std::size_t count) noexcept {
  return sorting::int_buffer(
      static_cast<int*>(std::malloc(std::max<std::size_t>(count, 1) * sizeof(int))));
}

// A process's values, laid out for sorting.
struct part {
  sorting::int_buffer array_buffer{};  // the serial path's list, sorted in place; otherwise empty
  sorting::int_buffer res_buffer{};    // the values that the report prints, once sorted
  std::span<int> res{};                // in res_buffer
  sorting::bucket_layout layout{};     // of the process's own buckets; none on the serial path
  int workers = 1;                     // the threads of the process's linear phases
  std::clock_t start_time = 0;         // the processor time at the end of the generation
  shortage missing{};                  // what this process could not have
  bool job_failed = false;  // every process knows that a process of the job lacked memory

  // The values before the sort, in whichever list holds them then.
  [[nodiscard]] std::span<const int> before_sort() const noexcept {
    return array_buffer ? std::span<const int>(array_buffer.get(), res.size()) : res;
  }
};

// The buffers that the report needs, allocated before any work, so that a failure to get them
// stops the job at once.
struct report_buffers {
  sorting::char_buffer block{};
  std::size_t block_size = 0;
  sorting::int_buffer chunks{};  // process 0's receive buffers, for the report to standard output
  // The room of the lines formatted in parallel.
  sorting::char_buffer lines{};
  std::size_t lines_size = 0;
  bool ready = false;  // whether this process has every buffer it needs

  [[nodiscard]] std::span<char> block_span() const noexcept { return {block.get(), block_size}; }
  [[nodiscard]] std::span<char> lines_span() const noexcept { return {lines.get(), lines_size}; }
};

}  // namespace distributed
