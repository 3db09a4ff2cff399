#include "driver/values.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "sorting/buffer.hpp"
#include "sorting/parallel/backend.hpp"
#include "sorting/static_cut.hpp"

namespace driver {
namespace {

// The next value of the stream for a count of size values: rand() % size.
int next_value(int size) noexcept { return std::rand() % size; }

// Starts the stream over: srand(1) gives the sequence of a generator that was never seeded, so a
// second reading sees the same values in the same order.
void restart_values() noexcept { std::srand(1); }

}  // namespace

std::optional<std::size_t> value_list_bytes(std::size_t count, pages kind,
                                            std::size_t bound) noexcept {
  const std::optional<std::size_t> bytes =
      sorting::checked_size(std::max<std::size_t>(count, 1), sizeof(int), 0, bound);
  if (!bytes || kind == pages::plain || *bytes < huge_page_bytes) {
    return bytes;
  }
  const std::optional<std::size_t> padded =
      sorting::checked_size(*bytes, 1, huge_page_bytes - 1, bound);
  return padded ? std::optional(*padded / huge_page_bytes * huge_page_bytes) : std::nullopt;
}

sorting::int_buffer allocate_values(std::size_t count, pages kind) noexcept {
  const std::optional<std::size_t> bytes = value_list_bytes(count, kind);
  if (!bytes) {
    return {};
  }
  // On huge pages where value_list_bytes rounded the list up to them.
  if (kind == pages::plain || *bytes < huge_page_bytes) {
    return sorting::int_buffer(static_cast<int*>(std::malloc(*bytes)));
  }
  void* const values = std::aligned_alloc(huge_page_bytes, *bytes);
  if (values != nullptr) {
    // Only a hint: where the kernel grants no huge pages the run is the same, only slower.
    (void)madvise(values, *bytes, MADV_HUGEPAGE);
  }
  return sorting::int_buffer(static_cast<int*>(values));
}

namespace generator_model {
namespace {

// The model's characteristic polynomial is x^31 - x^28 - 1: word[i + 31] = word[i + 28] + word[i].
// A polynomial modulo it has lag_words coefficients, that of x^k at index k.
using residue = std::array<std::uint32_t, lag_words>;

// The product of a and b modulo x^31 - x^28 - 1, coefficients modulo 2^32.
residue multiply(const residue& a, const residue& b) noexcept {
  std::array<std::uint32_t, 2 * lag_words - 1> product{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) {
      product[i + j] += a[i] * b[j];
    }
  }
  // x^k = x^(k - 3) + x^(k - 31) for k >= 31; from the top down, so that what lands at 31 or
  // above is itself reduced later.
  for (std::size_t k = product.size() - 1; k >= lag_words; --k) {
    product[k - short_lag] += product[k];
    product[k - lag_words] += product[k];
  }
  residue reduced{};
  std::copy_n(product.begin(), lag_words, reduced.begin());
  return reduced;
}

// Fills [values.begin(), values.end()) with the values that follow state for a count of size,
// (word >> 1) % size for each next word, and moves state past them. Requires size >= 1.
void fill_from_state(std::span<int> values, lag_state& state, int size) noexcept {
  const modulus m = modulus_for(size);
  // The state and then up to a batch of new words, laid out in a row so that no index wraps;
  // after each batch its last 31 words move to the front.
  constexpr std::size_t batch = 2048;  // 8 KiB of words: stays in the first-level cache
  std::array<std::uint32_t, lag_words + batch> words;  // NOLINT(*-member-init): written first
  std::copy(state.begin(), state.end(), words.begin());
  for (std::size_t done = 0; done < values.size();) {
    const std::size_t count = std::min(batch, values.size() - done);
    static_assert(short_lag == 3, "the registers below carry the words of the short lag");
    // The words 3 places back are carried in registers: read back from memory, as a vectorised
    // loop does, each would wait for a store that has not yet landed.
    std::uint32_t back_3 = words[lag_words - short_lag];
    std::uint32_t back_2 = words[lag_words - 2];
    std::uint32_t back_1 = words[lag_words - 1];
    for (std::size_t i = lag_words; i < lag_words + count; ++i) {
      const std::uint32_t word = back_3 + words[i - lag_words];
      words[i] = word;
      back_3 = back_2;
      back_2 = back_1;
      back_1 = word;
    }
    // Apart from the recurrence, so that the remainders, which are independent, run side by side.
    const std::span<int> out = values.subspan(done, count);
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = static_cast<int>(remainder(words[lag_words + i] >> 1U, m));
    }
    std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(count), lag_words, words.begin());
    done += count;
  }
  std::copy_n(words.begin(), lag_words, state.begin());
}

}  // namespace

