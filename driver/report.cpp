#include "driver/report.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <span>
#include <string_view>

#include "driver/output.hpp"
#include "sorting/parallel/backend.hpp"
#include "sorting/static_cut.hpp"

namespace driver {
namespace {

// Where the next line goes in the block, writing the block out first when a line might not fit.
char* next_line(report_output& out) {
  if (out.block.size() - out.used < longest_report_line) {
    (void)flush(out);
  }
  return out.block.data() + out.used;
}

char* append(char* next, std::string_view text) noexcept {
  std::memcpy(next, text.data(), text.size());
  return next + text.size();
}

char* append(char* next, int value) noexcept {
  return std::to_chars(next, next + longest_report_line, value).ptr;
}

void finish_line(report_output& out, const char* end) noexcept {
  out.used = static_cast<std::size_t>(end - out.block.data());
}

// The digits are laid out in integers whose lowest byte is the first char in memory, as a
// little-endian store leaves it; a big-endian processor reverses the bytes before the store, which
// a little-endian one is spared at compile time.
template <typename Unsigned>
void store_in_text_order(char* to, Unsigned chars) noexcept {
  static_assert(sizeof(Unsigned) == sizeof(std::uint32_t) ||
                sizeof(Unsigned) == sizeof(std::uint64_t));
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(Unsigned) == sizeof(std::uint64_t)) {
      chars = __builtin_bswap64(chars);
    } else {
      chars = __builtin_bswap32(chars);
    }
  }
  std::memcpy(to, &chars, sizeof chars);
}

// A 64-bit integer holds eight digits, one a byte.
constexpr unsigned digits_per_integer = 8;
constexpr unsigned bits_per_digit = 8;

// A 64-bit integer with byte in each of its bytes.
constexpr std::uint64_t each_byte(std::uint8_t byte) noexcept {
  constexpr std::uint64_t ones = 0x0101'0101'0101'0101U;
  return std::uint64_t{byte} * ones;
}

