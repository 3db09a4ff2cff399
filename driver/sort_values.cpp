/*
 * Settles whether the run can go on before anything is sorted, then sorts by one of two paths. The
 * room check leaves either an error line or an empty one, and that line alone carries this
 * process's verdict into the agreement. The team or the serial sort runs only when the answer is
 * that none failed.
 */
#include "driver/sort_values.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "driver/team_start_watch.hpp"
#include "driver/user_lines.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/insertion_sort.hpp"
#include "sorting/parallel/backend.hpp"

namespace driver {

sort_outcome sort_values(std::string_view program, std::string_view where, const sort_input& input,
                         failure_agreement agreement) {
  sorting::team_start_check check;
  if (input.team_size > 0) {
    check = sorting::make_room_for_team(input.team_size);
  }
  // The agreement between processes is all that comes between the room check and the region.
  std::array<char, error_line_capacity> line_text{};
  const std::string_view line =
      check.problem != sorting::team_start_problem::none
          ? team_start_line(line_text, program, where, input.team_size, check)
          : std::string_view();
  bool any_failed = !line.empty();
  if (agreement.agree != nullptr) {
    // Called with an empty line too: a process without a failure must still learn of another's.
    any_failed = agreement.agree(agreement.context, line);
  } else {
    write_error_line(line);
  }
  if (any_failed) {
    return {.status = exit_failure, .team = {}};
  }
  if (input.team_size > 0) {
    // Destroyed after the returned outcome is built, so standard error is given back once the team
    // has sorted.
    const team_start_watch watch(program, where, input.team_size);
    return {.status = std::nullopt,
            .team = sorting::sort_buckets_in_team(input.res, input.bucket_start, input.team_size,
                                                  team_start_watch::team_started)};
  }
  sorting::insertion_sort(input.array);
  std::copy(input.array.begin(), input.array.end(), input.res.begin());
  return {};
}

}  // namespace driver
