// bucket_sort: sorts `size` generated values, by insertion sort on one thread or by a bucket sort
// whose buckets a team of threads sorts concurrently, and reports the sorted values with the
// processor time that sorting and printing them took.
//
// Usage: bucket_sort THREAD_COUNT, with the count of values on standard input;
//        bucket_sort --help | -h | --version.
//
// The program needs nothing from the C++ runtime library beyond its headers, which keeps it from
// loading that library: a smaller resident size and a faster start for every run measured.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "input.hpp"
#include "report.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/insertion_sort.hpp"
#include "sorting/team_start.hpp"
#include "team_start_watch.hpp"
#include "values.hpp"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr std::string_view usage =
    "usage: bucket_sort THREAD_COUNT, with the count of values on standard input";

// The decimal digits of an integer, to be used within the expression that makes it.
struct decimal {
  explicit decimal(long long value) noexcept
      : length(static_cast<std::size_t>(std::to_chars(digits.begin(), digits.end(), value).ptr -
                                        digits.begin())) {}
  // Implicit, so that a number stands among the text parts of a message.
  operator std::string_view() const noexcept { return {digits.data(), length}; }

  // Room for digits10 + 1 digits and a sign.
  std::array<char, std::numeric_limits<long long>::digits10 + 2> digits{};
  std::size_t length;
};

// Writes "bucket_sort: " and the parts as one line on standard error, and gives status back.
int fail(int status, std::initializer_list<std::string_view> parts) {
  std::fputs("bucket_sort: ", stderr);
  for (const std::string_view part : parts) {
    std::fwrite(part.data(), 1, part.size(), stderr);
  }
  std::fputc('\n', stderr);
  return status;
}

std::string_view count_message(driver::count_error error) {
  switch (error) {
    case driver::count_error::no_integer:
      return "expected the count of values, a decimal integer, on standard input";
    case driver::count_error::negative:
      return "the count of values must not be negative";
    case driver::count_error::too_large:
      return "the count of values must be at most 2147483647";
    case driver::count_error::read_failed:
    case driver::count_error::none:
      break;
  }
  return {};
}

// Lists of a huge page or more are laid on huge pages where the kernel allows it: the
// distribution writes all over the result list, and with 4 KiB pages nearly every one of those
// writes would miss the processor's cache of address translations.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Room for count values, uninitialised; null when it cannot be had.
sorting::int_buffer allocate_values(std::size_t count) {
  const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(int);
  if (bytes < huge_page_bytes) {
    return sorting::int_buffer(static_cast<int*>(std::malloc(bytes)));
  }
  const std::size_t room = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
  void* const values = std::aligned_alloc(huge_page_bytes, room);
  if (values != nullptr) {
    // Only a hint: where the kernel grants no huge pages the run is the same, only slower.
    (void)madvise(values, room, MADV_HUGEPAGE);
  }
  return sorting::int_buffer(static_cast<int*>(values));
}

// Writes text whole to standard output: status 0, or 1 with the write error.
int print(std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts) {
    if (const int error = driver::write_all(STDOUT_FILENO, part); error != 0) {
      return fail(exit_failure, {"write error: ", std::strerror(error)});
    }
  }
  return EXIT_SUCCESS;
}

// What --help prints after the usage, in two parts around the largest team.
constexpr std::string_view help_before_team_bound =
    "\n"
    "       bucket_sort --help | -h | --version\n"
    "\n"
    "Generates COUNT values, rand() % COUNT with the generator never seeded (so every run with\n"
    "the same count sorts the same list), sorts them and prints every sorted value, then the\n"
    "processor time that sorting and printing took, COUNT and THREAD_COUNT.\n"
    "\n"
    "THREAD_COUNT is a decimal integer, read like strtol and kept to its low 32 bits. Below 2,\n"
    "one insertion sort runs over the whole list. From 2 on, the value range is cut into\n"
    "THREAD_COUNT - 1 buckets of equal width, which an OpenMP team of THREAD_COUNT threads (at\n"
    "most ";
