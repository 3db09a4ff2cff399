// The program's two inputs: the thread count on the command line and the count of values on
// standard input.
#pragma once

#include <cstdio>

namespace driver {

// The thread count from its command-line text: a decimal integer after optional white space and
// sign, up to the first character that is not a digit (no digits give 0), narrowed to int by
// keeping its low 32 bits. Numbers beyond a long are clamped to its limits first.
[[nodiscard]] int parse_thread_count(const char* text) noexcept;

enum class count_error {
  none,
  read_failed,  // a read failed before the count ended; the errno is in read_errno
  no_integer,   // no decimal integer where the count should begin
  negative,
  too_large,  // does not fit in an int
};

struct count_reading {
  int count = 0;
  count_error error = count_error::none;
  int read_errno = 0;
};

// Reads the count of values: optional white space, an optional sign and decimal digits; reading
// stops at the first character that is not a digit, so "12abc" gives 12. Every digit is read, so
// that a read that fails before the character after the last digit (or the end of the input) is
// always a read error, whatever the digits were: "12" and then a failing read is not 12. A
// negative count other than -0 is negative; a count above INT_MAX is too large.
[[nodiscard]] count_reading read_count(std::FILE* input) noexcept;

}  // namespace driver
