// Report formatting: "Sorted" lines written to /dev/null, by the program's block writer at
// several block sizes and by one printf per line, and against the floor: the same bytes, already
// formatted, copied into the block and written out in the same writes.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <span>
#include <string_view>
#include <vector>

#include "driver/output.hpp"
#include "driver/report.hpp"
#include "driver/report_buffers.hpp"
#include "driver/values.hpp"
#include "side_by_side.hpp"

namespace {

constexpr int lines = 100'000;

std::vector<int> sorted_values() {
  std::vector<int> values(lines);
  std::iota(values.begin(), values.end(), 0);
  return values;
}

void block_writer(benchmark::State& state) {
  const std::vector<int> res = sorted_values();
  std::vector<char> block(static_cast<std::size_t>(state.range(0)));
  const int fd = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    driver::report_output out{.fd = fd, .block = block};
    driver::write_sorted_lines(out, 0, res);
    if (!driver::flush(out)) {
      state.SkipWithError("write failed");
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * lines);
}

void printf_per_line(benchmark::State& state) {
  const std::vector<int> res = sorted_values();
  std::FILE* const sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    for (const int value : res) {
      std::fprintf(sink, "Sorted %d : %d\n", 0, value);
    }
    std::fflush(sink);
  }
  std::fclose(sink);
  state.SetItemsProcessed(state.iterations() * lines);
}

BENCHMARK(block_writer)->ArgName("block")->Arg(4096)->Arg(8192)->Arg(16384)->Arg(65536);
BENCHMARK(printf_per_line);

enum values_kind : int { generated, ascending_by_one, wide_jumps };

// The values whose lines are written: the program's, 1,000,000 generated values sorted (repeats
// and steps of one or two); every value from 0 up; or values far apart, up to eight digits.
std::vector<int> report_values(values_kind kind) {
  constexpr int count = 1'000'000;
  std::vector<int> values(count);
  switch (kind) {
    case generated:
      driver::generate_values_from(values, 0, count);
      std::sort(values.begin(), values.end());
      break;
    case ascending_by_one:
      std::iota(values.begin(), values.end(), 0);
      break;
    case wide_jumps:
      for (int i = 0; i < count; ++i) {
        values[static_cast<std::size_t>(i)] = i * 97;
      }
      break;
  }
  return values;
}

// The report's lines, formatted once, and the lengths of the writes that the writer makes with a
// block of report_block_size: it writes the block out before a line when less than
// longest_report_line is left.
struct formatted_report {
  std::vector<char> text;
  std::vector<std::size_t> writes;
};

formatted_report format_report(std::span<const int> values) {
  formatted_report report;
  report.text.resize(values.size() * driver::longest_report_line);
  driver::report_output out{.fd = -1, .block = report.text};
  driver::write_sorted_lines(out, 0, values);
  report.text.resize(out.used);
  std::size_t used = 0;
  for (std::size_t start = 0; start < report.text.size();) {
    const std::size_t end =
        static_cast<std::size_t>(std::find(report.text.begin() + static_cast<std::ptrdiff_t>(start),
                                           report.text.end(), '\n') -
                                 report.text.begin()) +
        1;
    if (driver::report_block_size - used < driver::longest_report_line) {
      report.writes.push_back(used);
      used = 0;
    }
    used += end - start;
    start = end;
  }
  report.writes.push_back(used);
  return report;
}

// The writer against the copy of its bytes, alternately in each iteration, per line and as a
// ratio.
void lines_against_copy(benchmark::State& state) {
  const std::vector<int> values = report_values(static_cast<values_kind>(state.range(0)));
  const formatted_report report = format_report(values);
  std::vector<char> block(driver::report_block_size);
  const int fd = open("/dev/null", O_WRONLY);
  side_by_side times;
  for (auto _ : state) {
    const double writer_start = thread_cpu_ns();
    driver::report_output out{.fd = fd, .block = block};
    driver::write_sorted_lines(out, 0, values);
    if (!driver::flush(out)) {
      state.SkipWithError("write failed");
      break;
    }
    const double copy_start = thread_cpu_ns();
    const char* from = report.text.data();
    for (const std::size_t length : report.writes) {
      std::memcpy(block.data(), from, length);
      benchmark::ClobberMemory();
      if (write(fd, block.data(), length) != static_cast<ssize_t>(length)) {
        state.SkipWithError("write failed");
        break;
      }
      from += length;
    }
    const double copy_end = thread_cpu_ns();
    times.phase_ns += copy_start - writer_start;
    times.floor_ns += copy_end - copy_start;
    constexpr double ns_per_second = 1e9;
    state.SetIterationTime((copy_start - writer_start) / ns_per_second);
  }
  close(fd);
  times.report(state, "line", static_cast<double>(values.size()));
}

BENCHMARK(lines_against_copy)
    ->ArgName("values")
    ->Arg(generated)
    ->Arg(ascending_by_one)
    ->Arg(wide_jumps)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The values of a report whose every value has the given count of digits: sorted generated
// values as the program's, ascending by 0, 1 or 2, from the least value of that width, or every
// value of that width, repeated, where it has fewer values than the report has lines.
std::vector<int> values_of_width(int width) {
  constexpr int count = 1'000'000;
  long long power = 1;  // 10^(width - 1)
  for (int digit = 1; digit < width; ++digit) {
    power *= 10;
  }
  const long long least = width == 1 ? 0 : power;
  const long long span = std::min<long long>(count, power * 10 - least);
  std::vector<int> values(count);
  std::srand(1);
  for (int& value : values) {
    value = static_cast<int>(least + std::rand() % span);
  }
  std::sort(values.begin(), values.end());
  return values;
}

int discard(void* /*target*/, std::string_view text) {
  benchmark::DoNotOptimize(text.data());
  return 0;
}

// The formatting alone, at each width: the lines go into the block, and the block nowhere.
void lines_by_width(benchmark::State& state) {
  const std::vector<int> values = values_of_width(static_cast<int>(state.range(0)));
  std::vector<char> block(driver::report_block_size);
  for (auto _ : state) {
    driver::report_output out{.writer = {.write = discard}, .block = block};
    driver::write_sorted_lines(out, 0, values);
    (void)driver::flush(out);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_line"] =
      benchmark::Counter(static_cast<double>(state.iterations() * values.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(lines_by_width)->ArgName("digits")->DenseRange(1, 10);

// The report's lines of 100,000,000 values that ascend as the program's do (every value twice),
// on teams of workers threads to /dev/null: the wall and the processor time of the whole process,
// against one thread's, show what the hand-offs between the formatters and the writer cost.
void parallel_lines(benchmark::State& state) {
  constexpr int count = 100'000'000;
  static const std::vector<int> values = [] {
    std::vector<int> ascending(count);
    for (int i = 0; i < count; ++i) {
      ascending[static_cast<std::size_t>(i)] = i / 2;
    }
    return ascending;
  }();
  std::vector<char> block(driver::report_block_size);
  std::vector<char> lines_buffer(driver::parallel_report_capacity);
  const int fd = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    driver::report_output out{.fd = fd, .block = block};
    driver::write_sorted_lines_in_parallel(
        out, 0, values,
        {.workers = static_cast<int>(state.range(0)), .buffer = lines_buffer, .team = {}});
    if (!driver::flush(out)) {
      state.SkipWithError("write failed");
    }
  }
  close(fd);
  state.counters["ns_per_line"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(parallel_lines)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(8)
    ->Arg(15)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
