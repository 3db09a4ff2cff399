// What every process of the job learns together, each collective waited for without spinning,
// and the one way a process says that it failed.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include "distributed/job.hpp"

namespace distributed {

// The memory a process could not have: "values" (then count says how many) or another name, such
// as "the bucket counters"; empty when it had everything.
struct shortage {
  std::string_view what;
  std::size_t count = 0;

  [[nodiscard]] bool any() const noexcept { return !what.empty(); }
};

// Whether any process of the job failed; every process learns the same answer.
[[nodiscard]] bool any_failed(const job& job, bool failed);

// Whether any process of the job is short of memory; every process learns the same answer, and
// one that is short writes its line, "bucket_sort_mpi: process N: cannot allocate memory for ...".
[[nodiscard]] bool any_short(const job& job, const shortage& here);

// As any_short, where the job has already learned failed, whether any process is short: a process
// that is short writes its line. Gives failed.
[[nodiscard]] bool say_if_short(const job& job, const shortage& here, bool failed);

// The largest of every process's value; every process learns it. With an errno or 0 from each,
// it names one process's error, or none.
[[nodiscard]] int largest_of(const job& job, int value);

// The processor time of every process of the job over its span [start_time, end_time), in
// seconds, summed at process 0 (the others get an unspecified value).
[[nodiscard]] double total_seconds(const job& job, std::clock_t start_time, std::clock_t end_time);

}  // namespace distributed
