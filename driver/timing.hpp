// The processor time that the Time line reports: the clock of the whole process, every thread's
// time summed, from the end of the generation to the last "Sorted" line written out.
#pragma once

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

}  // namespace driver
