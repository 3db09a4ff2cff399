// The "Sorted" lines formatted on the threads of the sort's team and written in order by one of
// them. The threads hand the lines over through the kernel's futex directly: std::atomic's wait
// would bring in the C++ runtime library, which the programs otherwise never load.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <span>
#include <string_view>

#include "driver/output.hpp"
#include "driver/report.hpp"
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

// Two slots of the ring for each thread of the team.
constexpr std::size_t most_slots = 2 * static_cast<std::size_t>(sorting::max_workers);

// The lines in order, formatted ahead of their writing into a ring of slots; see
// write_one_after_another.
struct in_order {
  report_output* out = nullptr;
  int thread_number = 0;
  std::span<const int> res;
  std::span<char> buffer;   // the slots, one after another
  std::string_view before;  // in out's block
  std::size_t slots = 0;
  std::size_t slot_bytes = 0;
  std::size_t first_lines = 0;  // of chunk 0, which follows before in its slot
  std::size_t lines = 0;        // of every later chunk
  std::size_t chunks = 0;
  std::atomic<std::size_t> taken{0};
  // Of slot s: chunk c is its (c / slots)-th, formatted once `written` counts all before it.
  std::array<std::atomic<unsigned>, most_slots> formatted{};
  std::array<std::atomic<unsigned>, most_slots> written{};
  std::array<std::string_view, most_slots> text{};
  std::atomic<bool> failed{false};  // a write failed: the rest is dropped, so not formatted
};

// A count that threads sleep on is itself the futex.
static_assert(std::atomic<unsigned>::is_always_lock_free &&
              sizeof(std::atomic<unsigned>) == sizeof(unsigned));

// Sleeps until count holds value. The kernel puts the thread to sleep only while count still
// holds what it read, so a store and its wake between the read and the sleep are never missed.
void wait_until(const std::atomic<unsigned>& count, unsigned value) noexcept {
  for (unsigned now = count.load(std::memory_order_acquire); now != value;
       now = count.load(std::memory_order_acquire)) {
    (void)::syscall(SYS_futex, &count, FUTEX_WAIT_PRIVATE, now, nullptr, nullptr, 0);
  }
}

