// The program's own line when the OpenMP runtime ends the process while it starts a team.
//
// A runtime that cannot start one of a team's threads, or get memory for the team, ends the
// process itself: GNU's writes its reason to standard error and exits with status 1, LLVM's
// writes it and aborts. While a team_start_watch lives, the runtime's standard error is caught
// on the way, and such an end becomes one line of the program's own,
// "<program>: <where>cannot start a team of N threads: <reason>", and status 1: the line
// that driver::team_start_line builds when the start is refused in advance. Once the team has
// started (team_started), such an end is no failure to start it, and the line says
// "<program>: <where>the team of N threads failed as it sorted: <reason>" instead.
#pragma once

#include <string_view>

namespace driver {

class team_start_watch {
 public:
  // Watches the start of a team of team_size threads, which must follow on this thread. program
  // and where (anything that says where, such as the process of a job) must outlive the watch.
  team_start_watch(std::string_view program, std::string_view where, int team_size) noexcept;
  // Gives standard error back, with whatever the runtime wrote there without ending the process.
  ~team_start_watch();

  // Tells the live watch that every thread of the team has started; a sorting::team_started_notice.
  static void team_started() noexcept;

  team_start_watch(const team_start_watch&) = delete;
  team_start_watch& operator=(const team_start_watch&) = delete;
  team_start_watch(team_start_watch&&) = delete;
  team_start_watch& operator=(team_start_watch&&) = delete;
};

// What a runtime's text on standard error says went wrong.
struct runtime_reason {
  bool out_of_memory = false;  // "Out of memory ..."
  std::string_view text;       // otherwise the system's reason where they give one, else their
                               // first line; empty when they say nothing
};

// The reason in what a runtime wrote as it gave up: the text after "Thread creation failed: "
// (GNU) or after "System error #<n>: " (LLVM), out_of_memory for "Out of memory", else the first
// line that is not blank, without a leading "libgomp: ".
[[nodiscard]] runtime_reason runtime_failure_reason(std::string_view said) noexcept;

}  // namespace driver
