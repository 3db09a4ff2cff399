// A phase and its floor timed alternately in the same iterations, in processor time of the
// calling thread: what the program's Time line counts, and unlike wall-clock time not stretched
// when other processes take the core for a while.
#pragma once

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

// Processor time consumed by the calling thread, in nanoseconds.
inline double thread_cpu_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  constexpr double ns_per_second = 1e9;
  return static_cast<double>(now.tv_sec) * ns_per_second + static_cast<double>(now.tv_nsec);
}

// Sums of a phase's and its floor's time over the iterations.
struct side_by_side {
  double phase_ns = 0;
  double floor_ns = 0;

  // Reports both per unit (unit_name, units_per_iteration of them an iteration) and their ratio.
  void report(benchmark::State& state, const std::string& unit_name,
              double units_per_iteration) const {
    const double units = static_cast<double>(state.iterations()) * units_per_iteration;
    state.counters["ns_per_" + unit_name] = phase_ns / units;
    state.counters["floor_ns_per_" + unit_name] = floor_ns / units;
    state.counters["ratio"] = phase_ns / floor_ns;
  }
};
