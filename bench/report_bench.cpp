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

#include "report.hpp"
#include "side_by_side.hpp"
#include "values.hpp"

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
      std::srand(1);  // the generator's initial state, as the program has it
      driver::generate_values(values);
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

}  // namespace

BENCHMARK_MAIN();