constexpr std::string_view help_after_team_bound =
    ") insertion-sorts concurrently.\n"
    "\n"
    "Exit status: 0 when the run finishes; 1 on an error, with one line on standard error;\n"
    "2 without an argument. The manual page, bucket_sort(1), describes the report, every\n"
    "error and the limits of the machine that the program meets.\n";

// Why a team of team_size threads cannot be started, for the one line on standard error.
int team_start_failure(int team_size, const sorting::team_start_room& room) {
  if (room.problem == sorting::team_start_problem::stack_limit) {
    constexpr std::size_t kib = 1024;
    return fail(exit_failure,
                {"cannot start a team of ", decimal(team_size), " threads: the stack limit of ",
                 decimal(static_cast<long long>(room.stack_limit / kib)), " KiB is below the ",
                 decimal(static_cast<long long>((room.stack_needed + kib - 1) / kib)),
                 " KiB that starting it needs"});
  }
  return fail(exit_failure, {"cannot start a team of ", decimal(team_size),
                             " threads: ", std::strerror(room.error)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return fail(exit_usage, {usage});
  }
  const std::string_view first_argument = argv[1];
  if (first_argument == "--help" || first_argument == "-h") {
    return print(
        {usage, help_before_team_bound, decimal(sorting::max_team_size), help_after_team_bound});
  }
  if (first_argument == "--version") {
    return print({"bucket_sort " BUCKET_SORT_VERSION "\n"});
  }
  const int thread_count = driver::parse_thread_count(argv[1]);
  const driver::count_reading reading = driver::read_count(stdin);
  if (reading.error == driver::count_error::read_failed) {
    return fail(exit_failure, {"cannot read standard input: ", std::strerror(reading.read_errno)});
  }
  if (reading.error != driver::count_error::none) {
    return fail(exit_failure, {count_message(reading.error)});
  }
  const int size = reading.count;
  const auto count = static_cast<std::size_t>(size);

  // Every buffer is allocated before the values are generated, so none of it is timed.
  const sorting::int_buffer array_buffer = allocate_values(count);
  const sorting::int_buffer res_buffer = allocate_values(count);
  if (!array_buffer || !res_buffer) {
    return fail(exit_failure, {"cannot allocate memory for ", decimal(size), " values"});
  }
  const std::span<int> array(array_buffer.get(), count);
  const std::span<int> res(res_buffer.get(), count);
  const std::unique_ptr<char[], sorting::free_deleter> block(  // NOLINT(modernize-avoid-c-arrays)
      static_cast<char*>(std::malloc(driver::report_block_size)));
  if (!block) {
    return fail(exit_failure, {"cannot allocate memory for the report"});
  }
  driver::report_output out{.fd = STDOUT_FILENO,
                            .block = std::span<char>(block.get(), driver::report_block_size)};

  driver::generate_values(array);

  const std::clock_t start_time = std::clock();
  if (thread_count > 1) {
    // The buckets are laid out in res, so once they are sorted res is.
    const std::optional<sorting::bucket_layout> buckets =
        sorting::distribute_into_buckets(array, thread_count - 1, res);
    if (!buckets) {
      return fail(exit_failure, {"cannot allocate memory for the bucket counters"});
    }
    const int team_size = sorting::team_size_for(thread_count);
    if (const sorting::team_start_room room = sorting::make_room_for_team(team_size);
        room.problem != sorting::team_start_problem::none) {
      return team_start_failure(team_size, room);
    }
    {
      const driver::team_start_watch watch(team_size);
      sorting::sort_buckets_in_team(res, buckets->starts(), thread_count);
    }
  } else {
    sorting::insertion_sort(array);
    std::copy(array.begin(), array.end(), res.begin());
  }
  driver::write_separator(out);
  driver::write_sorted_lines(out, sorting::calling_thread_number(), res);
  // The printing is part of the measured work, so the lines are written out before the clock
  // is read.
  (void)driver::flush(out);
  const std::clock_t end_time = std::clock();

  driver::write_closing_lines(out, static_cast<double>(end_time - start_time) / CLOCKS_PER_SEC,
                              size, thread_count);
  if (!driver::flush(out)) {
    return fail(exit_failure, {"write error: ", std::strerror(out.error)});
  }
  return EXIT_SUCCESS;
}
