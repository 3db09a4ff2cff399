// The processor time that the Time line reports: the clock of the whole process, every thread's
// time summed, from the end of the generation to the last "Sorted" line written out.
#pragma once

#include <cstdint>
#include <ctime>

#include "driver/output.hpp"

namespace driver {

// The processor time of the whole process so far, all of its threads' together.
[[nodiscard]] std::clock_t read_processor_clock() noexcept;

// Writes out whatever the block holds, then reads the processor clock: the printing is part of
// the measured work, so the lines are written out before the clock is read. A failed write
// leaves its errno in error, as with flush.
[[nodiscard]] std::clock_t flush_then_read_clock(report_output& out);

// The seconds of processor time between the readings start and end.
[[nodiscard]] double seconds_between(std::clock_t start, std::clock_t end) noexcept;

// Nanoseconds in a second, for the readings of the wall clock.
inline constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// The nanoseconds between two readings of a wall clock (clock_gettime).
[[nodiscard]] constexpr std::int64_t nanoseconds_between(const timespec& start,
                                                         const timespec& end) noexcept {
  return static_cast<std::int64_t>(end.tv_sec - start.tv_sec) * nanoseconds_per_second +
         (end.tv_nsec - start.tv_nsec);
}

}  // namespace driver
