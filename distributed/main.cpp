// bucket_sort_mpi: the bucket sort of bucket_sort spread over the processes of an MPI job. It
// takes the same argument and input and prints the same report; only the Time line differs.
//
// Usage: mpirun -np P bucket_sort_mpi THREAD_COUNT [--output FILE | --output=FILE | -o FILE],
//        with the count of values on standard input; bucket_sort_mpi --help | -h | --version.
//
// The job's steps, in the order that main calls them, are each in a file of their own;
// docs/steps.md names them. A thread count below 2 takes one serial insertion sort, which process 0
// runs alone over every value.
#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "distributed/agreement.hpp"
#include "distributed/arguments.hpp"
#include "distributed/exchange.hpp"
#include "distributed/job.hpp"
#include "distributed/process_values.hpp"
#include "distributed/report_file.hpp"
#include "distributed/report_stdout.hpp"
#include "distributed/stream_share.hpp"
#include "driver/machine.hpp"
#include "driver/output.hpp"
#include "driver/phase_times.hpp"
#include "driver/report_buffers.hpp"
#include "driver/sort_values.hpp"
#include "driver/user_lines.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/parallel/backend.hpp"
#include "sorting/static_cut.hpp"

namespace {

using distributed::job;
using distributed::job_arguments;
using distributed::program;

// This process's team: its slice of bucket_sort's team, which the job starts in all, of
// sorting::team_size_for threads: the bound is what one machine can start, and a job often runs
// on one.
int team_size_of(const job& job, const job_arguments& arguments) {
  return sorting::static_slice(sorting::team_size_for(arguments.thread_count), job.processes,
                               job.rank)
      .count;
}

// The threads of this process's linear phases over items items: at most its slice of the job's
// threads, as its team, bounded as bucket_sort bounds its own.
int linear_workers(const job& job, const job_arguments& arguments, std::size_t items) {
  return arguments.thread_count > 1 ? sorting::workers_for(team_size_of(job, arguments), items) : 1;
}

// The bucket path: each process generates its share, and receives the values of its buckets,
// laid out by bucket. Nothing when any process lacked memory, after the line of each that did.
std::optional<distributed::process_values> prepare_buckets(const job& job,
                                                           const job_arguments& arguments) {
  const auto share_size = static_cast<std::size_t>(
      sorting::static_slice(arguments.size, job.processes, job.rank).count);
  // A process's buckets hold about its share of the values, so the exchange takes as many
  // workers as the generation.
  const int workers = linear_workers(job, arguments, share_size);
  std::optional<distributed::stream_share> share =
      distributed::generate_share(job, arguments.size, workers);
  if (!share) {
    return std::nullopt;
  }
  if (share->range.any()) {
    return distributed::exchange_values(job, std::move(*share), arguments.thread_count - 1, workers,
                                        driver::second_level_cache_bytes());
  }
  distributed::process_values none{.start_time = share->start_time};
  std::optional<sorting::bucket_layout> layout = sorting::distribute_by_division({}, {}, {});
  if (layout) {
    none.layout = std::move(*layout);
  }
  if (distributed::any_short(job, layout ? distributed::shortage{}
                                         : distributed::shortage{.what = "the bucket counters"})) {
    return std::nullopt;
  }
  return none;
}

// The job's agreement on whether any process failed, for driver::sort_values: the line of a
// process whose team cannot start is its own.
bool agree_on_sort(const void* context, std::string_view line) {
  const auto say = [line](int /*error*/) { driver::write_error_line(line); };
  return distributed::agree_on_failure(*static_cast<const job*>(context), line.empty() ? 0 : 1,
                                       distributed::said_by::each_that_failed, say) != 0;
}

// Sorts this process's values: its buckets, with a team of its slice of the threads, or on the
// serial path the whole list at process 0.
driver::sort_outcome sort_process_values(const job& job, const job_arguments& arguments,
                                         const distributed::process_values& values) {
  // A process with buckets starts a team even where its slice of the threads is empty.
  const int team_size =
      arguments.thread_count > 1
          ? std::max(team_size_of(job, arguments), values.layout.bucket_count > 0 ? 1 : 0)
          : 0;
  // A runtime that cannot start the team ends this process, and mpirun then the job. The name of
  // this process outlives the sort.
  const driver::short_text who = distributed::process_name(job);
  const driver::sort_input input{
      .array =
          std::span<int>(values.array_buffer.get(), values.array_buffer ? values.res.size() : 0),
      .res = values.res,
      .bucket_start = team_size > 0 ? values.layout.starts() : std::span<const int>(),
      .team_size = team_size};
  driver::enter_phase(*job.phases, driver::timed_phase::sort);
  return driver::sort_values(program, who, input, {.agree = agree_on_sort, .context = &job});
}

// The values of this process, laid out for sorting, on either path. Nothing when any process
// lacked memory, after the line of each that did.
std::optional<distributed::process_values> prepare_values(const job& job,
                                                          const job_arguments& arguments) {
  driver::enter_phase(*job.phases, driver::timed_phase::generation);
  return arguments.thread_count > 1 ? prepare_buckets(job, arguments)
                                    : distributed::take_whole_stream(job, arguments.size);
}

// What of the report's memory a process could not have, for the job's agreement.
distributed::shortage report_shortage(bool complete) {
  return complete ? distributed::shortage{} : distributed::shortage{.what = "the report"};
}

// The steps of a job after its report's buffers, whichever the report's destination: the
// agreement on whether every process had its buffers (buffers_complete here), its values laid
// out, then before_sort(values), which may stop the job with false, the sort, and
// report(values, team) in the report's phase, whose status is the job's.
template <class BeforeSort, class Report>
int sort_then_report(const job& job, const job_arguments& arguments, bool buffers_complete,
                     const BeforeSort& before_sort, const Report& report) {
  if (distributed::any_short(job, report_shortage(buffers_complete))) {
    return driver::exit_failure;
  }
  const std::optional<distributed::process_values> values = prepare_values(job, arguments);
  if (!values || !before_sort(*values)) {
    return driver::exit_failure;
  }
  const driver::sort_outcome sorted = sort_process_values(job, arguments, *values);
  if (sorted.status) {
    return *sorted.status;
  }
  driver::enter_phase(*job.phases, driver::timed_phase::report);
  return report(*values, sorted.team);
}

// The job whose report goes to a file.
int run_to_file(const job& job, const job_arguments& arguments) {
  distributed::report_file file;
  if (!distributed::open_report_file(job, arguments, file)) {
    return driver::exit_failure;
  }
  // The report's buffers come first, so that a failure to get them stops the job before any
  // work.
  const driver::report_buffers buffers = distributed::allocate_file_buffers();
  // The lines' places in the file follow from the values alone, so every process can write its
  // lines as soon as its own sort is done, while the others still sort. Placing them belongs
  // to the report's phase.
  const auto place_lines = [&](const distributed::process_values& values) {
    driver::enter_phase(*job.phases, driver::timed_phase::report);
    return distributed::place_lines(job, arguments, values, file);
  };
  const auto report = [&](const distributed::process_values& values, sorting::kept_team team) {
    return distributed::report_to_file(job, arguments, values, team, file, buffers);
  };
  return sort_then_report(job, arguments, buffers.complete(), place_lines, report);
}

// The job whose report goes to standard output.
int run_to_standard_output(const job& job, const job_arguments& arguments) {
  // The report's buffers come first, so that a failure to get them stops the job before any
  // work.
  const distributed::stdout_buffers buffers = distributed::allocate_stdout_buffers(job);
  const auto nothing_before_sort = [](const distributed::process_values& /*values*/) {
    return true;
  };
  const auto report = [&](const distributed::process_values& values, sorting::kept_team team) {
    return distributed::report_to_standard_output(job, arguments, values, team, buffers);
  };
  return sort_then_report(job, arguments, buffers.complete(job), nothing_before_sort, report);
}

// The job's end where the MPI library cannot be called while other threads of the process run:
// every process finds it, and process 0 says so.
int refuse_single_threaded_library(const job& job) {
  const auto say = [](int /*error*/) {
    (void)driver::fail(program, driver::exit_failure,
                       {"the MPI library cannot be used beside a team of threads "
                        "(it grants less than MPI_THREAD_FUNNELED)"});
  };
  (void)distributed::agree_on_failure(job, 1, distributed::said_by::root, say);
  return driver::exit_failure;
}

// The job's agreement on this process's error with its phase times file, an errno or 0; a
// process that failed writes its line, what it was doing followed by the file and the reason.
// True when no process failed.
bool agree_on_phase_times(const job& job, int error, std::string_view doing) {
  const auto say = [&job, doing](int failed) {
    (void)driver::fail(
        program, driver::exit_failure,
        {distributed::process_name(job), doing, job.phases->path, ": ", std::strerror(failed)});
  };
  return distributed::agree_on_failure(job, error, distributed::said_by::each_that_failed, say) ==
         0;
}

// Opens this process's phase times file, where the variable names one, and the job learns
// whether every process could. Every process calls it together, also one without the variable,
// which a launcher may hand to some processes only. False after the line of each that could not.
bool open_phase_times_of_job(const job& job) {
  return agree_on_phase_times(job, driver::open_phase_times(*job.phases),
                              "cannot open the phase times file ");
}

// Appends this process's line of phase times, once the report is complete, and gives the exit
// status. Every process calls it together, as open_phase_times_of_job.
int write_phase_times_of_job(const job& job, const job_arguments& arguments) {
  const int error = driver::write_phase_times(*job.phases, driver::bucket_sort_mpi_phases,
                                              arguments.size, arguments.thread_count, job.rank);
  return agree_on_phase_times(job, error, "cannot write the phase times to ")
             ? EXIT_SUCCESS
             : driver::exit_failure;
}

int run_job(const job& job, int argc, char** argv, bool input_closed) {
  const job_arguments arguments = distributed::learn_arguments(job, argc, argv, input_closed);
  if (!arguments.has_work) {
    return arguments.status;
  }
  if (!open_phase_times_of_job(job)) {
    return driver::exit_failure;
  }
  const int status =
      arguments.to_file() ? run_to_file(job, arguments) : run_to_standard_output(job, arguments);
  return status == EXIT_SUCCESS ? write_phase_times_of_job(job, arguments) : status;
}

}  // namespace

