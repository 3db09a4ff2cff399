// The sort of both programs, once the values are laid out: by buckets on a thread team, whose
// start is checked first and put in the program's own line, or by one insertion sort.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "sorting/parallel/backend.hpp"

namespace driver {

// What one process sorts.
struct sort_input {
  std::span<int> array{};               // the serial path's list, sorted in place and copied to res
  std::span<int> res{};                 // where the sorted values end up
  std::span<const int> bucket_start{};  // the bucket path's buckets [bucket_start[b],
                                        // bucket_start[b + 1]) of res, for team_size above 0
  int team_size = 0;  // the bucket path's team here, at most sorting::max_team_size; 0: no team
};

// The agreement of every process of a run on whether any failed. agree(context, line) is given
// this process's error line, empty when it did not fail; it has the line written, and gives true
// when any process failed. Every process learns the same answer.
struct failure_agreement {
  bool (*agree)(const void* context, std::string_view line) = nullptr;
  const void* context = nullptr;
};

// How sort_values ended.
struct sort_outcome {
  std::optional<int> status;  // the exit status of a run that ends without sorting
  sorting::kept_team team;    // the team that sorted, whose threads the phases after it reuse
};

// Sorts input, after the agreement that agreement makes (without one, this process's answer alone,
// its line written here):
// - a team_size above 0 takes the bucket path: room is made for the team's start first, and when
//   any process's team cannot start, the agreement has the line of each that cannot written,
//   "<program>: <where>cannot start a team ...", and the outcome's status comes back before any
//   team starts; otherwise the team sorts the buckets while a team_start_watch puts a runtime's
//   end of the process in program's own line;
// - any other team_size takes the serial path, once no process has failed.
// program and where must outlive the call.
[[nodiscard]] sort_outcome sort_values(std::string_view program, std::string_view where,
                                       const sort_input& input, failure_agreement agreement = {});

}  // namespace driver
