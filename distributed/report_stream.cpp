#include "distributed/report_stream.hpp"

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <span>

#include "distributed/agreement.hpp"
#include "distributed/arguments.hpp"
#include "distributed/part.hpp"
#include "distributed/phase_marks.hpp"
#include "distributed/waiting.hpp"
#include "driver/messages.hpp"
#include "driver/report.hpp"
#include "driver/values.hpp"
#include "sorting/parallel.hpp"

namespace distributed {
namespace {

// Values in one message of the report. 1 MiB a message keeps the cost of each message small
// against its transfer, and gives each of process 0's threads many lines to format; its two
// receive buffers stay small against its values.
constexpr int report_chunk_values = 1 << 18;
constexpr int report_tag = 1;

// Hands values to process 0 in chunks of report_chunk_values, the last one shorter (possibly
// empty), with two chunks in flight.
void send_values(std::span<const int> values) {
  std::array<MPI_Request, 2> in_flight{MPI_REQUEST_NULL, MPI_REQUEST_NULL};
  std::size_t sent = 0;
  for (std::size_t chunk = 0;; ++chunk) {
    const std::size_t length = std::min<std::size_t>(values.size() - sent, report_chunk_values);
    MPI_Request& request = in_flight[chunk % in_flight.size()];
    wait_for(request);
    // MPI takes a pointer to non-const for the send buffer, which it only reads.
    MPI_Isend(
        const_cast<int*>(values.data() + sent),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        static_cast<int>(length), MPI_INT, root, report_tag, MPI_COMM_WORLD, &request);
    sent += length;
    if (length < report_chunk_values) {
      break;
    }
  }
  for (MPI_Request& request : in_flight) {
    wait_for(request);
  }
}

// Where process 0 formats its lines, and on how many threads.
struct line_formatting {
  int thread_number = 0;
  int workers = 1;
  std::span<char> lines;  // the room of the lines formatted ahead of their writing
};

// Writes the lines of values, formatted on the team's threads.
void write_lines(driver::report_output& out, const line_formatting& formatting,
                 std::span<const int> values) {
  driver::write_sorted_lines_in_parallel(out, formatting.thread_number, values, formatting.workers,
                                         formatting.lines);
}

// Receives the chunks that process source hands over and writes each as it comes, the next one
// arriving while the last is written.
void report_values_of(int source, driver::report_output& out, const line_formatting& formatting,
                      std::span<int> first_buffer, std::span<int> second_buffer) {
  std::array<std::span<int>, 2> buffers{first_buffer, second_buffer};
  std::array<MPI_Request, 2> pending{MPI_REQUEST_NULL, MPI_REQUEST_NULL};
  MPI_Irecv(buffers[0].data(), report_chunk_values, MPI_INT, source, report_tag, MPI_COMM_WORLD,
            pending.data());
  for (std::size_t chunk = 0;; ++chunk) {
    const std::size_t current = chunk % 2;
    MPI_Status status{};
    wait_for(pending[current], &status);
    int length = 0;
    MPI_Get_count(&status, MPI_INT, &length);
    const bool last = length < report_chunk_values;
    if (!last) {
      MPI_Irecv(buffers[1 - current].data(), report_chunk_values, MPI_INT, source, report_tag,
                MPI_COMM_WORLD, &pending[1 - current]);
    }
    write_lines(out, formatting, buffers[current].first(static_cast<std::size_t>(length)));
    if (last) {
      return;
    }
  }
}

}  // namespace

report_buffers make_stream_buffers(int rank) {
  report_buffers buffers;
  if (rank != root) {
    buffers.ready = true;
    return buffers;
  }
  buffers.chunks = driver::allocate_values(std::size_t{2} * report_chunk_values);
  buffers.block.reset(static_cast<char*>(std::malloc(driver::report_block_size)));
  buffers.block_size = driver::report_block_size;
  buffers.lines.reset(static_cast<char*>(std::malloc(driver::parallel_report_capacity)));
  buffers.lines_size = driver::parallel_report_capacity;
  buffers.ready = buffers.chunks && buffers.block && buffers.lines;
  return buffers;
}

int report_to_standard_output(const part& own, const job& run, report_buffers& buffers, int rank,
                              int processes) {
  if (rank != root) {
    send_values(own.res);
    mark_phase_end("write");
    (void)total_seconds(own.start_time, std::clock());
    return EXIT_SUCCESS;
  }
  // A launcher's pipe takes more at a time.
  driver::widen_pipe(STDOUT_FILENO);
  driver::report_output out{.fd = STDOUT_FILENO, .block = buffers.block_span()};
  const line_formatting formatting{.thread_number = sorting::calling_thread_number(),
                                   .workers = own.workers,
                                   .lines = buffers.lines_span()};
  const std::span<int> chunks(buffers.chunks.get(), std::size_t{2} * report_chunk_values);
  driver::write_separator(out);
  write_lines(out, formatting, own.res);
  for (int source = 1; source < processes; ++source) {
    report_values_of(source, out, formatting, chunks.first(report_chunk_values),
                     chunks.last(report_chunk_values));
  }
  // The printing is part of the measured work, so the lines are written out before the clock
  // is read.
  (void)driver::flush(out);
  mark_phase_end("write");
  const double seconds = total_seconds(own.start_time, std::clock());

  driver::write_closing_lines(out, seconds, run.size, run.thread_count);
  if (!driver::flush(out)) {
    return driver::fail_write(program, out.error);
  }
  return EXIT_SUCCESS;
}

}  // namespace distributed
