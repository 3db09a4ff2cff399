#include "driver/sort_values.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "driver/messages.hpp"
#include "driver/team_start_watch.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/insertion_sort.hpp"
#include "sorting/team_start.hpp"

namespace driver {

std::optional<int> sort_values(std::string_view program, std::string_view where,
                               const sort_input& input, failure_agreement agree) {
  sorting::team_start_check check;
  if (input.team_size > 0) {
    check = sorting::make_room_for_team(input.team_size);
  }
  // The word between processes is all that comes between the room check and the region.
  const bool cannot_start = check.problem != sorting::team_start_problem::none;
  if (agree != nullptr ? agree(cannot_start) : cannot_start) {
    return cannot_start ? fail_team_start(program, where, input.team_size, check) : exit_failure;
  }
  if (input.team_size > 0) {
    const team_start_watch watch(program, where, input.team_size);
    sorting::sort_buckets_in_team(input.res, input.bucket_start, input.team_size,
                                  team_start_watch::team_started);
  } else {
    sorting::insertion_sort(input.array);
    std::copy(input.array.begin(), input.array.end(), input.res.begin());
  }
  return std::nullopt;
}

}  // namespace driver
