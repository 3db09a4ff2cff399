/*
 * Reads the processor clock and turns two readings into seconds, cast to double before the
 * division so that fractions survive.
 */
#include "driver/timing.hpp"

#include <ctime>

#include "driver/output.hpp"

namespace driver {

std::clock_t read_processor_clock() noexcept { return std::clock(); }

std::clock_t flush_then_read_clock(report_output& out) {
  (void)flush(out);
  return read_processor_clock();
}

double seconds_between(std::clock_t start, std::clock_t end) noexcept {
  return static_cast<double>(end - start) / CLOCKS_PER_SEC;
}

}  // namespace driver
