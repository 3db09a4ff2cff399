/*
 * Stores phase ends in a fixed array and prints them together later, so recording itself writes no
 * output. Nothing locks the array or its count, so calls must not overlap.
 */
#include "distributed/phase_marks.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <ctime>

namespace distributed {
namespace {

struct phase_mark {
  const char* phase;
  timespec end;
};

// More than the job has phases.
constexpr std::size_t most_marks = 16;

std::array<phase_mark, most_marks> marks{};
std::size_t marks_recorded = 0;

}  // namespace

void record_phase_mark(const char* phase) noexcept {
  // Once sixteen marks are held, further ones are dropped.
  if (marks_recorded < marks.size()) {
    marks[marks_recorded].phase = phase;
    (void)clock_gettime(CLOCK_REALTIME, &marks[marks_recorded].end);
    ++marks_recorded;
  }
}

void print_phase_marks(int rank) noexcept {
  std::fprintf(stderr, "phase marks of process %d:", rank);
  for (std::size_t i = 0; i < marks_recorded; ++i) {
    // Nine padded digits keep the fraction right: 5 s and 42 ns print as 5.000000042.
    std::fprintf(stderr, " %s=%lld.%09ld", marks[i].phase,
                 static_cast<long long>(marks[i].end.tv_sec), marks[i].end.tv_nsec);
  }
  std::fprintf(stderr, "\n");
}

}  // namespace distributed
