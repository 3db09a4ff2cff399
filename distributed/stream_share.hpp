// The stream share: each process generates the values at the indices of its own slice of the
// stream, and the job learns their range.
#pragma once

#include <ctime>
#include <optional>
#include <span>

#include "distributed/job.hpp"
#include "distributed/process_values.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/buffer.hpp"

namespace distributed {

// The values that one process generated, in stream order.
struct stream_share {
  sorting::int_buffer buffer{};
  std::span<const int> values{};  // in buffer
  sorting::value_range range{};   // of the whole stream, once every process has generated
  int largest_share = 0;        // the count of values of the largest share of the job, process 0's
  std::clock_t start_time = 0;  // the processor time at the end of this process's generation
};

// Generates the values at the stream indices of this process's static slice of the size indices
// (with c = size / processes and r = size % processes, the first r processes take c + 1, the
// rest c), on workers threads (sorting::workers_for), each drawing a part of the share. Then the
// job learns, in one all-reduce, the stream's range and whether every process got its memory;
// this process's distribution phase starts before it, at start_time. Every process calls it
// together; nothing comes back when any process lacked memory, after the line of each that did.
[[nodiscard]] std::optional<stream_share> generate_share(const job& job, int size, int workers);

// The serial path: process 0 generates every value into the list it sorts in place, and has
// memory for the report's copy; the others hold nothing. Every process calls it together, and
// learns whether process 0 got its memory: nothing comes back when it did not, after its line.
// Each process's distribution phase starts at its start_time.
[[nodiscard]] std::optional<process_values> take_whole_stream(const job& job, int size);

}  // namespace distributed
