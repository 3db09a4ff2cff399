// The one place where the program runs on more than one thread.
//
// Idle threads of the team sleep where the runtime would let them spin. A thread that has sorted
// its buckets waits for the team's slowest bucket at the barrier that ends the region, the last
// thread of the team has no bucket at all, and after the region the team's threads wait for a
// next region while the report is printed. With no more threads than processors, GNU's runtime
// lets each of them spin on a processor for some milliseconds before it sleeps, and the processor
// time of the run counts it all. So there the threads that are done sleep until the last one is,
// and the team is released as the region ends. With more threads than processors the runtime
// spins only briefly, and releasing thousands of threads one by one would cost more than it
// saves. A user who says how the runtime is to wait (OMP_WAIT_POLICY, or the runtime's own
// GOMP_SPINCOUNT, KMP_BLOCKTIME or KMP_LIBRARY) gets the runtime's waiting, untouched.
//
// The threads that the runtime starts for the team still wait for the rest of the team to be
// started before the region begins; that wait is the runtime's own, before any code of the
// region runs, and GNU's runtime reads how to wait only from the environment, once, as it is
// loaded. OMP_WAIT_POLICY=passive lets it sleep too.
#include <linux/futex.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <span>

#include "bucket_sort.hpp"
#include "insertion_sort.hpp"
#include "team_start.hpp"

namespace sorting {
namespace {

// The settings by which a user tells an OpenMP runtime how its idle threads wait: the standard
// one, then GNU's and LLVM's own. The program makes its idle threads sleep only when none is set,
// so that a runtime's waiting asked for by name is the runtime's, with nothing of the program's.
constexpr std::array<const char*, 4> wait_settings = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT",
                                                      "KMP_BLOCKTIME", "KMP_LIBRARY"};

[[nodiscard]] bool runtime_waiting_asked_for() noexcept {
  return std::ranges::any_of(wait_settings, [](const char* name) {
    return std::getenv(name) != nullptr;  // NOLINT(concurrency-mt-unsafe): no thread sets any
  });
}

// Bucket b, [bucket_start[b], bucket_start[b + 1]) of values, sorted.
void sort_bucket(std::span<int> values, std::span<const int> bucket_start, int b) noexcept {
  const auto first = static_cast<std::size_t>(bucket_start[static_cast<std::size_t>(b)]);
  const auto last = static_cast<std::size_t>(bucket_start[static_cast<std::size_t>(b) + 1]);
  insertion_sort(values.subspan(first, last - first));
}

// Counts the threads of a team that are done in `done`; each sleeps until the whole team is. The
// sleep is the kernel's wait on the word itself (a futex), which the C++ library's atomic wait
// would also come to, but by way of the C++ runtime library, which the program does not load.
void arrive_and_sleep(int& done, int team) noexcept {
  const std::atomic_ref<int> count(done);
  int arrived = count.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (arrived == team) {
    (void)syscall(SYS_futex, &done, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    return;
  }
  while (arrived != team) {
    // Returns at once when the count has moved on since it was read, and may return early.
    (void)syscall(SYS_futex, &done, FUTEX_WAIT_PRIVATE, arrived, nullptr, nullptr, 0);
    arrived = count.load(std::memory_order_acquire);
  }
}

}  // namespace

void sort_buckets_in_team(std::span<int> values, std::span<const int> bucket_start,
                          int thread_count) {
  const int team_size = team_size_for(thread_count);
  const auto bucket_count = static_cast<int>(bucket_start.size()) - 1;
  if (runtime_waiting_asked_for() || team_size > omp_get_num_procs()) {
    // Each bucket is sorted by exactly one thread and the buckets are disjoint, so the team needs
    // no synchronisation beyond the barrier that ends the region.
#pragma omp parallel for num_threads(team_size) schedule(static) default(none) \
    shared(values, bucket_start, bucket_count)
    for (int b = 0; b < bucket_count; ++b) {
      sort_bucket(values, bucket_start, b);
    }
    return;
  }
  // The same loop; a thread done with its buckets then sleeps until every thread of the team is,
  // and all of them reach the region's barrier together, where none waits long.
  int done = 0;
#pragma omp parallel num_threads(team_size) default(none) \
    shared(values, bucket_start, bucket_count, done)
  {
#pragma omp for schedule(static) nowait
    for (int b = 0; b < bucket_count; ++b) {
      sort_bucket(values, bucket_start, b);
    }
    arrive_and_sleep(done, omp_get_num_threads());
  }
  // Released, the team's threads end instead of waiting for a next region while the caller goes
  // on alone; a next region starts a team anew.
  (void)omp_pause_resource_all(omp_pause_soft);
}

int calling_thread_number() noexcept { return omp_get_thread_num(); }

}  // namespace sorting
