#include "sort_values.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "messages.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/insertion_sort.hpp"
#include "sorting/team_start.hpp"
#include "team_start_watch.hpp"

namespace driver {

std::optional<int> sort_values(std::string_view program, std::string_view who_else,
                               const sort_input& input, failure_agreement agree) {
  sorting::team_start_room room;
  if (input.team_size > 0) {
    room = sorting::make_room_for_team(input.team_size);
  }
  // The word between processes is all that comes between the room and the region.
  const bool cannot_start = room.problem != sorting::team_start_problem::none;
  if (agree != nullptr ? agree(cannot_start) : cannot_start) {
    return cannot_start ? fail_team_start(program, who_else, input.team_size, room) : exit_failure;
  }
  if (input.team_size > 0) {
    const team_start_watch watch(program, who_else, input.team_size);
    sorting::sort_buckets_in_team(input.res, input.bucket_start, input.team_size,
                                  team_start_watch::team_started);
  } else {
    sorting::insertion_sort(input.array);
    std::copy(input.array.begin(), input.array.end(), input.res.begin());
  }
  return std::nullopt;
}

}  // namespace driver
