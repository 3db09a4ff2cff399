// The one place where the program runs on more than one thread.
#include <omp.h>

#include <cstddef>
#include <span>

#include "bucket_sort.hpp"
#include "insertion_sort.hpp"
#include "team_start.hpp"

namespace sorting {

void sort_buckets_in_team(std::span<int> values, std::span<const int> bucket_start,
                          int thread_count) {
  const int team_size = team_size_for(thread_count);
  const auto bucket_count = static_cast<int>(bucket_start.size()) - 1;
  // Each bucket is sorted by exactly one thread and the buckets are disjoint, so the team needs no
  // synchronisation beyond the barrier that ends the region.
#pragma omp parallel for num_threads(team_size) schedule(static) default(none) \
    shared(values, bucket_start, bucket_count)
  for (int b = 0; b < bucket_count; ++b) {
    const auto first = static_cast<std::size_t>(bucket_start[b]);
    const auto last = static_cast<std::size_t>(bucket_start[b + 1]);
    insertion_sort(values.subspan(first, last - first));
  }
}

int calling_thread_number() noexcept { return omp_get_thread_num(); }

}  // namespace sorting
