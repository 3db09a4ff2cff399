// bucket_sort_mpi: the bucket sort of bucket_sort spread over the processes of an MPI job. It
// takes the same argument and input and prints the same report; only the Time line differs.
//
// Usage: mpirun -np P bucket_sort_mpi THREAD_COUNT, with the count of values on standard input;
//        bucket_sort_mpi --help | -h | --version.
//
// The thread_count - 1 buckets are cut into P consecutive ranges, one per process, and so are the
// thread_count threads (at most sorting::max_team_size in all); each process sorts its buckets with
// a team of its share of the threads.
// Every process replays the generator's stream and keeps the values of its own buckets, so no
// value crosses the network on the way in; on the way out process 0 receives every other
// process's sorted values, in process order and in bounded chunks, and prints them as they come.
// A thread count below 2 takes one serial insertion sort, which process 0 runs alone.
#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "input.hpp"
#include "messages.hpp"
#include "report.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/insertion_sort.hpp"
#include "sorting/team_start.hpp"
#include "team_start_watch.hpp"
#include "values.hpp"
#include "waiting.hpp"

namespace {

constexpr std::string_view program = "bucket_sort_mpi";
constexpr int root = 0;

// Values in one message of the report. 256 KiB a message keeps the cost of each message small
// against its transfer, and process 0's two receive buffers small against its values.
constexpr int report_chunk_values = 1 << 16;
constexpr int report_tag = 1;

// What process 0 tells every process before any work: whether the job goes on, the exit status
// of a job that ends at once, the thread count and the count of values.
struct job {
  bool go_on = false;
  int status = 0;
  int thread_count = 0;
  int size = 0;
};

// What --help prints after the usage, in two parts around the largest team.
constexpr std::string_view help_before_team_bound =
    "\n"
    "       bucket_sort_mpi --help | -h | --version\n"
    "       run as: mpirun -np P bucket_sort_mpi THREAD_COUNT\n"
    "\n"
    "The sort of bucket_sort(1) spread over the P processes of an MPI job: it generates COUNT\n"
    "values, rand() % COUNT with the generator never seeded, sorts them and prints the report\n"
    "of bucket_sort THREAD_COUNT, whose Time line here sums the processor time of every process.\n"
    "\n"
    "THREAD_COUNT is a decimal integer, read like strtol and kept to its low 32 bits. Below 2,\n"
    "process 0 runs one insertion sort over the whole list. From 2 on, the value range is cut\n"
    "into THREAD_COUNT - 1 buckets of equal width, the buckets into P consecutive ranges, one per\n"
    "process, and the THREAD_COUNT threads (at most ";
constexpr std::string_view help_after_team_bound =
    " in all) likewise; each process\n"
    "insertion-sorts its buckets with an OpenMP team of its share. Process 0 reads the count\n"
    "and prints the report; the others send it their sorted values.\n"
    "\n"
    "Exit status: 0 when the run finishes; 1 on an error, with one line on standard error (from\n"
    "process 0, or from the process whose memory or team failed, which then ends the job); 2\n"
    "without an argument.\n";

// Process 0 reads the argument and the count and reports what is wrong with them, or answers
// --help and --version. input_closed: standard input was closed when the program started.
job read_job(int argc, char** argv, bool input_closed) {
  if (argc < 2) {
    return {.status = driver::fail_usage(program)};
  }
  const std::string_view first_argument = argv[1];
  if (first_argument == "--help" || first_argument == "-h") {
    return {.status = driver::print(
                program, {driver::usage_line(program), help_before_team_bound,
                          driver::decimal(sorting::max_team_size), help_after_team_bound})};
  }
  if (first_argument == "--version") {
    return {.status = driver::print(program, {"bucket_sort_mpi " BUCKET_SORT_VERSION "\n"})};
  }
  const int thread_count = driver::parse_thread_count(argv[1]);
  // The read of a closed standard input fails as bucket_sort's does.
  const driver::count_reading reading =
      input_closed
          ? driver::count_reading{.error = driver::count_error::read_failed, .read_errno = EBADF}
          : driver::read_count(stdin);
  if (reading.error != driver::count_error::none) {
    return {.status = driver::fail_count(program, reading)};
  }
  return {.go_on = true, .status = 0, .thread_count = thread_count, .size = reading.count};
}

job share_job(int rank, int argc, char** argv, bool input_closed) {
  std::array<int, 4> fields{};
  if (rank == root) {
    const job read = read_job(argc, argv, input_closed);
    fields = {read.go_on ? 1 : 0, read.status, read.thread_count, read.size};
  }
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ibcast(fields.data(), static_cast<int>(fields.size()), MPI_INT, root, MPI_COMM_WORLD,
             &request);
  distributed::wait_for(request);
  return {
      .go_on = fields[0] != 0, .status = fields[1], .thread_count = fields[2], .size = fields[3]};
}

// Whether any process of the job failed; every process learns the same answer.
bool any_failed(bool failed) {
  int local = failed ? 1 : 0;
  int global = 0;
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallreduce(&local, &global, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD, &request);
  distributed::wait_for(request);
  return global != 0;
}

// What one replay of the stream found: how many values it kept, and the stream's range.
struct stream_pick {
  std::size_t count = 0;
  int min = 0;
  int max = 0;
};

// Replays the stream of size values, keeping those in [bounds.lowest, bounds.highest] in order at
// kept, which has room for size values, unless kept is null.
stream_pick pick_values(int size, sorting::value_bounds bounds, int* kept) noexcept {
  driver::restart_values();
  stream_pick pick{.count = 0, .min = size, .max = -1};
  for (int i = 0; i < size; ++i) {
    const int value = driver::next_value(size);
    pick.min = std::min(pick.min, value);
    pick.max = std::max(pick.max, value);
    if (kept != nullptr && value >= bounds.lowest && value <= bounds.highest) {
      kept[pick.count++] = value;
    }
  }
  return pick;
}

// The buckets, and the values, that are this process's.
struct bucket_share {
  sorting::bucket_division division;  // of the process's own buckets
  sorting::value_bounds bounds;
  bool any = false;
};

bucket_share share_of(int min, int max, int bucket_count, int processes, int rank) {
  const sorting::bucket_division whole = sorting::divide_range(min, max, bucket_count);
  // Only the buckets that can hold a value are cut: past them every bucket is empty, and a cut
  // of the rest would leave all values to the first processes.
  const sorting::block own = sorting::static_block(whole.bucket_count, processes, rank);
  if (own.count == 0) {
    return {};
  }
  return {.division = sorting::buckets_of(whole, own),
          .bounds = sorting::bounds_of(whole, own, max),
          .any = true};
}

// A process's values, laid out for sorting, or what could not be allocated for them.
struct prepared_part {
  sorting::int_buffer array;
  sorting::int_buffer res;
  std::span<int> values;  // in res
  sorting::bucket_layout layout;
  std::clock_t start_time = 0;
  std::string_view failure;      // the memory that could not be had, or empty
  std::size_t failed_count = 0;  // the values that needed it, when failure is "values"
};

// The values of this process's buckets, picked out of the stream into room for size values.
struct picked_values {
  sorting::int_buffer array;
  std::size_t count = 0;
  bucket_share share;
};

// Replays the stream of size values and keeps those of this process's buckets; a null array
// when there are some and no room for them. Almost every stream of many values holds both 0 and
// size - 1, so one replay does; a second one replays with the true range when that guess was
// wrong.
picked_values pick_own_values(int size, int bucket_count, int processes, int rank) {
  picked_values picked{
      .array = {}, .count = 0, .share = share_of(0, size - 1, bucket_count, processes, rank)};
  // Room for as many values as the stream has, which the buckets of one process can hold; it is
  // touched only where they are written.
  const auto reserve = [&picked, size] {
    if (picked.share.any && !picked.array) {
      picked.array = driver::allocate_values(static_cast<std::size_t>(size));
    }
    return !picked.share.any || picked.array;
  };
  if (!reserve()) {
    return picked;
  }
  stream_pick pick = pick_values(size, picked.share.bounds, picked.array.get());
  if (pick.min != 0 || pick.max != size - 1) {
    picked.share = share_of(pick.min, pick.max, bucket_count, processes, rank);
    if (!reserve()) {
      return picked;
    }
    pick = pick_values(size, picked.share.bounds, picked.share.any ? picked.array.get() : nullptr);
  }
  picked.count = picked.share.any ? pick.count : 0;
  return picked;
}

// The bucket path: thread_count - 1 buckets, of which this process takes its range, and lays out
// its values in res. The replay of the stream that picks them out comes before the clock starts,
// as the generation does in bucket_sort.
prepared_part prepare_bucket_share(const job& run, int processes, int rank) {
  prepared_part part;
  std::optional<sorting::bucket_layout> layout;
  if (run.size > 0) {
    picked_values picked = pick_own_values(run.size, run.thread_count - 1, processes, rank);
    if (picked.share.any && !picked.array) {
      part.failure = "values";
      part.failed_count = static_cast<std::size_t>(run.size);
      return part;
    }
    part.array = std::move(picked.array);
    part.start_time = std::clock();
    part.res = driver::allocate_values(picked.count);
    if (!part.res) {
      part.failure = "values";
      part.failed_count = picked.count;
      return part;
    }
    part.values = std::span<int>(part.res.get(), picked.count);
    layout = sorting::distribute_by_division(std::span<const int>(part.array.get(), picked.count),
                                             picked.share.division, part.values);
  } else {
    part.start_time = std::clock();
    layout = sorting::distribute_by_division({}, {}, {});
  }
  if (!layout) {
    part.failure = "the bucket counters";
    return part;
  }
  part.layout = std::move(*layout);
  return part;
}

// The serial path: process 0 allocates and generates every value; the others have none.
prepared_part prepare_serially(const job& run, int rank) {
  prepared_part part;
  if (rank == root) {
    const auto count = static_cast<std::size_t>(run.size);
    part.array = driver::allocate_values(count);
    part.res = driver::allocate_values(count);
    if (!part.array || !part.res) {
      part.failure = "values";
      part.failed_count = count;
      return part;
    }
    part.values = std::span<int>(part.res.get(), count);
    driver::generate_values(std::span<int>(part.array.get(), count));
  }
  part.start_time = std::clock();
  return part;
}

// Writes the line that says what this process could not allocate.
int fail_allocation(const prepared_part& part, int rank) {
  const driver::decimal process(rank);
  if (part.failure == "values") {
    return driver::fail(program, driver::exit_failure,
                        {"process ", process, ": cannot allocate memory for ",
                         driver::decimal(static_cast<long long>(part.failed_count)), " values"});
  }
  return driver::fail(program, driver::exit_failure,
                      {"process ", process, ": cannot allocate memory for ", part.failure});
}

// Hands values to process 0 in chunks of report_chunk_values, the last one shorter (possibly
// empty), with two chunks in flight.
void send_values(std::span<const int> values) {
  std::array<MPI_Request, 2> in_flight{MPI_REQUEST_NULL, MPI_REQUEST_NULL};
  std::size_t sent = 0;
  for (std::size_t chunk = 0;; ++chunk) {
    const std::size_t length = std::min<std::size_t>(values.size() - sent, report_chunk_values);
    MPI_Request& request = in_flight[chunk % in_flight.size()];
    distributed::wait_for(request);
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
    distributed::wait_for(request);
  }
}

// Receives the chunks that process source hands over and writes each as it comes, the next one
// arriving while the last is written.
void report_values_of(int source, driver::report_output& out, int thread_number,
                      std::span<int> first_buffer, std::span<int> second_buffer) {
  std::array<std::span<int>, 2> buffers{first_buffer, second_buffer};
  std::array<MPI_Request, 2> pending{MPI_REQUEST_NULL, MPI_REQUEST_NULL};
  MPI_Irecv(buffers[0].data(), report_chunk_values, MPI_INT, source, report_tag, MPI_COMM_WORLD,
            pending.data());
  for (std::size_t chunk = 0;; ++chunk) {
    const std::size_t current = chunk % 2;
    MPI_Status status{};
    distributed::wait_for(pending[current], &status);
    int length = 0;
    MPI_Get_count(&status, MPI_INT, &length);
    const bool last = length < report_chunk_values;
    if (!last) {
      MPI_Irecv(buffers[1 - current].data(), report_chunk_values, MPI_INT, source, report_tag,
                MPI_COMM_WORLD, &pending[1 - current]);
    }
    driver::write_sorted_lines(out, thread_number,
                               buffers[current].first(static_cast<std::size_t>(length)));
    if (last) {
      return;
    }
  }
}

// The processor time of every process of the job over its span, in seconds, at process 0.
double total_seconds(std::clock_t start_time, std::clock_t end_time) {
  double local = static_cast<double>(end_time - start_time) / CLOCKS_PER_SEC;
  double total = 0;
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ireduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, root, MPI_COMM_WORLD, &request);
  distributed::wait_for(request);
  return total;
}

