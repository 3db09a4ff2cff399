#include "sorting/balanced_cut.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorting {

void cut_by_moves(std::span<const int> group_counts, int buckets_per_group, int bucket_count,
                  std::int64_t most_values, std::span<int> first_group) noexcept {
  const auto groups = static_cast<int>(group_counts.size());
  const auto parts = static_cast<int>(first_group.size()) - 1;
  const auto values_of = [group_counts](int group) {
    return std::int64_t{group_counts[static_cast<std::size_t>(group)]};
  };
  const auto work_of = [&](int group) {
    const int buckets =
        group + 1 < groups ? buckets_per_group : bucket_count - group * buckets_per_group;
    return group_work(values_of(group), buckets);
  };
  std::int64_t all_work = 0;
  std::int64_t all_values = 0;
  for (int group = 0; group < groups; ++group) {
    all_work += work_of(group);
    all_values += values_of(group);
  }
  // The boundary `end` between the part being cut and the rest, with the work before it, the
  // values from the part's first group to it and the values after it.
  int end = 0;
  std::int64_t work_before = 0;
  std::int64_t values_after = all_values;
  first_group[0] = 0;
  for (int part = 1; part < parts; ++part) {
    const int first = end;
    std::int64_t values_in_part = 0;
    const auto take = [&] {
      work_before += work_of(end);
      values_in_part += values_of(end);
      values_after -= values_of(end);
      ++end;
    };
    const auto give_back = [&] {
      --end;
      work_before -= work_of(end);
      values_in_part -= values_of(end);
      values_after += values_of(end);
    };
    // The work of the parts up to this one, part / parts of all, without overflowing.
    const std::int64_t target = all_work / parts * part + all_work % parts * part / parts;
    while (end < groups && work_before + work_of(end) <= target) {
      take();
    }
    // The next group too, where the work with it comes nearer to the target than without.
    if (end < groups && work_before + work_of(end) - target < target - work_before) {
      take();
    }
    // The rest must fit in the parts after this one, and this part within most_values.
    const std::int64_t parts_after = parts - part;
    while (end < groups && (values_after + parts_after - 1) / parts_after > most_values) {
      take();
    }
    while (end > first + 1 && values_in_part > most_values) {
      give_back();
    }
    first_group[static_cast<std::size_t>(part)] = end;
  }
  first_group[static_cast<std::size_t>(parts)] = groups;
}

}  // namespace sorting
