// The report to a file: every process writes its own lines at its place in the file through
// MPI-IO, and process 0 writes the report's frame.
#pragma once

#include <mpi.h>

#include "distributed/arguments.hpp"
#include "distributed/job.hpp"
#include "distributed/process_values.hpp"
#include "driver/report_buffers.hpp"
#include "sorting/parallel/backend.hpp"

namespace distributed {

// The report's file, open on every process of the job through MPI-IO, and through a descriptor
// of its own for the reservation of its room; closed, by all of them together, when it goes out
// of scope if the report has not closed it.
struct report_file {
  MPI_File file = MPI_FILE_NULL;
  int fd = -1;
  MPI_Offset first = 0;    // where this process's lines start, once placed
  MPI_Offset closing = 0;  // at process 0: where the closing lines start, once placed

  report_file() = default;
  report_file(const report_file&) = delete;
  report_file& operator=(const report_file&) = delete;
  ~report_file();
};

// Every process's memory for its lines: one block, and the memory of the lines that its team's
// threads format.
[[nodiscard]] driver::report_buffers allocate_file_buffers();

// Opens the arguments' file, which process 0 has created empty, on every process of the job.
// False when a process cannot open it (on a host that does not see it, say), after process 0's
// line about it; every process returns the same answer.
[[nodiscard]] bool open_report_file(const job& job, const job_arguments& arguments,
                                    report_file& opened);

// Places every process's lines in the file, once the values of every process's buckets are
// known (their order does not matter: a line's length follows from its value):
// - process 0's after the separator;
// - every other process's at the offset that the byte counts of the lines of the processes
//   before it give;
// - the closing lines after the last.
// Every process reserves the room of its lines there, so that a file system without room says so
// before any line is written; false then, after process 0's line about it. Every process returns
// the same answer.
[[nodiscard]] bool place_lines(const job& job, const job_arguments& arguments,
                               const process_values& values, report_file& opened);

// Writes the report into the placed file, the values sorted, with team the sort's team:
// - process 0 the separator;
// - every process its own lines in blocks, as soon as its sort is done;
// - process 0 the closing lines with the Time summed over the job, once every process's lines
//   are written.
// A job that fails leaves no closing lines in the file; process 0 says why. This process's report
// phase ends at the processor reading that ends the Time line's span of the process. Gives each
// process's exit status.
[[nodiscard]] int report_to_file(const job& job, const job_arguments& arguments,
                                 const process_values& values, sorting::kept_team team,
                                 report_file& opened, const driver::report_buffers& buffers);

}  // namespace distributed
