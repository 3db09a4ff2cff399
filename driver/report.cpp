#include "report.hpp"

#include <poll.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "sorting/parallel.hpp"

namespace driver {
namespace {

// Room for one more line at the end of the block, writing the block out first when it is full.
char* line_room(report_output& out) {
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

// The digits are laid out in a word for a little-endian store.
static_assert(std::endian::native == std::endian::little);

// Values below this have at most eight digits, which one 64-bit word holds.
constexpr std::uint32_t eight_digit_bound = 100'000'000;

// A word holds eight digits, one a byte.
constexpr unsigned digits_per_word = 8;
constexpr unsigned bits_per_digit = 8;

// A word with byte in each of its bytes.
constexpr std::uint64_t each_byte(std::uint8_t byte) noexcept {
  constexpr std::uint64_t ones = 0x0101'0101'0101'0101U;
  return std::uint64_t{byte} * ones;
}

// The eight decimal digits of value < eight_digit_bound, leading zeros included, as text in a
// word whose first byte in memory is the first digit. Halves, quarters and eighths are split off
// in all lanes of the word at once by multiplications, so no step waits for a division.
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

// A number below eight_digit_bound kept as eight digits that a plain addition of 0 ... 9 steps
// on: the last digit in the lowest byte, each byte the digit plus 0xF6, so that a digit that
// passes 9 passes 255 and carries into the next byte.
constexpr std::uint8_t digit_bias = 0xF6;

constexpr std::uint64_t counter_from_text(std::uint64_t text) noexcept {
  return __builtin_bswap64(text) - each_byte('0') + each_byte(digit_bias);
}

// Set in the last digit's byte until a step carries out of it.
constexpr std::uint64_t top_bit_of_last_digit = 0x80;

// The counter after a plain addition of a step in [0, 10), which leaves the bytes that carried
// over with their new digit but without the bias, and so with their top bit clear: they get the
// bias back.
constexpr std::uint64_t settle_carries(std::uint64_t sum) noexcept {
  const std::uint64_t carried = (~sum >> 7U) & each_byte(1);
  return sum + carried * digit_bias;
}

constexpr std::uint64_t text_from_counter(std::uint64_t counter) noexcept {
  return __builtin_bswap64(counter - each_byte(digit_bias) + each_byte('0'));
}

// The count of significant digits of a counter: eight less its leading zeros, at least one.
constexpr unsigned significant_digits(std::uint64_t counter) noexcept {
  // The digits' values, the last marked so that zero keeps one digit.
  const std::uint64_t values = (counter - each_byte(digit_bias)) | 1U;
  return digits_per_word - static_cast<unsigned>(std::countl_zero(values)) / bits_per_digit;
}

}  // namespace

void report_file_size_limit_as_write_error() noexcept { (void)std::signal(SIGXFSZ, SIG_IGN); }

int write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EAGAIN) {  // also EWOULDBLOCK, the same number on Linux
      // A non-blocking output whose reader is behind: wait until it can take more. An output
      // that fails meanwhile makes poll return, and the next write gives its error.
      pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

namespace {

// Writes text where out goes, unless an earlier write failed; see flush.
void write_text(report_output& out, std::string_view text) {
  if (out.error == 0 && !text.empty()) {
    out.error = out.writer.write != nullptr ? out.writer.write(out.writer.target, text)
                                            : write_all(out.fd, text);
  }
}

// A "Sorted" line: these words, the thread number, the separator, the value and the line end.
constexpr std::string_view sorted_words = "Sorted ";
constexpr std::string_view sorted_separator = " : ";
// The most chars an int takes, with its sign.
constexpr std::size_t longest_int = 11;
constexpr std::size_t longest_sorted_line =
    sorted_words.size() + longest_int + sorted_separator.size() + longest_int + 1;

// The text that every "Sorted" line of a thread starts with, up to the value. The writer copies
// all of text, one register store.
struct sorted_line_start {
  static constexpr std::size_t capacity = 32;
  static_assert(sorted_words.size() + longest_int + sorted_separator.size() <= capacity);

  explicit sorted_line_start(int thread_number) noexcept
      : length(static_cast<std::size_t>(
            append(append(append(text.data(), sorted_words), thread_number), sorted_separator) -
            text.data())) {}

  std::array<char, capacity> text{};
  std::size_t length;
};

}  // namespace

bool flush(report_output& out) {
  write_text(out, std::string_view(out.block.data(), out.used));
  out.used = 0;
  return out.error == 0;
}

void write_separator(report_output& out) {
  finish_line(out, append(line_room(out), report_separator));
}

std::size_t sorted_lines_length(int thread_number, std::span<const int> res) noexcept {
  // Each line's start and end; then each value's own chars.
  std::size_t length = res.size() * (sorted_line_start(thread_number).length + 1);
  // The digits of a magnitude m: its bit length b gives floor(b * log10(2)) or one more digit,
  // as m is below the power of ten of that count or not (1233 / 4096 is log10(2) from above,
  // close enough for 32 bits). No branch, so a pass over random values never mispredicts.
  constexpr std::array<std::uint32_t, 10> powers_of_ten{
      1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};
  constexpr unsigned log10_of_2_times_4096 = 1233;
  constexpr unsigned shift = 12;
  constexpr unsigned bits = 32;
  for (const int value : res) {
    const auto magnitude =
        value < 0 ? 0U - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    const auto bit_length = static_cast<unsigned>(bits - std::countl_zero(magnitude | 1U));
    const unsigned guess = bit_length * log10_of_2_times_4096 >> shift;
    // Zero, taken as one, has its one digit.
    const unsigned digits = guess + ((magnitude | 1U) >= powers_of_ten[guess] ? 1U : 0U);
    length += digits + (value < 0 ? 1U : 0U);
  }
  return length;
}

void write_sorted_lines(report_output& out, int thread_number, std::span<const int> res) {
  const sorted_line_start line_start(thread_number);
  char* const block = out.block.data();
  // A line may start at or before this, and then it fits: its start, eight digits and the line
  // end take at most sorted_line_start::capacity bytes, and any line at most longest_report_line.
  const char* const last_start = block + out.block.size() - longest_report_line;
  char* next = block + out.used;
  // The values ascend, mostly in steps of 0, 1 or 2: the previous line's digits, stepped on,
  // give the next line's, with no conversion. A previous value that is not below
  // eight_digit_bound leaves previous at no_previous, from which no such value is a step.
  constexpr std::uint32_t no_previous = 0xF000'0000;
  constexpr std::uint32_t largest_step = 9;
  std::uint32_t previous = no_previous;
  std::uint64_t counter = 0;
  unsigned length = 0;
  for (const int value : res) {
    if (next > last_start) {
      finish_line(out, next);
      (void)flush(out);
      next = block + out.used;
    }
    std::memcpy(next, line_start.text.data(), sorted_line_start::capacity);
    char* const digits = next + line_start.length;
    const auto unsigned_value = static_cast<std::uint32_t>(value);
    const std::uint32_t step = unsigned_value - previous;
    previous = unsigned_value;
    if (step <= largest_step && unsigned_value < eight_digit_bound) {
      counter += step;
      // Only a step that carries out of the last digit changes more than that digit, about one
      // step in ten: the carries and the count of digits are settled then alone.
      if ((counter & top_bit_of_last_digit) == 0) [[unlikely]] {
        counter = settle_carries(counter);
        length = significant_digits(counter);
      }
    } else if (unsigned_value < eight_digit_bound) {
      counter = counter_from_text(eight_digits(unsigned_value));
      length = significant_digits(counter);
    } else {
      previous = no_previous;
      next = append(digits, value);
      *next++ = '\n';
      continue;
    }
    const std::uint64_t shown =
        text_from_counter(counter) >> ((digits_per_word - length) * bits_per_digit);
    std::memcpy(digits, &shown, sizeof shown);
    digits[length] = '\n';
    next = digits + length + 1;
  }
  finish_line(out, next);
}

void write_closing_lines(report_output& out, double seconds, int size, int thread_count) {
  char* next = line_room(out);
  // snprintf cuts a line too long for the room, which no real time comes near, and the line
  // then ends where the room does.
  const int written = std::snprintf(next, longest_report_line, "Time : %f seconds\n", seconds);
  finish_line(out, next + std::clamp(written, 0, static_cast<int>(longest_report_line) - 1));

  next = append(line_room(out), "Numbers : ");
  next = append(next, size);
  finish_line(out, append(next, " \n"));

  next = append(line_room(out), "Processes : ");
  next = append(next, thread_count);
  finish_line(out, append(next, " \n"));
}

namespace {

// The count of lines that always fit a block of block_bytes: write_sorted_lines starts a line
// wherever longest_report_line chars remain, so the last line may start there.
constexpr std::size_t lines_per_block(std::size_t block_bytes) noexcept {
  return (block_bytes - longest_report_line) / longest_sorted_line + 1;
}

// The lines of values, formatted into block, which holds them all (see lines_per_block).
std::string_view format_lines(std::span<char> block, int thread_number,
                              std::span<const int> values) {
  report_output local{.block = block};
  write_sorted_lines(local, thread_number, values);
  return {block.data(), local.used};
}

// The report in order: thread 0 of the team writes chunk after chunk of lines, whatever the
// output (writes into one file are taken one at a time by the kernel anyway, and several
// writers waiting on it spin), and each other thread formats every (granted - 1)-th chunk, taking
// turns between two blocks of its own. A block passes from its formatter to the writer and back
// through a pair of semaphores, on which a thread that waits sleeps. What out's block held before
// the lines goes out in the first chunk's write, as it would with write_sorted_lines: a reader sees
// the same writes until the first block is full. Two blocks for each formatter.
constexpr std::size_t most_blocks = 2 * static_cast<std::size_t>(sorting::max_workers);

struct in_order {
  report_output* out = nullptr;
  int thread_number = 0;
  std::span<const int> res;
  std::span<char> lines_buffer;
  std::string_view before;                   // in out's block
  std::array<sem_t, most_blocks> filled{};   // the block holds lines to write
  std::array<sem_t, most_blocks> emptied{};  // the block may take new lines
  std::array<std::string_view, most_blocks> text{};
  std::atomic<bool> failed{false};  // a write failed: the rest is dropped, so not formatted
};

void wait_for(sem_t& semaphore) noexcept {
  while (sem_wait(&semaphore) != 0 && errno == EINTR) {
  }
}

void write_in_order(void* context, int thread, int granted) {
  auto& report = *static_cast<in_order*>(context);
  if (granted < 2) {
    write_sorted_lines(*report.out, report.thread_number, report.res);
    return;
  }
  const auto formatters = static_cast<std::size_t>(granted - 1);
  const std::size_t block_bytes = report.lines_buffer.size() / (2 * formatters);
  const std::size_t lines = lines_per_block(block_bytes);
  // The first chunk is shorter by what comes before it: its lines follow that in the block.
  const std::size_t first_lines =
      std::min(report.res.size(), lines_per_block(block_bytes - report.before.size()));
  const std::size_t chunks = 1 + (report.res.size() - first_lines + lines - 1) / lines;
  // Chunk c is formatted by thread c % formatters + 1, into the block of its turn.
  const auto block_of = [formatters](std::size_t chunk) {
    return chunk % formatters * 2 + chunk / formatters % 2;
  };
  if (thread == 0) {
    report.out->used = 0;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
      const std::size_t block = block_of(chunk);
      wait_for(report.filled[block]);
      write_text(*report.out, report.text[block]);
      if (report.out->error != 0) {
        report.failed.store(true, std::memory_order_relaxed);
      }
      (void)sem_post(&report.emptied[block]);
    }
    return;
  }
  for (auto chunk = static_cast<std::size_t>(thread - 1); chunk < chunks; chunk += formatters) {
    const std::size_t block = block_of(chunk);
    wait_for(report.emptied[block]);
    const std::size_t first = chunk == 0 ? 0 : first_lines + (chunk - 1) * lines;
    const std::span<const int> values = report.res.subspan(
        first, std::min(chunk == 0 ? first_lines : lines, report.res.size() - first));
    const std::span<char> block_text =
        report.lines_buffer.subspan(block * block_bytes, block_bytes);
    const std::size_t before = chunk == 0 ? report.before.size() : 0;
    std::copy_n(report.before.begin(), before, block_text.begin());
    report.text[block] = report.failed.load(std::memory_order_relaxed)
                             ? std::string_view()
                             : std::string_view(block_text.data(),
                                                before + format_lines(block_text.subspan(before),
                                                                      report.thread_number, values)
                                                             .size());
    (void)sem_post(&report.filled[block]);
  }
}

void write_one_after_another(report_output& out, int thread_number, std::span<const int> res,
                             int workers, std::span<char> lines_buffer) {
  in_order report{.out = &out,
                  .thread_number = thread_number,
                  .res = res,
                  .lines_buffer = lines_buffer,
                  .before = std::string_view(out.block.data(), out.used)};
  for (std::size_t block = 0; block < report.filled.size(); ++block) {
    (void)sem_init(&report.filled[block], 0, 0);
    (void)sem_init(&report.emptied[block], 0, 1);
  }
  sorting::run_in_team(workers, write_in_order, &report);
  for (std::size_t block = 0; block < report.filled.size(); ++block) {
    (void)sem_destroy(&report.filled[block]);
    (void)sem_destroy(&report.emptied[block]);
  }
}

}  // namespace

void write_sorted_lines_in_parallel(report_output& out, int thread_number, std::span<const int> res,
                                    int workers, std::span<char> lines_buffer) {
  workers = sorting::team_members_for(std::clamp(workers, 1, sorting::max_workers), res.size());
  if (workers < 2 || res.empty()) {
    write_sorted_lines(out, thread_number, res);
    return;
  }
  // What comes before the lines goes in the first block, beside half a block of lines at least.
  const std::size_t smallest_block =
      lines_buffer.size() / (2 * static_cast<std::size_t>(workers - 1));
  if (out.used <= smallest_block / 2 || flush(out)) {
    write_one_after_another(out, thread_number, res, workers, lines_buffer);
  }
}

}  // namespace driver