// The eight decimal digits of value < 10^8, leading zeros included, as text in a 64-bit integer
// whose first byte in memory is the first digit. Halves, quarters and eighths are split off in all
// lanes of the integer at once by multiplications, so no step waits for a division.
constexpr std::uint64_t eight_digits(std::uint32_t value) noexcept {
  constexpr std::uint64_t ten_thousand = 10'000;
  // Two lanes of 32 bits, the first four digits in the low one: each lane below 10,000.
  const std::uint64_t fourths = value / ten_thousand | (value % ten_thousand) << 32U;
  // x * 10,486 >> 20 is x / 100 for every x below 43,699.
  const std::uint64_t hundreds = ((fourths * 10'486) >> 20U) & 0x0000'007F'0000'007FU;
  const std::uint64_t pairs = hundreds | (fourths - hundreds * 100) << 16U;
  // x * 103 >> 10 is x / 10 for every x below 179.
  const std::uint64_t tens = ((pairs * 103) >> 10U) & 0x000F'000F'000F'000FU;
  constexpr std::uint64_t ten = 10;
  return (tens | (pairs - tens * ten) << bits_per_digit) + each_byte('0');
}

// A line's value is its hundreds, the same for the lines of many values in a row, and its last
// two digits. The hundreds of an int have at most eight digits, as an int is below 2^31.
constexpr int values_per_hundred = 100;

// The end of a line by the value's last two digits: the digits and the line end, as text in the
// low three bytes of a 32-bit integer for one 4-byte store, and in the top byte the count of those
// chars that the line keeps. Padded ends follow the hundreds' digits, and keep their leading zero;
// bare ends stand alone, for a value below 100, and keep no leading zero.
using line_end = std::uint32_t;
constexpr unsigned line_end_length_shift = 24;

// The chars in a line_end, the first in its low byte, with their count.
constexpr line_end line_end_of(std::string_view chars) noexcept {
  auto end = static_cast<line_end>(chars.size() << line_end_length_shift);
  for (std::size_t place = 0; place < chars.size(); ++place) {
    end |= line_end{static_cast<unsigned char>(chars[place])} << (place * bits_per_digit);
  }
  return end;
}

constexpr std::array<line_end, values_per_hundred> line_ends(bool padded) noexcept {
  constexpr int ten = 10;
  std::array<line_end, values_per_hundred> ends{};
  for (int last = 0; last < values_per_hundred; ++last) {
    const std::array<char, 3> text = {static_cast<char>('0' + last / ten),
                                      static_cast<char>('0' + last % ten), '\n'};
    const bool one_digit_alone = !padded && last < ten;
    ends[static_cast<std::size_t>(last)] = line_end_of(
        std::string_view(text.data() + (one_digit_alone ? 1 : 0), one_digit_alone ? 2 : 3));
  }
  return ends;
}

constexpr std::array<line_end, values_per_hundred> padded_line_ends = line_ends(true);
constexpr std::array<line_end, values_per_hundred> bare_line_ends = line_ends(false);

// A "Sorted" line: this text, the thread number, the separator, the value and the line end.
constexpr std::string_view sorted_prefix = "Sorted ";
constexpr std::string_view sorted_separator = " : ";
// The most chars an int takes, with its sign.
constexpr std::size_t longest_int = 11;
static_assert(longest_sorted_line ==
              sorted_prefix.size() + longest_int + sorted_separator.size() + longest_int + 1);

// The text that every "Sorted" line of a thread starts with, up to the value. The writer copies
// all of text, one register store.
struct sorted_line_start {
  static constexpr std::size_t capacity = 32;
  // With the digits of a value's hundreds, which write_sorted_lines stores in one 8-byte store
  // after it.
  static_assert(sorted_prefix.size() + longest_int + sorted_separator.size() + digits_per_integer <=
                capacity);

  explicit sorted_line_start(int thread_number) noexcept
      : length(static_cast<std::size_t>(
            append(append(append(text.data(), sorted_prefix), thread_number), sorted_separator) -
            text.data())) {}

  std::array<char, capacity> text{};
  std::size_t length;
};

// The chars of the values of res as a line shows them: their digits and the sign of each negative
// one. A magnitude m has one digit more for each power of ten from 10 on that it reaches, and m
// reaches 10^k where m - 1 > 10^k - 2, which holds a signed comparison for every magnitude of an
// int, 2^31 and 0 included. The values go four to a block of 128 bits, with no branch and no
// table: the width that x86-64 and Arm processors compare lane by lane in one instruction, where
// a wider block of the compiler's vectors would be compared value by value. Counted in 64 bits:
// the chars of more than 2^32 / 11 values exceed a 32-bit size_t.
std::uint64_t chars_of_values(std::span<const int> res) noexcept {
  constexpr std::size_t lanes = 4;
  using block __attribute__((vector_size(lanes * sizeof(int)))) = int;
  using unsigned_block __attribute__((vector_size(lanes * sizeof(int)))) = std::uint32_t;
  // 10^k - 2 for k = 1 ... 9.
  constexpr std::array<int, 9> below_powers_of_ten{
      8, 98, 998, 9'998, 99'998, 999'998, 9'999'998, 99'999'998, 999'999'998};
  // A lane's count grows by at most 11 a block: this many blocks keep it below 2^31.
  constexpr std::size_t blocks_per_sum = std::size_t{1} << 27;
  std::uint64_t chars = 0;
  std::size_t i = 0;
  while (i + lanes <= res.size()) {
    block sums{};
    for (std::size_t blocks = 0; blocks < blocks_per_sum && i + lanes <= res.size();
         ++blocks, i += lanes) {
      block values;
      std::memcpy(&values, res.data() + i, sizeof values);
      const block sign = values >> 31;  // -1 for a negative value, else 0
      // The magnitude less one, in unsigned arithmetic, which wraps where signed would overflow.
      // Converted lane by lane, which between int and unsigned keeps the bits (and, unlike a
      // call of std::bit_cast, hands no vector by value where it has no registers, as on i386).
      const auto sign_bits = __builtin_convertvector(sign, unsigned_block);
      const unsigned_block magnitude =
          (__builtin_convertvector(values, unsigned_block) ^ sign_bits) - sign_bits;
      const auto below = __builtin_convertvector(magnitude - 1, block);
      block counts = 1 - sign;
      for (const int power : below_powers_of_ten) {
        const block bound = block{} + power;  // in every lane, for a comparison lane by lane
        counts -= below > bound;              // a lane that holds is -1
      }
      sums += counts;
    }
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      chars += static_cast<std::uint64_t>(sums[lane]);
    }
  }
  for (; i < res.size(); ++i) {
    const auto value = static_cast<std::uint32_t>(res[i]);
    const std::uint32_t negative = value >> 31U;
    const auto below = static_cast<int>((negative != 0 ? 0U - value : value) - 1U);
    chars += 1 + negative;
    for (const int power : below_powers_of_ten) {
      chars += below > power ? 1U : 0U;
    }
  }
  return chars;
}

}  // namespace

void write_separator(report_output& out) {
  finish_line(out, append(next_line(out), report_separator));
}

std::uint64_t sorted_lines_length(int thread_number, std::span<const int> res,
                                  int workers) noexcept {
  // Each worker's share of the values' own chars, then each line's start and end.
  std::array<std::uint64_t, sorting::max_workers> digits{};
  auto count = [res, &digits](int part, int parts) {
    const sorting::slice share = sorting::static_slice(static_cast<int>(res.size()), parts, part);
    digits[static_cast<std::size_t>(part)] = chars_of_values(
        res.subspan(static_cast<std::size_t>(share.first), static_cast<std::size_t>(share.count)));
  };
  sorting::run_parts(workers, count);
  return std::accumulate(digits.begin(), digits.end(),
                         std::uint64_t{res.size()} * (sorted_line_start(thread_number).length + 1));
}

void write_sorted_lines(report_output& out, int thread_number, std::span<const int> res) {
  const sorted_line_start start(thread_number);
  // The line up to its last two digits: its start and the digits of the value's hundreds.
  sorted_line_start line = start;
  char* const block = out.block.data();
  // A line may start at or before this, and then it fits: its start and its hundreds take at
  // most sorted_line_start::capacity bytes, its end 4 more, and any line at most
  // longest_report_line.
  const char* const last_start = block + out.block.size() - longest_report_line;
  char* next = block + out.used;
  // The values ascend, mostly in steps of 0, 1 or 2: the line up to the last two digits stays as
  // it was for a hundred values, and only a value of other hundreds is converted afresh. No int
  // is of the hundred from first_of_hundred, where a negative value, written by to_chars,
  // leaves it.
  constexpr std::int64_t no_hundred = -(std::int64_t{1} << 40U);
  std::int64_t first_of_hundred = no_hundred;
  std::size_t end_at = start.length;  // where the line's last two digits go
  const line_end* ends = bare_line_ends.data();
  for (const int value : res) {
    if (next > last_start) {
      finish_line(out, next);
      (void)flush(out);
      next = block + out.used;
    }
    auto last_two = static_cast<std::uint64_t>(value - first_of_hundred);
    if (last_two < values_per_hundred) [[likely]] {
      std::memcpy(next, line.text.data(), sorted_line_start::capacity);
    } else {
      // The new line is written from the start and the new hundreds, not from line, which
      // takes them too: read back at once, a store just made into line would wait.
      std::memcpy(next, start.text.data(), sorted_line_start::capacity);
      if (value < 0) {
        first_of_hundred = no_hundred;
        next = append(next + start.length, value);
        *next++ = '\n';
        continue;
      }
      const auto hundreds = static_cast<std::uint32_t>(value / values_per_hundred);
      first_of_hundred = std::int64_t{hundreds} * values_per_hundred;
      if (hundreds == 0) {
        end_at = start.length;
        ends = bare_line_ends.data();
      } else {
        const std::uint64_t text = eight_digits(hundreds);
        const auto leading_zeros =
            static_cast<unsigned>(std::countr_zero(text - each_byte('0')) / bits_per_digit);
        const std::uint64_t shown = text >> (leading_zeros * bits_per_digit);
        store_in_text_order(next + start.length, shown);
        store_in_text_order(line.text.data() + start.length, shown);
        end_at = start.length + digits_per_integer - leading_zeros;
        ends = padded_line_ends.data();
      }
      last_two = static_cast<std::uint64_t>(value) % values_per_hundred;
    }
    const line_end end = ends[last_two];
    store_in_text_order(next + end_at, end);
    next += end_at + (end >> line_end_length_shift);
  }
  finish_line(out, next);
}

void write_closing_lines(report_output& out, double seconds, int size, int thread_count) {
  char* next = next_line(out);
  // snprintf cuts a line longer than longest_report_line, which no real time comes near, and
  // the line then ends where that length does.
  const int written = std::snprintf(next, longest_report_line, "Time : %f seconds\n", seconds);
  finish_line(out, next + std::clamp(written, 0, static_cast<int>(longest_report_line) - 1));

  next = append(next_line(out), "Numbers : ");
  next = append(next, size);
  finish_line(out, append(next, " \n"));

  next = append(next_line(out), "Processes : ");
  next = append(next, thread_count);
  finish_line(out, append(next, " \n"));
}

}  // namespace driver
