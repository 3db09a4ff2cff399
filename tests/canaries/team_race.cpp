// Canary of the ThreadSanitizer build: the threads of a team add to one counter with nothing to
// order them. The gate passes only when ThreadSanitizer reports this race.
#include <cstdio>

int main() {
  int unguarded_total = 0;
#pragma omp parallel num_threads(2) default(none) shared(unguarded_total)
  { unguarded_total += 1; }
  std::printf("%d\n", unguarded_total);
}
