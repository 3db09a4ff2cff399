// The lines for the user that are not the report, which both programs share: the error lines and
// exit statuses, the usage line, and the answers to --help and --version.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "driver/input.hpp"
#include "sorting/parallel/backend.hpp"

namespace driver {

inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Text in a fixed array, built from pieces, that stands among the pieces of a line: a number's
// digits, a usage line, the name of a process.
struct short_text {
  // Room for the usage line's fixed text and a program name of some 60 characters.
  static constexpr std::size_t capacity = 128;

  // The pieces one after another, as far as the array reaches. Safe in a signal handler.
  explicit short_text(std::initializer_list<std::string_view> pieces) noexcept;
  // Implicit, so that the text stands among the pieces of a line.
  operator std::string_view() const noexcept { return {text.data(), length}; }

  std::array<char, capacity> text{};
  std::size_t length = 0;
};

// The decimal digits of value, with its sign. Safe in a signal handler.
[[nodiscard]] short_text decimal(long long value) noexcept;

// Copies the pieces one after another into destination from used on, as far as it reaches, and
// gives the count of chars then used. Safe in a signal handler.
[[nodiscard]] std::size_t append_pieces(std::span<char> destination, std::size_t used,
                                        std::initializer_list<std::string_view> pieces) noexcept;

// Builds "<program>: " and the pieces as one line in line, cut to fit, with its line end, and
// gives its length. Safe in a signal handler.
[[nodiscard]] std::size_t error_line(std::span<char> line, std::string_view program,
                                     std::initializer_list<std::string_view> pieces) noexcept;

// Room for any one error line of the programs: the longest, with its reason, and to spare.
inline constexpr std::size_t error_line_capacity = 512;

// Writes line, one error line with its line end, on standard error in one write, so that it stays
// whole even where several processes share standard error; nothing when line is empty.
void write_error_line(std::string_view line);

// Writes "<program>: " and the pieces as one line on standard error, and gives status back.
int fail(std::string_view program, int status, std::initializer_list<std::string_view> pieces);

// Writes program's line about a write to standard output that failed with errno error, and gives
// exit_failure back.
int fail_write(std::string_view program, int error);

// Writes the usage line of program on standard error and gives exit_usage back.
int fail_usage(std::string_view program);

// What a program's --help prints after its usage line, in two pieces around the largest team.
struct help_text {
  std::string_view before_team_bound;
  std::string_view after_team_bound;
};

// Answers --help and -h with program's usage line and help, and --version with program's name and
// the project's version, and gives the exit status; nothing for any other argument.
[[nodiscard]] std::optional<int> answer_help_or_version(std::string_view program,
                                                        const help_text& help,
                                                        std::string_view argument);

// Writes program's line about a reading that failed (any error but none) and gives the status.
int fail_count(std::string_view program, const count_reading& reading);

// The text that says that a team of team_size threads failed, before their reason: "cannot start
// a team of N threads: ", or, once the team has started, "the team of N threads failed as it
// sorted: ". Safe in a signal handler.
[[nodiscard]] short_text team_failure(int team_size, bool started) noexcept;

// Builds in line, of error_line_capacity chars, the line that says why a team of team_size threads
// cannot start, as check found, after "<program>: " and where (anything that says where, such as
// the process of a job), and gives it.
[[nodiscard]] std::string_view team_start_line(std::span<char> line, std::string_view program,
                                               std::string_view where, int team_size,
                                               const sorting::team_start_check& check) noexcept;

}  // namespace driver
