// The team of the OpenMP runtime: the sort's team, and the regions after it on the threads that
// the runtime keeps from it.
//
// Idle team threads sleep: an OpenMP runtime lets a waiting thread spin for some milliseconds
// first, much of it inside the runtime where only its wait policy reaches, and the run's processor
// time counts all of it. So the program asks for passive waiting before the runtime reads its
// settings, unless the user set how the runtime waits; on a 32-bit processor it asks for small
// stacks for the team's threads the same way.
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <span>

#include "sorting/parallel/backend.hpp"
#include "sorting/parallel/recording.hpp"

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

// On a 32-bit address space the team's threads get smaller stacks than the usual 8 MiB of the
// soft stack limit, unless the user set their size: a team at the bound, 4096 threads, would need
// 32 GiB of address space with 8 MiB each, and gets 1 GiB with this. Their work takes a few KiB.
constexpr const char* small_team_stacks = "256K";
constexpr std::array<const char*, 2> stack_settings = {"OMP_STACKSIZE", "GOMP_STACKSIZE"};

[[gnu::constructor(101)]] void ask_for_small_stacks_where_addresses_are_few() noexcept {
  constexpr std::size_t bits_per_byte = 8;
  constexpr std::size_t wide_address_bits = 64;
  if constexpr (sizeof(void*) * bits_per_byte < wide_address_bits) {
    if (std::ranges::none_of(stack_settings, [](const char* name) {
          return std::getenv(name) != nullptr;  // NOLINT(concurrency-mt-unsafe): as above
        })) {
      (void)setenv("OMP_STACKSIZE", small_team_stacks, 0);  // NOLINT(concurrency-mt-unsafe)
    }
  }
}

}  // namespace

kept_team for_each_in_team(int team_size, int items, part_work work,
                           team_started_notice team_started) noexcept {
  // Each item is worked on by exactly one thread, so the team needs no synchronisation beyond the
  // barrier that ends the region. The runtime has started every thread of the team before the
  // calling thread, number 0, enters the region.
  work_timeline* const timeline = recorded_timeline();
  const std::span<work_span> places =
      timeline == nullptr ? std::span<work_span>()
                          : timeline->items.first(
                                std::min(timeline->items.size(), static_cast<std::size_t>(items)));
#pragma omp parallel num_threads(team_size) default(none) \
    shared(items, work, team_started, timeline, places)
  {
    if (omp_get_thread_num() == 0) {
      if (timeline != nullptr) {
        timeline->team_threads = omp_get_num_threads();
      }
      if (team_started != nullptr) {
        team_started();
      }
    }
#pragma omp for schedule(static) nowait
    for (int item = 0; item < items; ++item) {
      const auto at = static_cast<std::size_t>(item);
      if (at < places.size()) {
        work_span span = start_span(omp_get_thread_num());
        work(item, items);
        end_span(span);
        places[at] = span;
      } else {
        work(item, items);
      }
    }
  }
  return {.size = team_size};
}

int team_members_for(kept_team team, int workers, std::size_t items) noexcept {
  const std::size_t woken =
      std::max(static_cast<std::size_t>(team.size), static_cast<std::size_t>(std::max(workers, 1)));
  return items / woken >= items_per_woken_thread ? workers : 1;
}

void run_in_team(kept_team team, int members, part_work work) noexcept {
  members = std::clamp(members, 1, max_workers);
#pragma omp parallel num_threads(std::max(members, team.size)) default(none) shared(work, members)
  {
    const int granted = std::min(members, omp_get_num_threads());
    if (omp_get_thread_num() < granted) {
      work(omp_get_thread_num(), granted);
    }
  }
}

int calling_thread_number() noexcept { return omp_get_thread_num(); }

}  // namespace sorting