bool read_initial_state(lag_state& start) noexcept {
#if defined(__GLIBC__)
  // 128 bytes give the 31-word generator that rand() uses (the interface keeps a word of its own
  // in front of the state).
  constexpr std::size_t state_buffer_bytes = 128;
  // The interface keeps 4-byte words in the buffer and needs it aligned for them.
  alignas(std::int32_t) std::array<char, state_buffer_bytes> buffer{};
  random_data generator{};  // its state pointer null, as initstate_r requires
  if (initstate_r(1, buffer.data(), buffer.size(), &generator) != 0 ||
      generator.rand_deg != lag_words || generator.rand_sep != short_lag ||
      generator.state == nullptr) {
    return false;
  }
  // Read as the model lays the table out: the next word is made at the front pointer from the
  // word there, the oldest, and the word at the rear pointer, 3 places back, and the words follow
  // each other up the table, wrapping at its end. Pointers of any other kind are not the model's;
  // a table laid out otherwise is caught by the check against rand().
  const std::ptrdiff_t front = generator.fptr - generator.state;
  const std::ptrdiff_t rear = generator.rptr - generator.state;
  if (front < 0 || front >= lag_words || rear != (front + lag_words - short_lag) % lag_words) {
    return false;
  }
  for (std::size_t k = 0; k < start.size(); ++k) {
    const auto at = (static_cast<std::size_t>(front) + k) % lag_words;
    start[k] = static_cast<std::uint32_t>(generator.state[at]);
  }
  return true;
#else
  (void)start;
  return false;
#endif
}

lag_state state_after(const lag_state& from, std::uint64_t steps) noexcept {
  // word[i + steps] is the combination of word[i], ..., word[i + 30] whose coefficients are those
  // of x^steps modulo the characteristic polynomial, for every i; x^steps by repeated squaring.
  residue power{};
  power[0] = 1;
  for (int bit = static_cast<int>(std::bit_width(steps)) - 1; bit >= 0; --bit) {
    power = multiply(power, power);
    if (((steps >> bit) & 1U) != 0) {
      // Times x: a shift up by one, x^31 folded back as x^28 + 1.
      const std::uint32_t top = power[lag_words - 1];
      std::copy_backward(power.begin(), power.end() - 1, power.end());
      power[0] = top;
      power[lag_words - short_lag] += top;
    }
  }
  // The words [0, 61) after the oldest of from: the new state's word k needs words [k, k + 31).
  std::array<std::uint32_t, 2 * lag_words - 1> words{};
  std::copy(from.begin(), from.end(), words.begin());
  for (std::size_t i = lag_words; i < words.size(); ++i) {
    words[i] = words[i - short_lag] + words[i - lag_words];
  }
  lag_state to{};
  for (std::size_t k = 0; k < to.size(); ++k) {
    std::uint32_t word = 0;
    for (std::size_t j = 0; j < power.size(); ++j) {
      word += power[j] * words[k + j];
    }
    to[k] = word;
  }
  return to;
}

