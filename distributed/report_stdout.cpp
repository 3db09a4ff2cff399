#include "distributed/report_stdout.hpp"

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
#include "distributed/job.hpp"
#include "distributed/process_values.hpp"
#include "distributed/waiting.hpp"
#include "driver/output.hpp"
#include "driver/phase_times.hpp"
#include "driver/report.hpp"
#include "driver/report_buffers.hpp"
#include "driver/timing.hpp"
#include "driver/user_lines.hpp"
#include "driver/values.hpp"
#include "sorting/parallel/backend.hpp"

namespace distributed {
namespace {

// Values in one message of the report. 1 MiB a message keeps the cost of each message small
// against its transfer, and gives each of process 0's threads many lines to format; its two
// messages of received values stay small against its values.
constexpr int message_values = 1 << 18;
// Process 0 receives into two messages, the next one arriving while the last is written.
constexpr std::size_t received_values = std::size_t{2} * message_values;
constexpr int report_tag = 1;

// Hands values to process 0 in messages of message_values, the last one shorter (possibly
// empty), with two messages in flight.
void send_values(const job& job, std::span<const int> values) {
  std::array<MPI_Request, 2> in_flight{MPI_REQUEST_NULL, MPI_REQUEST_NULL};
  std::size_t sent = 0;
  for (std::size_t message = 0;; ++message) {
    const std::size_t length = std::min<std::size_t>(values.size() - sent, message_values);
    MPI_Request& request = in_flight[message % in_flight.size()];
    wait_for(request);
    // MPI takes a pointer to non-const for the send buffer, which it only reads.
    MPI_Isend(
        const_cast<int*>(values.data() + sent),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        static_cast<int>(length), MPI_INT, root, report_tag, job.communicator, &request);
    sent += length;
    if (length < message_values) {
      break;
    }
  }
  for (MPI_Request& request : in_flight) {
    wait_for(request);
  }
}

// Receives the messages that process source sends and writes each one's lines as it comes, the
// next one arriving while the last is written.
void report_values_of(const job& job, int source, driver::report_output& out, int thread_number,
                      const driver::line_formatting& formatting, std::span<int> first_message,
                      std::span<int> second_message) {
  std::array<std::span<int>, 2> messages{first_message, second_message};
  std::array<MPI_Request, 2> pending{MPI_REQUEST_NULL, MPI_REQUEST_NULL};
  MPI_Irecv(messages[0].data(), message_values, MPI_INT, source, report_tag, job.communicator,
            pending.data());
  for (std::size_t message = 0;; ++message) {
    const std::size_t current = message % 2;
    MPI_Status status{};
    wait_for(pending[current], &status);
    int length = 0;
    MPI_Get_count(&status, MPI_INT, &length);
    const bool last = length < message_values;
    if (!last) {
      MPI_Irecv(messages[1 - current].data(), message_values, MPI_INT, source, report_tag,
                job.communicator, &pending[1 - current]);
    }
    driver::write_sorted_lines_in_parallel(
        out, thread_number, messages[current].first(static_cast<std::size_t>(length)), formatting);
    if (last) {
      return;
    }
  }
}

// The job's agreement on whether process 0 wrote the report, given the errno of its write (0 at
// every other process), and the exit status.
int agree_on_written(const job& job, int write_error) {
  const auto say = [](int error) { (void)driver::fail_write(program, error); };
  return agree_on_failure(job, write_error, said_by::root, say) == 0 ? EXIT_SUCCESS
                                                                     : driver::exit_failure;
}

}  // namespace

bool stdout_buffers::complete(const job& job) const noexcept {
  return !job.is_root() || (received && text.complete());
}

stdout_buffers allocate_stdout_buffers(const job& job) {
  if (!job.is_root()) {
    return {};
  }
  return {.text = driver::allocate_report_buffers(driver::report_block_size, true),
          .received = driver::allocate_values(received_values)};
}

int report_to_standard_output(const job& job, const job_arguments& arguments,
                              const process_values& values, sorting::kept_team team,
                              const stdout_buffers& buffers) {
  if (!job.is_root()) {
    send_values(job, values.res);
    const std::clock_t end_time = driver::read_processor_clock();
    driver::leave_phase(*job.phases, end_time);
    (void)total_seconds(job, values.start_time, end_time);
    return agree_on_written(job, 0);
  }
  // A launcher's pipe takes more at a time.
  driver::widen_pipe(STDOUT_FILENO);
  driver::report_output out{.fd = STDOUT_FILENO, .block = buffers.text.block_span()};
  const driver::line_formatting formatting{
      .workers = values.workers, .buffer = buffers.text.lines_span(), .team = team};
  const std::span<int> received(buffers.received.get(), received_values);
  const int thread_number = sorting::calling_thread_number();
  driver::write_separator(out);
  driver::write_sorted_lines_in_parallel(out, thread_number, values.res, formatting);
  for (int source = 1; source < job.processes; ++source) {
    report_values_of(job, source, out, thread_number, formatting, received.first(message_values),
                     received.last(message_values));
  }
  const std::clock_t end_time = driver::flush_then_read_clock(out);
  driver::leave_phase(*job.phases, end_time);
  const double seconds = total_seconds(job, values.start_time, end_time);

  driver::write_closing_lines(out, seconds, arguments.size, arguments.thread_count);
  (void)driver::flush(out);
  return agree_on_written(job, out.error);
}

}  // namespace distributed
