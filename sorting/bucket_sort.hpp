// Bucket sort of int values: the value range is cut into equal-width buckets, every value is
// appended to its bucket, a thread team insertion-sorts the buckets concurrently, and the buckets
// are concatenated in order.
//
// The steps are separate so that the caller can allocate the bucket room before it starts timing
// and run the rest inside the timed span:
//   allocate_buckets -> distribute_into_buckets -> sort_buckets_in_team -> gather_buckets
// None of them writes output or ends the process; allocation failures come back as empty results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

namespace sorting {

// Releases memory taken with std::malloc or std::calloc.
struct free_deleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// An owned run of ints from the C allocator: large runs come straight from the kernel as
// untouched pages, so room that is never written costs no resident memory.
using int_buffer = std::unique_ptr<int[], free_deleter>;  // NOLINT(modernize-avoid-c-arrays)

// The largest team the sorting asks the OpenMP runtime for. A process can start only about
// 32,000 threads under the kernel's default map count, and the runtime ends the process when a
// thread cannot be started; a larger thread count keeps its buckets, which the static schedule
// spreads over the team that exists.
inline constexpr int max_team_size = 4096;

// Values in one page of memory on x86-64 Linux.
inline constexpr std::size_t page_values = 4096 / sizeof(int);

// bucket_count buckets of capacity values each, in one allocation: bucket b is
// [storage + b * stride, storage + b * stride + capacity). Every bucket can take every value, so
// distribution never checks for room, and the room is left untouched until values are written.
// Buckets of a page or more start on a page boundary, so that the values written to a bucket
// occupy as few pages as they can.
struct bucket_table {
  int_buffer storage;
  int bucket_count = 0;
  int capacity = 0;
  std::size_t stride = 0;

  // The whole room of bucket b, for b in [0, bucket_count).
  [[nodiscard]] std::span<int> room(int b) const noexcept {
    return {storage.get() + static_cast<std::size_t>(b) * stride,
            static_cast<std::size_t>(capacity)};
  }
};

// The width of every bucket when the values [min, max] are cut into bucket_count buckets: the
// exact ceiling of (max - min + 1) / bucket_count, so that (v - min) / width lies in
// [0, bucket_count) for every v in [min, max] and the bucket ranges ascend with the bucket number.
// Requires min <= max and bucket_count >= 1.
[[nodiscard]] constexpr std::int64_t bucket_width(int min, int max, int bucket_count) noexcept {
  const std::int64_t range = std::int64_t{max} - min + 1;
  return (range + bucket_count - 1) / bucket_count;
}

// Room for thread_count - 1 buckets of size values each; no buckets when thread_count is below 2.
// Returns nothing when the room cannot be allocated.
[[nodiscard]] std::optional<bucket_table> allocate_buckets(int thread_count, int size);

// Appends every value of [array.begin(), array.end()), in order, to its bucket of `bucket` and
// returns the bucket counters: bucket b then holds its values in [0, bucketsize[b]) of its room.
// Requires bucket.bucket_count >= 1 and array.size() <= bucket.capacity. Returns null when the
// counters cannot be allocated.
[[nodiscard]] int_buffer distribute_into_buckets(std::span<const int> array, bucket_table& bucket);

// Insertion-sorts each bucket's [0, bucketsize[b]) with a team of thread_count threads (at most
// max_team_size), the buckets spread over the team by the static schedule. Returns when every
// bucket is sorted.
void sort_buckets_in_team(bucket_table& bucket, std::span<const int> bucketsize, int thread_count);

// Concatenates the buckets' values in bucket order into [res.begin(), ...); res must have room
// for the sum of bucketsize.
void gather_buckets(const bucket_table& bucket, std::span<const int> bucketsize,
                    std::span<int> res);

// The calling thread's number in its team; 0 on the initial thread outside any parallel region.
[[nodiscard]] int calling_thread_number() noexcept;

}  // namespace sorting
