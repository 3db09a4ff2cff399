// The "Sorted" lines formatted on the threads of the sort's team and written in order by one of
// them. The threads hand the lines over through the kernel's futex directly: std::atomic's wait
// would bring in the C++ runtime library, which the programs otherwise never load.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

#include "driver/output.hpp"
#include "driver/report.hpp"
#include "driver/timing.hpp"
#include "sorting/parallel/backend.hpp"

namespace driver {
namespace {

// The count of lines that always fit text of text_bytes chars: write_sorted_lines starts a line
// wherever longest_report_line chars remain, so the last line may start there.
constexpr std::size_t lines_that_fit(std::size_t text_bytes) noexcept {
  return (text_bytes - longest_report_line) / longest_sorted_line + 1;
}

// The lines of values, formatted into text, which holds them all (see lines_that_fit).
std::string_view format_lines(std::span<char> text, int thread_number,
                              std::span<const int> values) {
  report_output local{.block = text};
  write_sorted_lines(local, thread_number, values);
  return {text.data(), local.used};
}

// The slots of each thread: one that the writer writes out while the thread formats into the
// other.
constexpr std::size_t slots_per_thread = 2;

// The most slots of all threads together, and so the most chunks formatted and not yet written.
constexpr std::size_t most_slots =
    slots_per_thread * static_cast<std::size_t>(sorting::max_workers);

// What the threads share, each part written by one thread and read by others on a cache line of
// its own, so that no thread's stores slow another's loads.
constexpr std::size_t cache_line_bytes = 64;

// A formatted chunk, ready to be written: chunk c stands at c % slots, in its round c / slots.
struct alignas(cache_line_bytes) ready_chunk {
  std::atomic<unsigned> round{0};  // the round of the chunk that stands here, plus one
  std::string_view text;
  std::size_t owner = 0;  // the thread whose slot holds it
};

// A thread's count of its chunks that the writer has written, and whether it sleeps on it.
struct alignas(cache_line_bytes) thread_slots {
  std::atomic<unsigned> written{0};
  std::atomic<bool> sleeping{false};
};

// The lines in order, formatted ahead of their writing; see write_one_after_another.
struct in_order {
  report_output* out = nullptr;
  int thread_number = 0;
  std::span<const int> res;
  std::span<char> buffer;   // every thread's slots, one after another
  std::string_view before;  // in out's block
  std::size_t slots = 0;    // of all threads
  std::size_t slot_bytes = 0;
  std::size_t first_lines = 0;  // of chunk 0, which follows before in its slot
  std::size_t lines = 0;        // of every later chunk
  std::size_t chunks = 0;
  std::span<sorting::work_span> chunk_spans;  // where each chunk's formatting is recorded, if any
  alignas(cache_line_bytes) std::atomic<std::size_t> taken{0};
  // The chunk that the writer sleeps for, plus one; 0 while it is awake.
  alignas(cache_line_bytes) std::atomic<std::size_t> writer_sleeps_for{0};
  // The chunks whose slots the writer has freed, all before the next it writes.
  alignas(cache_line_bytes) std::atomic<std::size_t> freed{0};
  std::atomic<bool> failed{false};  // a write failed: the rest is dropped, so not formatted
  std::array<ready_chunk, most_slots> ready{};
  std::array<thread_slots, sorting::max_workers> threads{};
};

// A count that threads sleep on is itself the futex: the atomic is the plain integer, which the
// kernel reads. ARMv5 (armel) has no atomic instructions and the compiler cannot promise lock-free
// atomics there (ATOMIC_INT_LOCK_FREE is 1, "sometimes"), but Linux's helpers for it are; only a
// runtime that is never lock-free would keep a lock beside the integer.
static_assert(ATOMIC_INT_LOCK_FREE != 0 && sizeof(std::atomic<unsigned>) == sizeof(unsigned));

// Sleeps while count holds seen. The kernel puts the thread to sleep only while count still
// holds it, so a store and its wake between the caller's read and the sleep are never missed.
void sleep_while(const std::atomic<unsigned>& count, unsigned seen) noexcept {
  (void)::syscall(SYS_futex, &count, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// Wakes the thread that sleeps on count, after a store to it.
void wake_sleeper(std::atomic<unsigned>& count) noexcept {
  (void)::syscall(SYS_futex, &count, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// How long a thread that must wait looks again and again before it sleeps: a few times what a
// wake-up costs the waker and the woken here (some 5 to 50 us on a virtual machine), so that a
// wait shorter than that costs no system call, and the writer, whose pace sets the report's, is
// seldom slowed by the wakes of the formatters.
constexpr std::int64_t wait_awake_nanoseconds = 100'000;

// Looks at ready() until it holds or wait_awake_nanoseconds have passed; whether it holds. It
// reads the clock between looks rather than pausing the processor: a virtual machine may take a
// loop of pauses for a waiting lock and hand the processor to another.
template <class Ready>
bool wait_awake(const Ready& ready) noexcept {
  timespec start{};
  (void)clock_gettime(CLOCK_MONOTONIC, &start);
  for (timespec now = start; !ready(); (void)clock_gettime(CLOCK_MONOTONIC, &now)) {
    if (nanoseconds_between(start, now) > wait_awake_nanoseconds) {
      return false;
    }
  }
  return true;
}

// Each thread's chunks are written in the order it took them, and so its slots are freed in the
// order it filled them: a thread that has formatted `formatted` chunks has a free slot while
// fewer than slots_per_thread of them wait for their write.
bool has_free_slot(const in_order& report, std::size_t thread, unsigned formatted) noexcept {
  return formatted - report.threads[thread].written.load(std::memory_order_acquire) <
         slots_per_thread;
}

// The round of chunk, plus one: what its place among the ready chunks holds once it is ready.
unsigned round_of(const in_order& report, std::size_t chunk) noexcept {
  return static_cast<unsigned>(chunk / report.slots) + 1;
}

// Formats chunk into the thread's next slot and makes it ready for the writer. Its place among
// the ready chunks is free: every chunk taken and not yet freed holds a slot, so at most
// report.slots of them stand, and the chunk report.slots before it has had its slot freed. The
// writer's count of chunks freed says so too, and reading it orders the writer's last reads of
// the place before the writes here; it holds as soon as it is read.
void format_chunk(in_order& report, std::size_t chunk, std::size_t thread, unsigned formatted) {
  while (report.freed.load(std::memory_order_acquire) + report.slots <= chunk) {
  }
  const std::size_t first = chunk == 0 ? 0 : report.first_lines + (chunk - 1) * report.lines;
  const std::span<const int> values = report.res.subspan(
      first, std::min(chunk == 0 ? report.first_lines : report.lines, report.res.size() - first));
  const std::size_t slot = thread * slots_per_thread + formatted % slots_per_thread;
  const std::span<char> slot_text =
      report.buffer.subspan(slot * report.slot_bytes, report.slot_bytes);
  const std::size_t before = chunk == 0 ? report.before.size() : 0;
  std::copy_n(report.before.begin(), before, slot_text.begin());
  const bool recorded = chunk < report.chunk_spans.size();
  sorting::work_span span =
      recorded ? sorting::start_span(static_cast<int>(thread)) : sorting::work_span();
  ready_chunk& ready = report.ready[chunk % report.slots];
  ready.owner = thread;
  ready.text =
      report.failed.load(std::memory_order_relaxed)
          ? std::string_view()
          : std::string_view(
                slot_text.data(),
                before +
                    format_lines(slot_text.subspan(before), report.thread_number, values).size());
  if (recorded) {
    sorting::end_span(span);
    span.size = static_cast<int>(values.size());
    report.chunk_spans[chunk] = span;
  }
  // Sequentially consistent, as the writer's note that it sleeps is: of the two, at least one
  // sees the other's store, so the writer never sleeps through its chunk.
  ready.round.store(round_of(report, chunk));
  if (report.writer_sleeps_for.load() == chunk + 1) {
    wake_sleeper(ready.round);
  }
}

// Takes the next chunk that no thread has taken and formats it into the thread's next slot,
// counting it in formatted. False once every chunk is taken.
bool take_and_format(in_order& report, std::size_t thread, unsigned& formatted) {
  const std::size_t chunk = report.taken.fetch_add(1, std::memory_order_relaxed);
  if (chunk >= report.chunks) {
    return false;
  }
  format_chunk(report, chunk, thread, formatted);
  ++formatted;
  return true;
}

// The writer writes ready chunks together up to this many bytes, as few write calls as a pipe's
// widened capacity takes: with many threads, and so small slots, each call would otherwise cost
// more than its bytes; larger writes to a file stall the writer in the kernel for longer than
// the formatters can fill their slots (measured here).
constexpr std::size_t most_bytes_a_write = std::size_t{1} << 20;

// The most chunks that one write takes: with slots of at least 128 KiB (see
// parallel_report_capacity), enough for the bytes above.
constexpr std::size_t most_chunks_a_write = 16;

bool is_ready(const in_order& report, std::size_t chunk) noexcept {
  return report.ready[chunk % report.slots].round.load(std::memory_order_acquire) ==
         round_of(report, chunk);
}

// The ready chunks from next on, as many as one write takes, into texts; their count.
std::size_t gather_ready(const in_order& report, std::size_t next,
                         std::span<std::string_view, most_chunks_a_write> texts) noexcept {
  std::size_t count = 0;
  for (std::size_t bytes = 0;
       count < texts.size() && next + count < report.chunks && is_ready(report, next + count);
       ++count) {
    const std::string_view text = report.ready[(next + count) % report.slots].text;
    if (count > 0 && bytes + text.size() > most_bytes_a_write) {
      break;
    }
    bytes += text.size();
    texts[count] = text;
  }
  return count;
}

// Gives chunk's slot back to the thread that formatted it, waking that thread if it sleeps.
void free_slot_of(in_order& report, std::size_t chunk) noexcept {
  thread_slots& owner = report.threads[report.ready[chunk % report.slots].owner];
  // Sequentially consistent, as the owner's note that it sleeps is.
  owner.written.store(owner.written.load(std::memory_order_relaxed) + 1);
  if (owner.sleeping.load()) {
    wake_sleeper(owner.written);
  }
}

// Thread 0: writes the chunks in order, each run of ready ones at once, frees their slots, and
// formats a chunk itself whenever the next is not ready and one of its own slots is free, so that
// it waits only while the others format the chunk that it needs.
void write_chunks(in_order& report) {
  report.out->used = 0;
  unsigned formatted = 0;
  bool any_left = true;
  std::array<std::string_view, most_chunks_a_write> texts{};
  for (std::size_t next = 0; next < report.chunks;) {
    if (const std::size_t count = gather_ready(report, next, texts); count > 0) {
      write_texts(*report.out, std::span(texts).first(count));
      if (report.out->error != 0) {
        report.failed.store(true, std::memory_order_relaxed);
      }
      for (const std::size_t end = next + count; next < end; ++next) {
        free_slot_of(report, next);
      }
      report.freed.store(next, std::memory_order_release);
      continue;
    }
    if (any_left && has_free_slot(report, 0, formatted)) {
      any_left = take_and_format(report, 0, formatted);
      continue;
    }
    if (wait_awake([&report, next] { return is_ready(report, next); })) {
      continue;
    }
    std::atomic<unsigned>& round = report.ready[next % report.slots].round;
    report.writer_sleeps_for.store(next + 1);
    if (const unsigned seen = round.load(); seen != round_of(report, next)) {
      sleep_while(round, seen);
    }
    report.writer_sleeps_for.store(0, std::memory_order_relaxed);
  }
}

// Every other thread: formats chunk after chunk, each the next one not yet taken, into its own
// slots, sleeping while both of them wait for their write.
void format_chunks(in_order& report, std::size_t thread) {
  thread_slots& own = report.threads[thread];
  unsigned formatted = 0;
  const auto free_slot = [&report, thread, &formatted] {
    return has_free_slot(report, thread, formatted);
  };
  // Whether to look before sleeping: not after a wait that outlasted the looking, as every wait
  // does where the output is slower than the formatting; again once a slot is free at once.
  bool look = true;
  do {
    if (free_slot()) {
      look = true;
      continue;
    }
    if (look && wait_awake(free_slot)) {
      continue;
    }
    look = false;
    while (!free_slot()) {
      own.sleeping.store(true);
      if (const unsigned seen = own.written.load(); formatted - seen >= slots_per_thread) {
        sleep_while(own.written, seen);
      }
      own.sleeping.store(false, std::memory_order_relaxed);
    }
  } while (take_and_format(report, thread, formatted));
}

// The lines in order, on the team's threads:
// - thread 0 writes chunk after chunk of lines, whatever the output (writes into one file are
//   taken one at a time by the kernel anyway, and several writers waiting on it spin);
// - every thread formats chunks, each taking the next one not yet taken, into slots of its own,
//   two for each thread, so that the text it writes stays in its own caches: a slot that passed
//   from thread to thread would have every line of it fetched from the last one's cache;
// - thread 0 formats one too whenever the next chunk to write is not ready and one of its slots
//   is free.
// A thread that must wait sleeps on a count (a futex): the writer on the round of the chunk it
// needs, a formatter on the count of its chunks written. A thread says that it sleeps before it
// looks at the count once more, and the thread that stores to the count wakes it only then, so a
// hand-off costs a system call only where somebody sleeps. What out's block held before the lines
// goes out in the first chunk's write, as it would with write_sorted_lines: a reader sees the same
// writes until the first slot is full.
// write_sorted_lines, recorded as chunk 0 of chunk_spans on thread thread of its team where
// chunk_spans has a place.
void write_as_one_chunk(report_output& out, int thread_number, std::span<const int> res,
                        std::span<sorting::work_span> chunk_spans, int thread) {
  if (chunk_spans.empty()) {
    write_sorted_lines(out, thread_number, res);
    return;
  }
  sorting::work_span span = sorting::start_span(thread);
  write_sorted_lines(out, thread_number, res);
  sorting::end_span(span);
  span.size = static_cast<int>(res.size());
  chunk_spans.front() = span;
}

void write_one_after_another(report_output& out, int thread_number, std::span<const int> res,
                             int workers, const line_formatting& formatting) {
  in_order report{.out = &out,
                  .thread_number = thread_number,
                  .res = res,
                  .buffer = formatting.buffer,
                  .before = std::string_view(out.block.data(), out.used),
                  .chunk_spans = formatting.chunk_spans};
  // Sized for the team asked for: a smaller team granted leaves slots over, which is harmless.
  report.slots = slots_per_thread * static_cast<std::size_t>(workers);
  report.slot_bytes = formatting.buffer.size() / report.slots;
  report.lines = lines_that_fit(report.slot_bytes);
  report.first_lines =
      std::min(res.size(), lines_that_fit(report.slot_bytes - report.before.size()));
  report.chunks = 1 + (res.size() - report.first_lines + report.lines - 1) / report.lines;
  auto write_in_order = [&report](int thread, int granted) {
    if (granted < 2) {
      write_as_one_chunk(*report.out, report.thread_number, report.res, report.chunk_spans, thread);
    } else if (thread == 0) {
      write_chunks(report);
    } else {
      format_chunks(report, static_cast<std::size_t>(thread));
    }
  };
  sorting::run_in_team(formatting.team, workers, write_in_order);
}

}  // namespace

std::size_t most_report_chunks(std::size_t values) noexcept {
  // Every chunk after the first holds as many lines as the smallest slot fits, the one of the
  // most threads.
  constexpr std::size_t smallest_slot_bytes = parallel_report_capacity / most_slots;
  return values / lines_that_fit(smallest_slot_bytes) + 2;
}

void write_sorted_lines_in_parallel(report_output& out, int thread_number, std::span<const int> res,
                                    const line_formatting& formatting) {
  const int workers = sorting::team_members_for(
      formatting.team, std::clamp(formatting.workers, 1, sorting::max_workers), res.size());
  if (workers < 2 || res.empty()) {
    write_as_one_chunk(out, thread_number, res, formatting.chunk_spans,
                       sorting::calling_thread_number());
    return;
  }
  // What comes before the lines goes in the first slot, beside half a slot of lines at least.
  const std::size_t smallest_slot =
      formatting.buffer.size() / (slots_per_thread * static_cast<std::size_t>(workers));
  if (out.used <= smallest_slot / 2 || flush(out)) {
    write_one_after_another(out, thread_number, res, workers, formatting);
  }
}

}  // namespace driver
