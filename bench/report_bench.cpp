// Report formatting: "Sorted" lines per second written to /dev/null, by the program's block
// writer at several block sizes and by one printf per line.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <numeric>
#include <span>
#include <vector>

#include "report.hpp"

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

}  // namespace

BENCHMARK_MAIN();
