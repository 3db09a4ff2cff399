// bucket_sort_mpi: the bucket sort of bucket_sort spread over the processes of an MPI job. It
// takes the same argument and input and prints the same report; only the Time line differs.
//
// Usage: mpirun -np P bucket_sort_mpi THREAD_COUNT [--output FILE | --output=FILE | -o FILE],
//        with the count of values on standard input; bucket_sort_mpi --help | -h | --version.
//
// The job's steps, each in a file of its own:
//   arguments.cpp     process 0 reads the arguments and the count, and every process learns them;
//   stream_share.cpp  each process generates its slice of the stream, and the job its range;
//   exchange.cpp      each value goes to the process whose buckets hold it, in one all-to-all;
//                     each process then sorts its buckets with a team of its share of the threads;
//   report_stream.cpp the report on standard output, all of it written by process 0, or
//   report_file.cpp   the report in a file, each process writing its own lines through MPI-IO.
// A thread count below 2 takes one serial insertion sort, which process 0 runs alone over every
// value.
#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "distributed/agreement.hpp"
#include "distributed/arguments.hpp"
#include "distributed/exchange.hpp"
#include "distributed/part.hpp"
#include "distributed/phase_marks.hpp"
#include "distributed/report_file.hpp"
#include "distributed/report_stream.hpp"
#include "distributed/stream_share.hpp"
#include "driver/messages.hpp"
#include "driver/report.hpp"
#include "driver/sort_values.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/parallel.hpp"
#include "sorting/static_cut.hpp"
#include "sorting/team_start.hpp"

namespace {

using distributed::program;
using distributed::root;

// "process N: ", which names a process at the head of the lines it writes about itself.
struct process_words {
  explicit process_words(int rank) noexcept
      : length(driver::append_parts(words, 0, {"process ", driver::decimal(rank), ": "})) {}
  operator std::string_view() const noexcept { return {words.data(), length}; }

