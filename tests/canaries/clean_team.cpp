// Canary of the ThreadSanitizer build: a team shaped like the bucket team, ordered only by the
// start and end of its parallel loop, and run a few times from one caller. ThreadSanitizer sees
// that ordering only through Archer; without it, this reports races that are not there. The gate
// passes only when Archer has started and nothing is reported.
#include <array>
#include <cstddef>
#include <cstdio>
#include <span>

namespace {

constexpr int team_size = 2;
constexpr int team_runs = 3;  // a later run reuses the stack slots an earlier team read

void number_in_team(std::span<int> slots) {
  const int slot_count = static_cast<int>(slots.size());
#pragma omp parallel for num_threads(team_size) schedule(static) default(none) \
    shared(slots, slot_count)
  for (int s = 0; s < slot_count; ++s) {
    slots[static_cast<std::size_t>(s)] = s;
  }
}

}  // namespace

int main() {
  std::array<int, team_size> slots{};
  for (int run = 0; run < team_runs; ++run) {
    number_in_team(slots);
  }
  std::printf("%d\n", slots[team_size - 1]);
}
