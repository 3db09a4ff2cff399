// What every process of the job learns together, each collective waited for without spinning,
// and the job's one way to fail.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>
#include <string_view>

#include "distributed/job.hpp"

namespace distributed {

// Values that may ride with the largest of an error in one collective.
inline constexpr std::size_t most_riders = 3;

// The largest of every process's value, and, in the same collective, of each of also_largest's
// (at most most_riders), which it overwrites; every process learns them. With an errno or 0 from
// each, it names one process's error, or none.
[[nodiscard]] int largest_of(const job& job, int value, std::span<int> also_largest = {});

// Who writes the line of a failure that the job agrees on.
enum class said_by {
  // A failure that only its process knows (memory it could not have, a team it cannot start):
  // every process that failed writes its own line, which names it.
  each_that_failed,
  // A failure of a step that the job takes together (the report's file, the MPI library): process
  // 0 writes the one line, for the job's error.
  root,
};

// The job's one way to fail. Every process calls it together with its own error, an errno or any
// other positive code (0: none), and learns the job's, the largest of them, 0 when no process
// failed. Where that is not 0, say(error) writes the program's one line: at every process that
// failed, with its own error, for said_by::each_that_failed; at process 0 alone, with the job's
// error, for said_by::root. also_largest rides along as with largest_of.
template <class Say>
[[nodiscard]] int agree_on_failure(const job& job, int error, said_by who, const Say& say,
                                   std::span<int> also_largest = {}) {
  const int job_error = largest_of(job, error, also_largest);
  if (job_error != 0 && (who == said_by::root ? job.is_root() : error != 0)) {
    say(who == said_by::root ? job_error : error);
  }
  return job_error;
}

// The memory a process could not have: "values" (then count says how many) or another name, such
// as "the bucket counters"; empty when it had everything.
struct shortage {
  std::string_view what;
  std::size_t count = 0;

  [[nodiscard]] bool any() const noexcept { return !what.empty(); }
};

// Whether any process of the job is short of memory, by agree_on_failure: every process learns
// the same answer, and one that is short writes its line, "bucket_sort_mpi: process N: cannot
// allocate memory for ...". also_largest rides along as with largest_of.
[[nodiscard]] bool any_short(const job& job, const shortage& here,
                             std::span<int> also_largest = {});

// Writes the line about the report's file at path that cannot be written, for errno error, with
// what follows it, and gives the exit status.
int fail_output(std::string_view path, int error, std::string_view follows = {});

// The processor time of every process of the job over its span [start_time, end_time), in
// seconds, summed at process 0 (the others get an unspecified value).
[[nodiscard]] double total_seconds(const job& job, std::clock_t start_time, std::clock_t end_time);

}  // namespace distributed