  static constexpr std::size_t capacity = 32;  // the words and the longest rank
  std::array<char, capacity> words{};
  std::size_t length;
};

// Writes the line that says what this process could not allocate.
int fail_allocation(const distributed::part& own, int rank) {
  if (own.missing.what == "values") {
    return driver::fail(program, driver::exit_failure,
                        {process_words(rank), "cannot allocate memory for ",
                         driver::decimal(static_cast<long long>(own.missing.count)), " values"});
  }
  return driver::fail(program, driver::exit_failure,
                      {process_words(rank), "cannot allocate memory for ", own.missing.what});
}

// This process's share of the threads of bucket_sort's team, which the job starts in all,
// max_team_size at most: the bound is what one machine can start, and a job often runs on one.
int team_share(const distributed::job& run, int processes, int rank) {
  return sorting::static_slice(sorting::team_size_for(run.thread_count), processes, rank).count;
}

// The threads of this process's linear phases over items items: at most its share of the job's
// threads, as its team, bounded as bucket_sort bounds its own.
int linear_workers(const distributed::job& run, int processes, int rank, std::size_t items) {
  return run.thread_count > 1 ? sorting::workers_for(team_share(run, processes, rank), items) : 1;
}

// The bucket path: each process generates its share, and receives the values of its buckets,
// laid out by bucket.
distributed::part prepare_buckets(const distributed::job& run, int processes, int rank) {
  const auto share_size =
      static_cast<std::size_t>(sorting::static_slice(run.size, processes, rank).count);
  // A process's buckets hold about its share of the values, so the exchange takes as many
  // workers as the generation.
  const int workers = linear_workers(run, processes, rank, share_size);
  distributed::stream_share share = distributed::generate_share(run.size, processes, rank, workers);
  distributed::mark_phase_end("generation");
  if (share.any_failed) {
    return {.start_time = share.start_time, .missing = share.missing, .job_failed = true};
  }
  if (!share.range.any()) {
    distributed::part none{.start_time = share.start_time};
    std::optional<sorting::bucket_layout> layout = sorting::distribute_by_division({}, {}, {});
    if (layout) {
      none.layout = std::move(*layout);
    } else {
      none.missing = {.what = "the bucket counters"};
    }
    return none;
  }
  return distributed::exchange_values(std::move(share), run.thread_count - 1, processes, rank,
                                      workers);
}

// The job's end where the MPI library cannot be called while other threads of the process run:
// process 0 says so.
int refuse_single_threaded_library(int rank) {
  if (rank != root) {
    return driver::exit_failure;
  }
  return driver::fail(program, driver::exit_failure,
                      {"the MPI library cannot be used beside a team of threads "
                       "(it grants less than MPI_THREAD_FUNNELED)"});
}

int run_job(int rank, int processes, int argc, char** argv, bool input_closed) {
  const distributed::job run = distributed::share_job(rank, argc, argv, input_closed);
  distributed::mark_phase_end("arguments");
  if (!run.has_work) {
    return run.status;
  }
  distributed::report_file file;
  if (run.to_file() && !distributed::open_report_file(run, rank, file)) {
    return driver::exit_failure;
  }
  distributed::mark_phase_end("open");
  // The report's buffers come first, so that a failure to get them stops the job before any
  // work.
  distributed::report_buffers buffers =
      run.to_file() ? distributed::make_file_buffers() : distributed::make_stream_buffers(rank);
  if (distributed::any_failed(!buffers.ready)) {
    if (!buffers.ready) {
      driver::fail(program, driver::exit_failure,
                   {process_words(rank), "cannot allocate memory for the report"});
    }
    return driver::exit_failure;
  }

  distributed::part own = run.thread_count > 1 ? prepare_buckets(run, processes, rank)
                                               : distributed::take_whole_stream(run.size, rank);
  // A process with buckets starts a team even where its share of the threads is none.
  const int team_size = run.thread_count > 1 ? std::max(team_share(run, processes, rank),
                                                        own.layout.bucket_count > 0 ? 1 : 0)
                                             : 0;
  // Every process's word on its memory, unless all know already, before the lines are placed and
  // any team starts, so that none is left waiting for one that failed.
  if (own.job_failed || distributed::any_failed(!own.missing.what.empty())) {
    return own.missing.what.empty() ? driver::exit_failure : fail_allocation(own, rank);
  }
  // The lines' places in the file follow from the values alone, so every process can write its
  // lines as soon as its own sort is done, while the others still sort.
  if (run.to_file() && !distributed::place_lines(own, run, file, rank)) {
    return driver::exit_failure;
  }
  distributed::mark_phase_end("placing");
  // A runtime that cannot start the team ends this process, and mpirun then the job. The words
  // that name this process outlive the sort.
  const process_words who(rank);
  const driver::sort_input input{
      .array = std::span<int>(own.array_buffer.get(), own.array_buffer ? own.res.size() : 0),
      .res = own.res,
      .bucket_start = team_size > 0 ? own.layout.starts() : std::span<const int>(),
      .team_size = team_size};
  if (const std::optional<int> status =
          driver::sort_values(program, who, input, distributed::any_failed)) {
    return *status;
  }
  distributed::mark_phase_end("sort");
  return run.to_file() ? distributed::report_to_file(own, run, file, buffers, rank)
                       : distributed::report_to_standard_output(own, run, buffers, rank, processes);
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
  // Only the initial thread calls MPI, also while the team's threads run.
  int thread_support = MPI_THREAD_SINGLE;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &thread_support) != MPI_SUCCESS) {
    return driver::fail(program, driver::exit_failure, {"cannot start the MPI runtime"});
  }
  distributed::mark_phase_end("launch");
  int rank = 0;
  int processes = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &processes);
  const int status = thread_support < MPI_THREAD_FUNNELED
                         ? refuse_single_threaded_library(rank)
                         : run_job(rank, processes, argc, argv, input_closed);
  MPI_Finalize();
  distributed::mark_phase_end("finalize");
  distributed::print_phase_marks_if_recorded(rank);
  return status;
}
