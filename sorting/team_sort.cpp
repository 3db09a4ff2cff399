// The one place where the program uses the OpenMP runtime: the team that sorts the buckets, and
// the phases after it that run on the team's threads.
//
// Idle team threads sleep: an OpenMP runtime lets a waiting thread spin for some milliseconds
// first, much of it inside the runtime where only its wait policy reaches, and the run's processor
// time counts all of it. So the program asks for passive waiting before the runtime reads its
// settings, unless the user set how the runtime waits.
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <span>

#include "sorting/bucket_sort.hpp"
#include "sorting/insertion_sort.hpp"
#include "sorting/parallel.hpp"
#include "sorting/team_start.hpp"

namespace sorting {
namespace {

// The settings by which a user says how an OpenMP runtime's idle threads wait: the standard one,
// then GNU's and LLVM's own. When any is set the program asks for nothing, so that the runtime
// waits exactly as the user's setting makes it.
constexpr std::array<const char*, 4> wait_settings = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT",
                                                      "KMP_BLOCKTIME", "KMP_LIBRARY"};

// Runs among the program's start-up, before main and before the runtime reads its settings: GNU's
// runtime reads them in its own start-up, which the build links into the program, where it runs
// after the constructors of priority 101; LLVM's reads them as the first region starts. Only the
// initial thread exists then, so nothing reads the environment while it changes.
[[gnu::constructor(101)]] void ask_for_passive_waiting() noexcept {
  if (std::ranges::none_of(wait_settings, [](const char* name) {
        return std::getenv(name) != nullptr;  // NOLINT(concurrency-mt-unsafe): see above
      })) {
    (void)setenv("OMP_WAIT_POLICY", "passive", 0);  // NOLINT(concurrency-mt-unsafe): see above
  }
}

// The size of the last team the sort started, whose threads the runtime keeps for the next
// region. A region of fewer threads would make the runtime end the rest, one by one, each
// handing its stack back to the system while the run is measured; a region as large keeps them,
// and those without work return at once. Read and written on the initial thread alone.
int team_kept = 1;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): see above

}  // namespace

void sort_buckets_in_team(std::span<int> values, std::span<const int> bucket_start,
                          int thread_count, team_started_notice team_started) {
  const int team_size = team_size_for(thread_count);
  team_kept = team_size;
  const auto bucket_count = static_cast<int>(bucket_start.size()) - 1;
  // Each bucket is sorted by exactly one thread and the buckets are disjoint, so the team needs no
  // synchronisation beyond the barrier that ends the region. The runtime has started every thread
  // of the team before the calling thread, number 0, enters the region.
#pragma omp parallel num_threads(team_size) default(none) \
    shared(values, bucket_start, bucket_count, team_started)
  {
    if (team_started != nullptr && omp_get_thread_num() == 0) {
      team_started();
    }
#pragma omp for schedule(static) nowait
    for (int b = 0; b < bucket_count; ++b) {
      const auto first = static_cast<std::size_t>(bucket_start[b]);
      const auto last = static_cast<std::size_t>(bucket_start[b + 1]);
      insertion_sort(values.subspan(first, last - first));
    }
  }
}

int team_members_for(int workers, std::size_t items) noexcept {
  const std::size_t woken =
      std::max(static_cast<std::size_t>(team_kept), static_cast<std::size_t>(std::max(workers, 1)));
  return items / woken >= items_per_woken_thread ? workers : 1;
}

void run_in_team(int members, part_work work, void* context) {
  members = std::clamp(members, 1, max_workers);
#pragma omp parallel num_threads(std::max(members, team_kept)) default(none) \
    shared(work, context, members)
  {
    const int granted = std::min(members, omp_get_num_threads());
    if (omp_get_thread_num() < granted) {
      work(context, omp_get_thread_num(), granted);
    }
  }
}

int calling_thread_number() noexcept { return omp_get_thread_num(); }

}  // namespace sorting
