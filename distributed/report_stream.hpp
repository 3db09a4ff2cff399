// The report to standard output: process 0 writes every line, the others send it their values.
#pragma once

#include "distributed/arguments.hpp"
#include "distributed/part.hpp"

namespace distributed {

// Process 0's room for the report: its block, the room of the lines its team's threads format,
// and two receive buffers; the others need none.
[[nodiscard]] report_buffers make_stream_buffers(int rank);

// Process 0 writes the separator, its own lines, then each other process's lines in process
// order as they arrive, in bounded chunks, formatted on its team's threads and written in order
// by itself, and the closing lines with the Time summed over the job; every other process sends
// it its sorted values. Gives each process's exit status.
[[nodiscard]] int report_to_standard_output(const part& own, const job& run,
                                            report_buffers& buffers, int rank, int processes);

}  // namespace distributed
