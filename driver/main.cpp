// bucket_sort: sorts `size` generated values, by insertion sort on one thread or by a bucket sort
// whose buckets a team of threads sorts concurrently, and reports the sorted values with the
// processor time that sorting and printing them took.
//
// Usage: bucket_sort THREAD_COUNT, with the count of values on standard input.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "input.hpp"
#include "report.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/insertion_sort.hpp"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Reports a failure on standard error and gives the exit status that goes with it.
int fail(const std::string& message, int status = exit_failure) {
  std::fprintf(stderr, "bucket_sort: %s\n", message.c_str());
  return status;
}

std::string count_message(driver::count_error error) {
  switch (error) {
    case driver::count_error::no_integer:
      return "expected the count of values, a decimal integer, on standard input";
    case driver::count_error::negative:
      return "the count of values must not be negative";
    case driver::count_error::too_large:
      return "the count of values must be at most 2147483647";
    case driver::count_error::none:
      break;
  }
  return {};
}

// Room for count values, uninitialised; null when it cannot be had.
std::unique_ptr<int[]> allocate_values(int count) {
  return std::unique_ptr<int[]>(new (std::nothrow) int[static_cast<std::size_t>(count)]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return fail("usage: bucket_sort THREAD_COUNT, with the count of values on standard input",
                exit_usage);
  }
  const int thread_count = driver::parse_thread_count(argv[1]);
  const driver::count_reading reading = driver::read_count(stdin);
  if (reading.error != driver::count_error::none) {
    return fail(count_message(reading.error));
  }
  const int size = reading.count;
  const auto values = static_cast<std::size_t>(size);

  // Every buffer is allocated before the values are generated, so none of it is timed.
  const std::unique_ptr<int[]> array = allocate_values(size);
  const std::unique_ptr<int[]> res = allocate_values(size);
  if (!array || !res) {
    return fail("cannot allocate memory for " + std::to_string(size) + " values");
  }
  std::optional<sorting::bucket_table> bucket = sorting::allocate_buckets(thread_count, size);
  if (!bucket) {
    return fail("cannot allocate memory for " + std::to_string(thread_count - 1) + " buckets of " +
                std::to_string(size) + " values");
  }
  const std::unique_ptr<char[]> block(new (std::nothrow) char[driver::report_block_size]);
  if (!block) {
    return fail("cannot allocate memory for the report");
  }
  driver::report_output out{.fd = STDOUT_FILENO,
                            .block = std::span<char>(block.get(), driver::report_block_size)};

  for (std::size_t i = 0; i < values; ++i) {
    array[i] = std::rand() % size;  // unseeded on purpose: every run sorts the same values
  }

  const std::clock_t start_time = std::clock();
  if (thread_count > 1) {
    const sorting::int_buffer bucketsize =
        sorting::distribute_into_buckets(std::span<const int>(array.get(), values), *bucket);
    if (!bucketsize) {
      return fail("cannot allocate memory for " + std::to_string(thread_count - 1) +
                  " bucket counters");
    }
    const std::span<const int> counts(bucketsize.get(),
                                      static_cast<std::size_t>(bucket->bucket_count));
    sorting::sort_buckets_in_team(*bucket, counts, thread_count);
    sorting::gather_buckets(*bucket, counts, std::span<int>(res.get(), values));
  } else {
    sorting::insertion_sort(std::span<int>(array.get(), values));
    std::copy_n(array.get(), values, res.get());
  }
  driver::write_separator(out);
  driver::write_sorted_lines(out, sorting::calling_thread_number(),
                             std::span<const int>(res.get(), values));
  // The printing is part of the measured work, so the lines are written out before the clock
  // is read.
  (void)driver::flush(out);
  const std::clock_t end_time = std::clock();

  driver::write_closing_lines(out, static_cast<double>(end_time - start_time) / CLOCKS_PER_SEC,
                              size, thread_count);
  if (!driver::flush(out)) {
    return fail(std::string("write error: ") + std::strerror(out.error));
  }
  return EXIT_SUCCESS;
}
