// The report to standard output: process 0 writes every line, the others send it their values.
#pragma once

#include "distributed/arguments.hpp"
#include "distributed/job.hpp"
#include "distributed/process_values.hpp"
#include "driver/report_buffers.hpp"
#include "sorting/buffer.hpp"
#include "sorting/parallel/backend.hpp"

namespace distributed {

// Process 0's memory for the report: its text buffers and two messages of values to receive
// into; the other processes need none.
struct stdout_buffers {
  driver::report_buffers text{};
  sorting::int_buffer received{};

  // Whether this process has all that it needs.
  [[nodiscard]] bool complete(const job& job) const noexcept;
};

[[nodiscard]] stdout_buffers allocate_stdout_buffers(const job& job);

// Writes the report, the values sorted, with team the sort's team: process 0 writes the separator,
// its own lines, then each other process's lines in process order as they arrive, in messages of
// a bounded count of values, formatted on its team's threads and written in order by itself, and
// the closing lines with the Time summed over the job; every other process sends it its sorted
// values. This process's report phase ends at the processor reading that ends the Time line's
// span of the process. Then the job agrees on whether process 0's writes failed, and gives each
// process's exit status.
[[nodiscard]] int report_to_standard_output(const job& job, const job_arguments& arguments,
                                            const process_values& values, sorting::kept_team team,
                                            const stdout_buffers& buffers);

}  // namespace distributed