int run_job(int rank, int processes, int argc, char** argv, bool input_closed) {
  const job run = share_job(rank, argc, argv, input_closed);
  if (!run.go_on) {
    return run.status;
  }
  // Process 0's report buffers come first, so that a failure to get them stops the job before
  // any work.
  sorting::int_buffer chunk_room;
  std::unique_ptr<char[], sorting::free_deleter> block;  // NOLINT(modernize-avoid-c-arrays)
  bool report_room = true;
  if (rank == root) {
    chunk_room = driver::allocate_values(std::size_t{2} * report_chunk_values);
    block.reset(static_cast<char*>(std::malloc(driver::report_block_size)));
    report_room = chunk_room && block;
  }
  if (any_failed(!report_room)) {
    if (!report_room) {
      driver::fail(program, driver::exit_failure, {"cannot allocate memory for the report"});
    }
    return driver::exit_failure;
  }

  prepared_part part = run.thread_count > 1 ? prepare_bucket_share(run, processes, rank)
                                            : prepare_serially(run, rank);
  // The job starts the threads of bucket_sort's team, max_team_size at most: the bound is what
  // one machine can start, and a job often runs on one.
  const int job_threads = sorting::team_size_for(run.thread_count);
  const int team_size = run.thread_count > 1
                            ? std::max(sorting::static_block(job_threads, processes, rank).count,
                                       part.layout.bucket_count > 0 ? 1 : 0)
                            : 0;
  // "process N: ", which names this process in its lines about its team.
  constexpr std::size_t who_room = 32;  // the words and the longest rank
  std::array<char, who_room> who_words{};
  const std::string_view who(
      who_words.data(),
      driver::append_parts(who_words, 0, {"process ", driver::decimal(rank), ": "}));
  sorting::team_start_room room;
  if (part.failure.empty() && team_size > 0) {
    room = sorting::make_room_for_team(team_size);
  }
  const bool team_cannot_start = room.problem != sorting::team_start_problem::none;
  // Every process waits here for the others' word, so none is left waiting for one that failed.
  if (any_failed(!part.failure.empty() || team_cannot_start)) {
    if (team_cannot_start) {
      return driver::fail_team_start(program, who, team_size, room);
    }
    return part.failure.empty() ? driver::exit_failure : fail_allocation(part, rank);
  }
  if (team_size > 0) {
    // A runtime that cannot start the team ends this process, and mpirun then the job.
    const driver::team_start_watch watch(program, who, team_size);
    sorting::sort_buckets_in_team(part.values, part.layout.starts(), team_size);
  } else if (rank == root) {
    const std::span<int> array(part.array.get(), part.values.size());
    sorting::insertion_sort(array);
    std::copy(array.begin(), array.end(), part.values.begin());
  }

  if (rank != root) {
    send_values(part.values);
    (void)total_seconds(part.start_time, std::clock());
    return EXIT_SUCCESS;
  }

  driver::report_output out{.fd = STDOUT_FILENO,
                            .block = std::span<char>(block.get(), driver::report_block_size)};
  const int thread_number = sorting::calling_thread_number();
  const std::span<int> chunks(chunk_room.get(), std::size_t{2} * report_chunk_values);
  driver::write_separator(out);
  driver::write_sorted_lines(out, thread_number, part.values);
  for (int source = 1; source < processes; ++source) {
    report_values_of(source, out, thread_number, chunks.first(report_chunk_values),
                     chunks.last(report_chunk_values));
  }
  // The printing is part of the measured work, so the lines are written out before the clock
  // is read.
  (void)driver::flush(out);
  const double seconds = total_seconds(part.start_time, std::clock());

  driver::write_closing_lines(out, seconds, run.size, run.thread_count);
  if (!driver::flush(out)) {
    return driver::fail_write(program, out.error);
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  // The MPI runtime opens descriptors of its own, which would take the place of a closed standard
  // input and be read as the count. /dev/null holds the place instead.
  const bool input_closed = ::fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF;
  if (input_closed && ::open("/dev/null", O_RDONLY | O_CLOEXEC) != STDIN_FILENO) {
    return driver::fail(program, driver::exit_failure, {"cannot hold the place of standard input"});
  }
  if (MPI_Init(&argc, &argv) != MPI_SUCCESS) {
    return driver::fail(program, driver::exit_failure, {"cannot start the MPI runtime"});
  }
  int rank = 0;
  int processes = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &processes);
  const int status = run_job(rank, processes, argc, argv, input_closed);
  MPI_Finalize();
  return status;
}
