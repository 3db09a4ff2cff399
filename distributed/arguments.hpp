// The job's arguments: process 0 reads the command line and the count, answers --help and
// --version, creates the output file, and every process learns the job.
#pragma once

#include <array>
#include <cstddef>

#include "distributed/job.hpp"

namespace distributed {

// Room for the path of --output FILE with its terminating null: the kernel takes no longer path.
inline constexpr std::size_t path_capacity = 4096;

// What process 0 tells every process before any work.
struct job_arguments {
  bool has_work = false;  // false: the job ends at once with status
  int status = 0;
  int thread_count = 0;
  int size = 0;
  std::array<char, path_capacity> output{};  // the report's file, null-terminated; empty: stdout

  [[nodiscard]] bool to_file() const noexcept { return output[0] != '\0'; }
  [[nodiscard]] const char* output_path() const noexcept { return output.data(); }
};

// Process 0 reads argv and the count from standard input (input_closed: standard input was
// closed when the program started) and, for a job with --output FILE, creates FILE empty, so
// that a file that cannot be written is found before any work; it writes the line of whatever is
// wrong. Every process returns the same arguments.
[[nodiscard]] job_arguments learn_arguments(const job& job, int argc, char** argv,
                                            bool input_closed);

}  // namespace distributed
