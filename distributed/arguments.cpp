#include "distributed/arguments.hpp"

#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "distributed/agreement.hpp"
#include "distributed/job.hpp"
#include "distributed/waiting.hpp"
#include "driver/input.hpp"
#include "driver/user_lines.hpp"

namespace distributed {
namespace {

// What --help prints after the usage, in two pieces around the largest team.
constexpr std::string_view help_before_team_bound =
    "\n"
    "       bucket_sort_mpi --help | -h | --version\n"
    "       run as: mpirun -np P bucket_sort_mpi THREAD_COUNT [--output FILE | -o FILE]\n"
    "\n"
    "The sort of bucket_sort(1) spread over the P processes of an MPI job: it reads COUNT, the\n"
    "count of values, from standard input, generates COUNT values, rand() % COUNT with the\n"
    "generator never seeded, sorts them and prints the report of bucket_sort THREAD_COUNT, whose\n"
    "Time line here sums the processor time of every process.\n"
    "\n"
    "THREAD_COUNT is the first argument that is not an option, a decimal integer, read like\n"
    "strtol and kept to its low 32 bits. Below 2, process 0 generates every value and runs one\n"
    "insertion sort over the whole list. From 2 on, each process generates its share of the\n"
    "values; the value range is cut into THREAD_COUNT - 1 buckets of equal width, the buckets\n"
    "into P consecutive ranges, one per process, and the THREAD_COUNT threads (at most ";
constexpr std::string_view help_after_team_bound =
    " in\n"
    "all) likewise; the processes exchange the values once, each receiving those of its buckets,\n"
    "and each insertion-sorts its buckets with an OpenMP team of its slice of the threads.\n"
    "\n"
    "--output FILE, --output=FILE, -o FILE: every process writes its own lines into FILE, which\n"
    "is emptied first, through MPI-IO, and every write is checked; on several hosts FILE must lie\n"
    "on a file system that every host mounts. Without the option, or with FILE - (./- is a file\n"
    "of that name), process 0 prints the whole report on standard output, to mpirun, which drops\n"
    "what it cannot write there and says nothing of it: the job still exits 0.\n"
    "\n"
    "Exit status: 0 when the run finishes; 1 on an error, with one line on standard error (from\n"
    "process 0, or from the process whose memory or team failed, which then ends the job); 2\n"
    "without a THREAD_COUNT or with --output and no FILE or an empty one.\n";

// The job's command line: THREAD_COUNT (or --help, -h, --version) is the first
// argument that is not --output FILE, --output=FILE or -o FILE; the arguments after it are
// ignored, as bucket_sort ignores them, but for the option. The last FILE counts; an empty one
// is an error wherever it stands.
struct command_line {
  const char* first = nullptr;   // null: none
  const char* output = nullptr;  // null: standard output
  bool output_without_file = false;
};

constexpr std::string_view output_with_file = "--output=";
// FILE -, as coreutils take it: standard output.
constexpr std::string_view standard_output = "-";

void take_output(command_line& given, const char* file) {
  if (*file == '\0') {
    given.output_without_file = true;
  } else {
    given.output = std::string_view(file) == standard_output ? nullptr : file;
  }
}

command_line read_command_line(int argc, char** argv) {
  command_line given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--output" || argument == "-o") {
      if (i + 1 == argc) {
        given.output_without_file = true;
      } else {
        take_output(given, argv[++i]);
      }
    } else if (argument.starts_with(output_with_file)) {
      take_output(given, argv[i] + output_with_file.size());
    } else if (given.first == nullptr) {
      given.first = argv[i];
    }
  }
  return given;
}

// The usage error of --output or -o at the end of the command line, or of an empty FILE.
int fail_without_file() {
  return driver::fail(program, driver::exit_usage, {"--output needs a FILE"});
}

// Creates the report's file empty, or gives the errno that says why it cannot be written.
int create_empty(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return errno;
  }
  return ::close(fd) == 0 ? 0 : errno;
}

// Process 0 reads the arguments and the count and reports what is wrong with them, or answers
// --help and --version.
job_arguments read_arguments(int argc, char** argv, bool input_closed) {
  const command_line given = read_command_line(argc, argv);
  if (given.first == nullptr) {
    return {.status =
                given.output_without_file ? fail_without_file() : driver::fail_usage(program)};
  }
  if (const std::optional<int> status = driver::answer_help_or_version(
          program, {help_before_team_bound, help_after_team_bound}, given.first)) {
    return {.status = *status};
  }
  if (given.output_without_file) {
    return {.status = fail_without_file()};
  }
  const int thread_count = driver::parse_thread_count(given.first);
  // The read of a closed standard input fails as bucket_sort's does.
  const driver::count_reading reading =
      input_closed
          ? driver::count_reading{.error = driver::count_error::read_failed, .read_errno = EBADF}
          : driver::read_count(stdin);
  if (reading.error != driver::count_error::none) {
    return {.status = driver::fail_count(program, reading)};
  }
  job_arguments arguments{
      .has_work = true, .status = 0, .thread_count = thread_count, .size = reading.count};
  if (given.output != nullptr) {
    const std::string_view path = given.output;
    path.copy(arguments.output.data(), arguments.output.size() - 1);
    const int error =
        path.size() < arguments.output.size() ? create_empty(given.output) : ENAMETOOLONG;
    if (error != 0) {
      return {.status = fail_output(path, error)};
    }
  }
  return arguments;
}

// The arguments as they cross the network: four ints, then the path.
struct broadcast_arguments {
  std::array<int, 4> fields{};
  std::array<char, path_capacity> output{};
};

}  // namespace

job_arguments learn_arguments(const job& job, int argc, char** argv, bool input_closed) {
  broadcast_arguments broadcast;
  if (job.is_root()) {
    const job_arguments read = read_arguments(argc, argv, input_closed);
    broadcast.fields = {read.has_work ? 1 : 0, read.status, read.thread_count, read.size};
    broadcast.output = read.output;
  }
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ibcast(&broadcast, static_cast<int>(sizeof broadcast), MPI_BYTE, root, job.communicator,
             &request);
  wait_for(request);
  return {.has_work = broadcast.fields[0] != 0,
          .status = broadcast.fields[1],
          .thread_count = broadcast.fields[2],
          .size = broadcast.fields[3],
          .output = broadcast.output};
}

}  // namespace distributed
