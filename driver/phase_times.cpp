#include "driver/phase_times.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "driver/output.hpp"
#include "driver/timing.hpp"

namespace driver {
namespace {

double wall_seconds_between(const timespec& start, const timespec& end) noexcept {
  constexpr double nanoseconds_per_second = 1e9;
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_nsec - start.tv_nsec) / nanoseconds_per_second;
}

}  // namespace

int open_phase_times(phase_times& times) noexcept {
  const char* const path = std::getenv(phase_times_variable);
  if (path == nullptr || *path == '\0') {
    return 0;
  }
  times.path = path;
  // Appended to, never truncated, so that the runs of a study gather in one file; the mode is
  // an ordinary file's, less the umask.
  constexpr mode_t readable_and_writable = 0666;
  times.fd =
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, readable_and_writable);
  return times.fd < 0 ? errno : 0;
}

void mark_phase_boundary(phase_times& times, phase_mark mark, std::clock_t processor) noexcept {
  if (times.path != nullptr) {
    phase_boundary& boundary = times.boundaries[static_cast<std::size_t>(mark)];
    (void)clock_gettime(CLOCK_MONOTONIC, &boundary.wall);
    boundary.processor = processor;
  }
}

void mark_phase_boundary(phase_times& times, phase_mark mark) noexcept {
  if (times.path != nullptr) {
    mark_phase_boundary(times, mark, read_processor_clock());
  }
}

int write_phase_times(const phase_times& times, int size, int thread_count) noexcept {
  if (times.path == nullptr) {
    return 0;
  }
  // The line takes some 200 characters at most: two ints, and for each phase its name and two
  // numbers of up to fourteen characters.
  constexpr std::size_t line_capacity = 512;
  std::array<char, line_capacity> line{};
  int used = std::snprintf(line.data(), line.size(), "values %d threads %d", size, thread_count);
  for (std::size_t phase = 0; phase < phase_names.size(); ++phase) {
    const phase_boundary& start = times.boundaries[phase];
    const phase_boundary& end = times.boundaries[phase + 1];
    used += std::snprintf(line.data() + used, line.size() - static_cast<std::size_t>(used),
                          " %s %.9f %.6f", phase_names[phase],
                          wall_seconds_between(start.wall, end.wall),
                          seconds_between(start.processor, end.processor));
  }
  used = std::min(used, static_cast<int>(line.size()) - 1);
  line[static_cast<std::size_t>(used)] = '\n';
  return write_all(times.fd, std::string_view(line.data(), static_cast<std::size_t>(used) + 1));
}

}  // namespace driver
