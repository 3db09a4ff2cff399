// The values the programs sort: their lists, and the stream that fills them, rand() % size drawn
// after srand(1), which the C standard defines to give the sequence of a generator that was never
// seeded, so every run with the same count sorts the same values. The stream is drawn from any
// index on by a jump of the generator's recurrence, so that several threads, or several processes
// of a job, each draw their own part of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sorting/buffer.hpp"

namespace driver {

// The pages that a list of values lies on.
enum class pages {
  // Huge pages where the list takes a huge page or more and the kernel allows it: the
  // distribution writes all over the result list, and with 4 KiB pages nearly every one of those
  // writes would miss the processor's cache of address translations.
  huge_where_allowed,
  // Plain pages, for lists that are written in order, or in one stretch per process or per bucket,
  // where huge pages save little, and a fresh huge page costs several times as much to fault in
  // as its plain pages.
  plain,
};

// A huge page: a list on huge pages takes whole ones.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// The bytes that allocate_values asks for, for count values on kind's pages: room for one value
// at least, in whole huge pages where they are asked for and the list takes one or more. Nothing
// where that exceeds bound, the largest object of this machine's address space unless a test
// names another's.
[[nodiscard]] std::optional<std::size_t> value_list_bytes(
    std::size_t count, pages kind, std::size_t bound = sorting::largest_object_bytes) noexcept;

// Memory for count values, uninitialised, on the pages asked for; null when it cannot be had,
// also when the address space cannot hold count values (value_list_bytes). Large lists come as
// untouched pages, which cost resident memory only where they are written.
[[nodiscard]] sorting::int_buffer allocate_values(std::size_t count,
                                                  pages kind = pages::huge_where_allowed) noexcept;

// Fills [values.begin(), values.end()) with the values at the indices [first, first +
// values.size()) of the stream for a count of size. Requires first >= 0 and first +
// values.size() <= size. Draws from the C library's generator, whose state it leaves changed.
void generate_values_from(std::span<int> values, std::int64_t first, int size) noexcept;

// As generate_values_from, on workers threads (sorting::workers_for), each drawing a slice of the
// indices by the jump. Where the model does not hold, one thread replays rand() for them all.
void generate_values_in_parallel(std::span<int> values, std::int64_t first, int size,
                                 int workers) noexcept;

// The generator's model and the jump by it. driver::generate_values_from and its parallel twin
// draw through checked_start and the model's generate_values_from; the other pieces are public so
// that the tests and the benchmarks can check and time each one.
//
// The model: the C library's rand is an additive lagged-Fibonacci generator. Word i of its
// stream is word[i - 3] + word[i - 31] modulo 2^32, and the value it returns is word i shifted
// right by one bit. The first call of generate_values_from in a process checks the model against
// rand() and, where the two disagree, replays rand() instead for the whole process.
namespace generator_model {
constexpr int lag_words = 31;  // the long lag: every word needs the word 31 places back
constexpr int short_lag = 3;   // the short lag: and the word 3 places back

// The generator's state before some index i of the stream: the words [i - 31, i), oldest first.
using lag_state = std::array<std::uint32_t, lag_words>;

// Sets start to the state before index 0 of the stream that srand(1) begins, read through the C
// library's re-entrant interface on a buffer of its own. False, start unspecified, where the
// interface is missing or gives a generator of another shape. Leaves rand() untouched.
[[nodiscard]] bool read_initial_state(lag_state& start) noexcept;

// The state steps words after from, by the model: O(31^2 log steps) word operations.
[[nodiscard]] lag_state state_after(const lag_state& from, std::uint64_t steps) noexcept;

// The remainder modulo a fixed divisor d in [1, 2^31), for every dividend v in [0, 2^31):
// q = (v * multiplier) >> shift is the quotient v / d, exactly (see modulus_for).
struct modulus {
  std::uint32_t multiplier;  // below 2^32, so that a 32-by-32-bit multiply gives the product
  int shift;
  std::uint32_t divisor;
};

// The modulus for size, which must lie in [1, 2^31).
[[nodiscard]] modulus modulus_for(int size) noexcept;

// dividend % m.divisor, for a dividend in [0, 2^31).
[[nodiscard]] inline std::uint32_t remainder(std::uint32_t dividend, const modulus& m) noexcept {
  const auto quotient =
      static_cast<std::uint32_t>((std::uint64_t{dividend} * m.multiplier) >> m.shift);
  return dividend - quotient * m.divisor;
}

// How many values the check compares: a few thousand, so that every word of the state has gone
// through both lags and the carries out of the low bits, which rand() never shows, have long
// reached the bits it does.
constexpr int check_values = 4096;

// Whether the model from start gives the values that the next check_values calls of next give.
[[nodiscard]] bool model_foretells(const lag_state& start, int (*next)()) noexcept;

// The model's state before index 0 of the stream, in state, when it foretells what next gives
// after srand(1) (next is rand, except in the tests); null when it does not, or when the state
// cannot be read. Calls srand(1) before and after drawing from next.
[[nodiscard]] const lag_state* checked_start(int (*next)(), lag_state& state) noexcept;

// As driver::generate_values_from, from start (a state that checked_start gave) where it is not
// null, and by replaying rand() after srand(1) where it is.
void generate_values_from(std::span<int> values, std::int64_t first, int size,
                          const lag_state* start) noexcept;

}  // namespace generator_model
}  // namespace driver
