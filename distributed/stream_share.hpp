// The stream share: each process generates the values at the indices of its own slice of the
// stream, and the job learns their range.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>

#include "distributed/part.hpp"
#include "sorting/buffer.hpp"

namespace distributed {

// The smallest and the largest value of the whole stream; min > max when it has none.
struct value_range {
  int min = 0;
  int max = -1;

  [[nodiscard]] bool any() const noexcept { return min <= max; }
};

// The values that one process generated, in stream order.
struct stream_share {
  sorting::int_buffer buffer{};
  std::span<const int> values{};  // in buffer
  value_range range{};            // of the whole stream, once every process has generated
  int largest_share = 0;        // the count of values of the largest share of the job, process 0's
  std::clock_t start_time = 0;  // the processor time at the end of this process's generation
  bool any_failed = false;      // whether a process of the job could not get room for its share
  shortage missing{};           // what this process could not get
};

// Generates the values at the stream indices of this process's static slice of the size indices
// (with c = size / processes and r = size % processes, the first r processes take c + 1, the
// rest c), then finds the stream's range, and whether every process got its room, in one
// all-reduce. workers threads (sorting::workers_for) draw the share, each a slice of it.
[[nodiscard]] stream_share generate_share(int size, int processes, int rank, int workers);

// The serial path: process 0 generates every value into the list it sorts in place, and has room
// for the report's copy; the others hold nothing.
[[nodiscard]] part take_whole_stream(int size, int rank);

}  // namespace distributed
