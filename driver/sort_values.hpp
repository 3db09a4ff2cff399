// The sort of both programs, once the values are laid out: by buckets on a thread team, whose
// start is checked first and put in the program's words, or by one insertion sort.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace driver {

// What one process sorts.
struct sort_input {
  std::span<int> array{};               // the serial path's list, sorted in place and copied to res
  std::span<int> res{};                 // where the sorted values end up
  std::span<const int> bucket_start{};  // the bucket path's buckets [bucket_start[b],
                                        // bucket_start[b + 1]) of res, for team_size above 0
  int team_size = 0;                    // the bucket path's team here; 0: no team
};

// Whether any process of the run failed, given this one's word; every process learns the same
// answer.
using failure_agreement = bool (*)(bool failed);

// Sorts input. A team_size above 0 takes the bucket path: room is made for the team's start, and
// unless agree (or, without one, this process alone) says that no process's team fails to start,
// this process writes its line when its own cannot, "<program>: <where>cannot start a team
// ...", and the exit status comes back before any team starts. Otherwise the team sorts the
// buckets while a team_start_watch puts a runtime's end of the process in program's words. Any
// other team_size takes the serial path, after the same agreement when agree is given. Gives
// nothing once input is sorted. program and where must outlive the call.
[[nodiscard]] std::optional<int> sort_values(std::string_view program, std::string_view where,
                                             const sort_input& input,
                                             failure_agreement agree = nullptr);

}  // namespace driver
