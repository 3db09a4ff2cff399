// The one place where the program runs on more than one thread.
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <span>

#include "bucket_sort.hpp"
#include "insertion_sort.hpp"

namespace sorting {

void sort_buckets_in_team(bucket_table& bucket, std::span<const int> bucketsize, int thread_count) {
  const int team_size = std::clamp(thread_count, 1, max_team_size);
  const int bucket_count = bucket.bucket_count;
  // Each bucket is sorted by exactly one thread and the buckets are disjoint, so the team needs no
  // synchronisation beyond the barrier that ends the region.
#pragma omp parallel for num_threads(team_size) schedule(static) default(none) \
    shared(bucket, bucketsize, bucket_count)
  for (int b = 0; b < bucket_count; ++b) {
    insertion_sort(bucket.room(b).first(static_cast<std::size_t>(bucketsize[b])));
  }
}

int calling_thread_number() noexcept { return omp_get_thread_num(); }

}  // namespace sorting