// Wakes the threads that sleep on count, after a store to it.
void wake_sleepers(std::atomic<unsigned>& count, int sleepers) noexcept {
  (void)::syscall(SYS_futex, &count, FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}

// Formats chunk into its slot, whose earlier chunks have been written.
void format_chunk(in_order& report, std::size_t chunk) {
  const std::size_t slot = chunk % report.slots;
  const std::size_t first = chunk == 0 ? 0 : report.first_lines + (chunk - 1) * report.lines;
  const std::span<const int> values = report.res.subspan(
      first, std::min(chunk == 0 ? report.first_lines : report.lines, report.res.size() - first));
  const std::span<char> slot_text =
      report.buffer.subspan(slot * report.slot_bytes, report.slot_bytes);
  const std::size_t before = chunk == 0 ? report.before.size() : 0;
  std::copy_n(report.before.begin(), before, slot_text.begin());
  report.text[slot] =
      report.failed.load(std::memory_order_relaxed)
          ? std::string_view()
          : std::string_view(
                slot_text.data(),
                before +
                    format_lines(slot_text.subspan(before), report.thread_number, values).size());
}

unsigned round_of(const in_order& report, std::size_t chunk) noexcept {
  return static_cast<unsigned>(chunk / report.slots);
}

void write_chunks(in_order& report) {
  report.out->used = 0;
  for (std::size_t next = 0; next < report.chunks;) {
    const std::size_t slot = next % report.slots;
    const unsigned round = round_of(report, next);
    if (report.formatted[slot].load(std::memory_order_acquire) == round + 1) {
      write_text(*report.out, report.text[slot]);
      if (report.out->error != 0) {
        report.failed.store(true, std::memory_order_relaxed);
      }
      ++next;
      report.written[slot].store(round + 1, std::memory_order_release);
      wake_sleepers(report.written[slot], INT_MAX);
      continue;
    }
    // A chunk whose slot is free, its chunk before written: any below next + slots.
    std::size_t free = report.taken.load(std::memory_order_relaxed);
    if (free < report.chunks && free < next + report.slots &&
        report.taken.compare_exchange_strong(free, free + 1, std::memory_order_relaxed)) {
      format_chunk(report, free);
      report.formatted[free % report.slots].store(round_of(report, free) + 1,
                                                  std::memory_order_release);
      continue;
    }
    wait_until(report.formatted[slot], round + 1);
  }
}

void format_chunks(in_order& report) {
  for (std::size_t chunk = report.taken.fetch_add(1, std::memory_order_relaxed);
       chunk < report.chunks; chunk = report.taken.fetch_add(1, std::memory_order_relaxed)) {
    const std::size_t slot = chunk % report.slots;
    const unsigned round = round_of(report, chunk);
    wait_until(report.written[slot], round);
    format_chunk(report, chunk);
    report.formatted[slot].store(round + 1, std::memory_order_release);
    wake_sleepers(report.formatted[slot], 1);
  }
}

// The lines in order, on the team's threads:
// - thread 0 writes chunk after chunk of lines, whatever the output (writes into one file are
//   taken one at a time by the kernel anyway, and several writers waiting on it spin);
// - every thread formats chunks, each taking the next one not yet taken, into a ring of two slots
//   for each worker: chunk c into slot c % slots, once the chunk before it there has been written;
// - thread 0 formats one too whenever the next chunk to write is not ready and a slot is free, so
//   it sleeps only while another thread formats the chunk that it needs; the others sleep only
//   while their chunk's slot waits for its write.
// A slot's counts of chunks formatted into it and written from it are the hand-off: a thread that
// waits sleeps on one (a futex), and a store to it wakes its sleepers, one system call for a chunk
// of thousands of lines. What out's block held before the lines goes out in the
// first chunk's write, as it would with write_sorted_lines: a reader sees the same writes until
// the first slot is full.
void write_one_after_another(report_output& out, int thread_number, std::span<const int> res,
                             int workers, const line_formatting& formatting) {
  in_order report{.out = &out,
                  .thread_number = thread_number,
                  .res = res,
                  .buffer = formatting.buffer,
                  .before = std::string_view(out.block.data(), out.used)};
  // Sized for the team asked for: a smaller team granted leaves slots over, which is harmless.
  report.slots = 2 * static_cast<std::size_t>(workers);
  report.slot_bytes = formatting.buffer.size() / report.slots;
  report.lines = lines_that_fit(report.slot_bytes);
  report.first_lines =
      std::min(res.size(), lines_that_fit(report.slot_bytes - report.before.size()));
  report.chunks = 1 + (res.size() - report.first_lines + report.lines - 1) / report.lines;
  auto write_in_order = [&report](int thread, int granted) {
    if (granted < 2) {
      write_sorted_lines(*report.out, report.thread_number, report.res);
    } else if (thread == 0) {
      write_chunks(report);
    } else {
      format_chunks(report);
    }
  };
  sorting::run_in_team(formatting.team, workers, write_in_order);
}

}  // namespace

void write_sorted_lines_in_parallel(report_output& out, int thread_number, std::span<const int> res,
                                    const line_formatting& formatting) {
  const int workers = sorting::team_members_for(
      formatting.team, std::clamp(formatting.workers, 1, sorting::max_workers), res.size());
  if (workers < 2 || res.empty()) {
    write_sorted_lines(out, thread_number, res);
    return;
  }
  // What comes before the lines goes in the first slot, beside half a slot of lines at least.
  const std::size_t smallest_slot =
      formatting.buffer.size() / (2 * static_cast<std::size_t>(workers));
  if (out.used <= smallest_slot / 2 || flush(out)) {
    write_one_after_another(out, thread_number, res, workers, formatting);
  }
}

}  // namespace driver
