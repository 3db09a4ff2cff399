// The error lines, exit statuses and informative output that the programs share.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "driver/input.hpp"
#include "sorting/team_start.hpp"

namespace driver {

inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// The decimal digits of an integer, to be used within the expression that makes it.
struct decimal {
  explicit decimal(long long value) noexcept
      : length(static_cast<std::size_t>(std::to_chars(digits.begin(), digits.end(), value).ptr -
                                        digits.begin())) {}
  // Implicit, so that a number stands among the text parts of a message.
  operator std::string_view() const noexcept { return {digits.data(), length}; }

  // Room for digits10 + 1 digits and a sign.
  std::array<char, std::numeric_limits<long long>::digits10 + 2> digits{};
  std::size_t length;
};

// Copies the parts one after another into destination from used on, as far as it reaches, and gives
// the count of chars then used. Safe in a signal handler.
[[nodiscard]] std::size_t append_parts(std::span<char> destination, std::size_t used,
                                       std::initializer_list<std::string_view> parts) noexcept;

// Writes "<program>: " and the parts as one line on standard error, and gives status back.
int fail(std::string_view program, int status, std::initializer_list<std::string_view> parts);

// The usage line of program, without the program's name in front.
struct usage_line {
  // Room for the fixed words and a program name of some 60 characters.
  static constexpr std::size_t capacity = 128;

  explicit usage_line(std::string_view program) noexcept;
  // Implicit, so that the line stands among the text parts of a message.
  operator std::string_view() const noexcept { return {text.data(), length}; }

  std::array<char, capacity> text{};
  std::size_t length = 0;
};

// Writes program's line about a write to standard output that failed with errno error, and gives
// exit_failure back.
int fail_write(std::string_view program, int error);

// Writes the usage line of program on standard error and gives exit_usage back.
int fail_usage(std::string_view program);

// Writes the parts whole to standard output: status 0, or exit_failure with program's line about
// the write error.
int print(std::string_view program, std::initializer_list<std::string_view> parts);

// What a program's --help prints after its usage line, in two parts around the largest team.
struct help_text {
  std::string_view before_team_bound;
  std::string_view after_team_bound;
};

// Answers --help and -h with program's usage line and help, and --version with program's name and
// the project's version, and gives the exit status; nothing for any other argument.
[[nodiscard]] std::optional<int> answer_help_or_version(std::string_view program,
                                                        const help_text& help,
                                                        std::string_view argument);

// What is wrong with the count of values; empty for count_error::none and read_failed, whose
// message carries the reason.
[[nodiscard]] std::string_view count_message(count_error error) noexcept;

// Writes program's line about a reading that failed (any error but none) and gives the status.
int fail_count(std::string_view program, const count_reading& reading);

// Writes why a team of team_size threads cannot start, as check found, after "<program>: " and
// where (anything that says where, such as the process of a job), and gives the status.
int fail_team_start(std::string_view program, std::string_view where, int team_size,
                    const sorting::team_start_check& check);

}  // namespace driver
