// How the range of the values maps to buckets of one width, and to groups of consecutive buckets.
#pragma once

#include <climits>
#include <cstdint>

#include "sorting/static_cut.hpp"

namespace sorting {

// The width of every bucket when the values [min, max] are cut into bucket_count buckets: the
// exact ceiling of (max - min + 1) / bucket_count, so that (v - min) / width lies in
// [0, bucket_count) for every v in [min, max] and the bucket ranges ascend with the bucket number.
// Requires min <= max and bucket_count >= 1.
[[nodiscard]] constexpr std::int64_t bucket_width(int min, int max, int bucket_count) noexcept {
  const std::int64_t range = std::int64_t{max} - min + 1;
  return (range + bucket_count - 1) / bucket_count;
}

// How the values [min, max] map to buckets of one width: value v goes to bucket
// (v - min) / width. Only the first bucket_count buckets can receive a value; those past them
// (up to the count that was asked for) are empty by construction and need no counter.
struct bucket_division {
  int min = 0;
  int bucket_count = 0;
  std::int64_t width = 1;
  // reciprocal_of(width): the quotient of an offset below 2^32 is then the high half of its
  // product with this, exactly, and a multiplication costs a fraction of a division.
  std::uint64_t reciprocal = 0;

  // ceil(2^64 / width) for width > 1; 0 for a width of 1, which bucket_of divides by no number.
  [[nodiscard]] static constexpr std::uint64_t reciprocal_of(std::int64_t width) noexcept {
    return width > 1 ? UINT64_MAX / static_cast<std::uint64_t>(width) + 1 : 0;
  }

  // The bucket of value, for value in [min, max].
  [[nodiscard]] int bucket_of(int value) const noexcept {
    const auto offset = static_cast<std::uint32_t>(std::int64_t{value} - min);
    if (width == 1) {
      return static_cast<int>(offset);
    }
    return static_cast<int>(high_half_of_product(reciprocal, offset));
  }

  // The high 64 bits of the 96-bit product factor * offset, exactly: by one multiplication where
  // the compiler has 128-bit integers, else by high_half_by_halves.
  [[nodiscard]] static constexpr std::uint64_t high_half_of_product(std::uint64_t factor,
                                                                    std::uint32_t offset) noexcept {
#ifdef __SIZEOF_INT128__
    __extension__ using wide = unsigned __int128;
    constexpr unsigned high_half = 64;
    return static_cast<std::uint64_t>((wide{factor} * offset) >> high_half);
#else
    return high_half_by_halves(factor, offset);
#endif
  }

  // high_half_of_product from the factor's two 32-bit halves, each product below 2^64: the high
  // half's product plus the carry out of the low half's is at most (2^32 - 1)^2 + 2^32 - 1, below
  // 2^64, so nothing is lost.
  [[nodiscard]] static constexpr std::uint64_t high_half_by_halves(std::uint64_t factor,
                                                                   std::uint32_t offset) noexcept {
    constexpr unsigned half = 32;
    const std::uint64_t high = (factor >> half) * offset;
    const std::uint64_t low = (factor & UINT32_MAX) * offset;
    return (high + (low >> half)) >> half;
  }
};

// The division of [min, max] into bucket_count buckets of bucket_width(min, max, bucket_count).
// Requires min <= max and bucket_count >= 1.
[[nodiscard]] constexpr bucket_division divide_range(int min, int max, int bucket_count) noexcept {
  const std::int64_t width = bucket_width(min, max, bucket_count);
  return {.min = min,
          .bucket_count = static_cast<int>((std::int64_t{max} - min) / width + 1),
          .width = width,
          .reciprocal = bucket_division::reciprocal_of(width)};
}

// The buckets [buckets.first, buckets.first + buckets.count) of division as a division of their
// own: bucket b of the result is bucket buckets.first + b of division, so that a caller that holds
// only the values of these buckets can count and place them with counters for these alone.
// Requires the buckets to lie within [0, division.bucket_count).
[[nodiscard]] constexpr bucket_division buckets_of(const bucket_division& division,
                                                   slice buckets) noexcept {
  return {.min = static_cast<int>(division.min + buckets.first * division.width),
          .bucket_count = buckets.count,
          .width = division.width,
          .reciprocal = division.reciprocal};
}

// The division of division's range into groups of per_group consecutive buckets: the group of a
// value is its bucket divided by per_group, since floor(floor(x / a) / b) = floor(x / (a b)).
[[nodiscard]] constexpr bucket_division groups_of(const bucket_division& division,
                                                  int per_group) noexcept {
  const std::int64_t width = division.width * per_group;
  // In 64 bits: a bucket count near INT_MAX and a group's buckets exceed it together.
  return {.min = division.min,
          .bucket_count =
              static_cast<int>((std::int64_t{division.bucket_count} + per_group - 1) / per_group),
          .width = width,
          .reciprocal = bucket_division::reciprocal_of(width)};
}

}  // namespace sorting
