/*
 * Builds short texts in fixed arrays and sends them out: failures to standard error, the answers
 * to --help and --version to standard output. append_pieces does the copying beneath both
 * short_text and error_line, and cuts what does not fit. fail builds a line on its own stack,
 * writes it and hands the status back, and the other fail functions go through it; team_start_line
 * only builds its line and leaves the writing to its caller.
 */
#include "driver/user_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "driver/input.hpp"
#include "driver/output.hpp"
#include "sorting/parallel/backend.hpp"

namespace driver {
namespace {

// The usage line of program, without the program's name in front.
short_text usage_line(std::string_view program) noexcept {
  return short_text{"usage: ", program,
                    " THREAD_COUNT, with the count of values on standard input"};
}

// What is wrong with the count of values; empty for count_error::none and read_failed, whose
// line carries the reason.
std::string_view count_error_text(count_error error) noexcept {
  switch (error) {
    case count_error::no_integer:
      return "expected the count of values, a decimal integer, on standard input";
    case count_error::negative:
      return "the count of values must not be negative";
    case count_error::too_large:
      return "the count of values must be at most 2147483647";
    case count_error::read_failed:
    case count_error::none:
      break;
  }
  return {};
}

}  // namespace

// text is declared before length, so it is zeroed before append_pieces fills it; with the members
// the other way round, its initialiser would wipe the copied chars.
short_text::short_text(std::initializer_list<std::string_view> pieces) noexcept
    : length(append_pieces(text, 0, pieces)) {}

short_text decimal(long long value) noexcept {
  // For a 64-bit long long, digits10 is 18, one short of its longest values, so this is 20 chars:
  // just enough for -9223372036854775808, and to_chars cannot run out of room.
  std::array<char, std::numeric_limits<long long>::digits10 + 2> digits{};  // and a sign
  const char* const end = std::to_chars(digits.begin(), digits.end(), value).ptr;
  return short_text{std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()))};
}

std::size_t append_pieces(std::span<char> destination, std::size_t used,
                          std::initializer_list<std::string_view> pieces) noexcept {
  for (const std::string_view piece : pieces) {
    // Needs used <= destination.size(), or the unsigned difference wraps; the minimum keeps it so.
    // With 10 chars, 7 used and a piece of 5, 3 are copied, and later pieces add nothing.
    const std::size_t length = std::min(piece.size(), destination.size() - used);
    // An empty piece may have no data at all, which copy_n, unlike memcpy, allows.
    std::copy_n(piece.data(), length, destination.data() + used);
    used += length;
  }
  return used;
}

std::size_t error_line(std::span<char> line, std::string_view program,
                       std::initializer_list<std::string_view> pieces) noexcept {
  // line must not be empty, or size() - 1 wraps. Of 512 chars the text gets at most 511, so even a
  // cut line keeps its line end.
  const std::span<char> text = line.first(line.size() - 1);  // and the line end
  std::size_t used = append_pieces(text, append_pieces(text, 0, {program, ": "}), pieces);
  line[used++] = '\n';
  return used;
}

void write_error_line(std::string_view line) {
  if (!line.empty()) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

int fail(std::string_view program, int status, std::initializer_list<std::string_view> pieces) {
  std::array<char, error_line_capacity> line{};
  write_error_line({line.data(), error_line(line, program, pieces)});
  return status;
}

int fail_usage(std::string_view program) {
  return fail(program, exit_usage, {usage_line(program)});
}

int fail_write(std::string_view program, int error) {
  return fail(program, exit_failure, {"write error: ", std::strerror(error)});
}

namespace {

// Writes the pieces whole to standard output: status 0, or exit_failure with program's line about
// the write error.
int print(std::string_view program, std::initializer_list<std::string_view> pieces) {
  // Stops at the first failed write; earlier pieces may already be out.
  for (const std::string_view piece : pieces) {
    if (const int error = write_all(STDOUT_FILENO, piece); error != 0) {
      return fail_write(program, error);
    }
  }
  return EXIT_SUCCESS;
}

}  // namespace

// Test the result for a value, not for its number: success is an optional that holds 0.
std::optional<int> answer_help_or_version(std::string_view program, const help_text& help,
                                          std::string_view argument) {
  if (argument == "--help" || argument == "-h") {
    // The temporary short_texts live until print returns, so the views of them stay valid.
    return print(program, {usage_line(program), help.before_team_bound,
                           decimal(sorting::max_team_size), help.after_team_bound});
  }
  if (argument == "--version") {
    return print(program, {program, " " BUCKET_SORT_VERSION "\n"});
  }
  return std::nullopt;
}

int fail_count(std::string_view program, const count_reading& reading) {
  // Taken apart because count_error_text is empty for read_failed.
  if (reading.error == count_error::read_failed) {
    return fail(program, exit_failure,
                {"cannot read standard input: ", std::strerror(reading.read_errno)});
  }
  return fail(program, exit_failure, {count_error_text(reading.error)});
}

short_text team_failure(int team_size, bool started) noexcept {
  return started ? short_text{"the team of ", decimal(team_size), " threads failed as it sorted: "}
                 : short_text{"cannot start a team of ", decimal(team_size), " threads: "};
}

std::string_view team_start_line(std::span<char> line, std::string_view program,
                                 std::string_view where, int team_size,
                                 const sorting::team_start_check& check) noexcept {
  constexpr std::size_t kib = 1024;
  // The limit is rounded down and the need up, so the two numbers never read as equal: 65636 and
  // 65700 bytes give 64 and 65 KiB, not 64 twice.
  const short_text reason =
      check.problem == sorting::team_start_problem::stack_limit
          ? short_text{"the stack limit of ",
                       decimal(static_cast<long long>(check.stack_limit / kib)),
                       " KiB is below the ",
                       decimal(static_cast<long long>((check.stack_needed + kib - 1) / kib)),
                       " KiB that starting it needs"}
          : short_text{std::strerror(check.error)};
  return {line.data(), error_line(line, program, {where, team_failure(team_size, false), reason})};
}

}  // namespace driver