int main(int argc, char** argv) {
  driver::report_file_size_limit_as_write_error();
  // The MPI runtime opens descriptors of its own, which would take the place of a closed standard
  // input and be read as the count. /dev/null holds the place instead.
  const bool input_closed = ::fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF;
  if (input_closed && ::open("/dev/null", O_RDONLY | O_CLOEXEC) != STDIN_FILENO) {
    return driver::fail(program, driver::exit_failure, {"cannot hold the place of standard input"});
  }
  // The report file's writes go through Open MPI's ROMIO rather than its own ompio, which prints
  // a line of its own on every failed write before the program's, and takes a write cut short by
  // the file size limit for a full disk. Open MPI reads the choice at MPI's start; one that the
  // user made (mpirun --mca io, OMPI_MCA_io) stands.
  (void)::setenv("OMPI_MCA_io", "romio321", 0);
  // Only the initial thread calls MPI, also while the team's threads run.
  int thread_support = MPI_THREAD_SINGLE;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &thread_support) != MPI_SUCCESS) {
    return driver::fail(program, driver::exit_failure, {"cannot start the MPI runtime"});
  }
  driver::phase_times phases;
  const job world = distributed::join_world(phases);
  const int status = thread_support < MPI_THREAD_FUNNELED
                         ? refuse_single_threaded_library(world)
                         : run_job(world, argc, argv, input_closed);
  MPI_Finalize();
  return status;
}
