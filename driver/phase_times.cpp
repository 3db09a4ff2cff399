#include "driver/phase_times.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "driver/output.hpp"
#include "driver/timing.hpp"

namespace driver {
namespace {

clock_reading read_clocks(std::clock_t processor) noexcept {
  clock_reading now{.processor = processor};
  (void)clock_gettime(CLOCK_MONOTONIC, &now.wall);
  return now;
}

// Adds the span from the entry into the phase that the run is in up to now to that phase's time,
// if the run is in one.
void end_span(phase_times& times, const clock_reading& now) noexcept {
  if (times.current) {
    phase_total& total = times.totals[static_cast<std::size_t>(*times.current)];
    total.wall_nanoseconds += nanoseconds_between(times.entered.wall, now.wall);
    total.processor += now.processor - times.entered.processor;
  }
}

}  // namespace

record_file open_record_file(const char* variable, int flags) noexcept {
  record_file file;
  const char* const path = std::getenv(variable);
  if (path == nullptr || *path == '\0') {
    return file;
  }
  file.path = path;
  constexpr mode_t readable_and_writable = 0666;
  file.fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | flags, readable_and_writable);
  file.error = file.fd < 0 ? errno : 0;
  return file;
}

int open_phase_times(phase_times& times) noexcept {
  // Appended to, never truncated, so that the runs of a study gather in one file.
  const record_file file = open_record_file(phase_times_variable, O_APPEND);
  times.path = file.path;
  times.fd = file.fd;
  return file.error;
}

void enter_phase(phase_times& times, timed_phase phase, std::clock_t processor) noexcept {
  if (times.path != nullptr) {
    const clock_reading now = read_clocks(processor);
    end_span(times, now);
    times.current = phase;
    times.entered = now;
  }
}

void enter_phase(phase_times& times, timed_phase phase) noexcept {
  if (times.path != nullptr) {
    enter_phase(times, phase, read_processor_clock());
  }
}

void leave_phase(phase_times& times, std::clock_t processor) noexcept {
  if (times.path != nullptr) {
    end_span(times, read_clocks(processor));
    times.current.reset();
  }
}

int write_phase_times(const phase_times& times, std::span<const timed_phase> phases, int size,
                      int thread_count, std::optional<int> process) noexcept {
  if (times.path == nullptr) {
    return 0;
  }
  // The line takes some 300 characters at most: three ints, and for each phase its name and two
  // numbers of up to fourteen characters.
  constexpr std::size_t line_capacity = 512;
  std::array<char, line_capacity> line{};
  int used = std::snprintf(line.data(), line.size(), "values %d threads %d", size, thread_count);
  if (process) {
    used += std::snprintf(line.data() + used, line.size() - static_cast<std::size_t>(used),
                          " process %d", *process);
  }
  for (const timed_phase phase : phases) {
    const auto index = static_cast<std::size_t>(phase);
    const phase_total& total = times.totals[index];
    used += std::snprintf(
        line.data() + used, line.size() - static_cast<std::size_t>(used), " %s %.9f %.6f",
        phase_names[index],
        static_cast<double>(total.wall_nanoseconds) / static_cast<double>(nanoseconds_per_second),
        seconds_between(0, total.processor));
  }
  used = std::min(used, static_cast<int>(line.size()) - 1);
  line[static_cast<std::size_t>(used)] = '\n';
  return write_all(times.fd, std::string_view(line.data(), static_cast<std::size_t>(used) + 1));
}

}  // namespace driver
