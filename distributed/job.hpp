// The job: the processes that run the program together, and the communicator that every MPI
// call of the program goes through.
#pragma once

#include <mpi.h>

#include <string_view>

#include "driver/phase_times.hpp"
#include "driver/user_lines.hpp"

namespace distributed {

inline constexpr std::string_view program = "bucket_sort_mpi";

// The process that reads standard input, speaks for the job and writes the report's frame.
inline constexpr int root = 0;

// This process's place in the job, and the times of its phases.
struct job {
  MPI_Comm communicator = MPI_COMM_NULL;
  int rank = 0;
  int processes = 1;
  driver::phase_times* phases = nullptr;  // never null in a job that join_world gave

  [[nodiscard]] bool is_root() const noexcept { return rank == root; }
};

// The job of every process that the launcher started, once MPI is initialised, whose phases are
// timed in phases.
[[nodiscard]] job join_world(driver::phase_times& phases) noexcept;

// "process N: ", which names this process at the head of the lines it writes about itself.
[[nodiscard]] driver::short_text process_name(const job& job) noexcept;

}  // namespace distributed
