// The static cut of a numbered whole into consecutive slices, one for each of a count of parts:
// the rule by which the team's static schedule spreads the buckets, and so the rule by which the
// processes of a job and the workers of a linear phase divide their items too.
#pragma once

namespace sorting {

// A slice: the count consecutive items from first on, out of a numbered whole.
struct slice {
  int first = 0;
  int count = 0;
};

// The part-th of parts consecutive slices that cut items 0 ... total - 1 by the static rule: with
// c = total / parts and r = total % parts, the first r slices have c + 1 items and the rest c. The
// same rule spreads buckets over a team, so a distributed job cuts its work the same way.
// Requires total >= 0, parts >= 1 and part in [0, parts).
[[nodiscard]] constexpr slice static_slice(int total, int parts, int part) noexcept {
  const int count = total / parts;
  const int remainder = total % parts;
  return part < remainder ? slice{.first = part * (count + 1), .count = count + 1}
                          : slice{.first = part * count + remainder, .count = count};
}

}  // namespace sorting