modulus modulus_for(int size) noexcept {
  // With l = ceil(log2 d), shift = 31 + l and multiplier = ceil(2^shift / d) = (2^shift + e) / d
  // for some e in [0, d). Then v * multiplier / 2^shift = v / d + v * e / (d * 2^shift), and as
  // v * e < 2^31 * 2^l = 2^shift the second term is below 1 / d: it never lifts v / d past the
  // next integer, so the floor is the quotient for every v in [0, 2^31). The multiplier is below
  // 2^32 and the product v * multiplier below 2^63.
  const auto divisor = static_cast<std::uint32_t>(size);
  const int shift = 31 + static_cast<int>(std::bit_width(divisor - 1));
  const std::uint64_t multiplier = ((std::uint64_t{1} << shift) + divisor - 1) / divisor;
  return {.multiplier = static_cast<std::uint32_t>(multiplier), .shift = shift, .divisor = divisor};
}

bool model_foretells(const lag_state& start, int (*next)()) noexcept {
  // The last 31 words in a ring, word i at index i % 31: the check runs on the main thread
  // before any limit on its stack is raised, so it keeps no more than the state there.
  lag_state words = start;
  bool agrees = true;
  for (int i = lag_words; i < lag_words + check_values; ++i) {
    const auto oldest = static_cast<std::size_t>(i % lag_words);
    words[oldest] += words[(oldest + lag_words - short_lag) % lag_words];
    // All of next's values are drawn, so that the draws are the same whatever the outcome.
    agrees = (static_cast<std::uint32_t>(next()) == words[oldest] >> 1U) && agrees;
  }
  return agrees;
}

const lag_state* checked_start(int (*next)(), lag_state& state) noexcept {
  if (!read_initial_state(state)) {
    return nullptr;
  }
  restart_values();
  const bool holds = model_foretells(state, next);
  // Back at the start of the stream, as a generator never seeded: a caller that draws from rand()
  // after the check, though none should, sees the stream from index 0 on.
  restart_values();
  return holds ? &state : nullptr;
}

void generate_values_from(std::span<int> values, std::int64_t first, int size,
                          const lag_state* start) noexcept {
  if (values.empty()) {
    return;
  }
  if (start == nullptr) {
    // The generator is not the model's: today's replay, right on any C library.
    restart_values();
    for (std::int64_t skipped = 0; skipped < first; ++skipped) {
      (void)next_value(size);
    }
    for (int& value : values) {
      value = next_value(size);
    }
    return;
  }
  lag_state state = state_after(*start, static_cast<std::uint64_t>(first));
  fill_from_state(values, state, size);
}

}  // namespace generator_model

namespace {

using generator_model::lag_state;

// The one start of the process's stream, found once: null where the model does not hold.
pthread_once_t start_once = PTHREAD_ONCE_INIT;
lag_state start_state{};
const lag_state* process_start = nullptr;

void find_process_start() noexcept {
  process_start = generator_model::checked_start(std::rand, start_state);
}

}  // namespace

void generate_values_from(std::span<int> values, std::int64_t first, int size) noexcept {
  // Once per process, before the first values: the check draws from rand(), which is not safe
  // beside other callers of rand(), and its outcome holds for the process's whole life.
  (void)pthread_once(&start_once, find_process_start);
  generator_model::generate_values_from(values, first, size, process_start);
}

void generate_values_in_parallel(std::span<int> values, std::int64_t first, int size,
                                 int workers) noexcept {
  // The check, on this thread alone: it draws from rand().
  (void)pthread_once(&start_once, find_process_start);
  if (process_start == nullptr || workers < 2) {
    generator_model::generate_values_from(values, first, size, process_start);
    return;
  }
  auto draw_slice = [&](int part, int parts) {
    const sorting::slice indices =
        sorting::static_slice(static_cast<int>(values.size()), parts, part);
    generator_model::generate_values_from(values.subspan(static_cast<std::size_t>(indices.first),
                                                         static_cast<std::size_t>(indices.count)),
                                          first + indices.first, size, process_start);
  };
  sorting::run_parts(workers, draw_slice);
}

}  // namespace driver
