// What a move of the insertion sort costs while other threads sort at the same time, and what
// else runs beside it: each thread sorts its own buckets of one size, pinned to a processor of
// its own or sharing one, and its processor time over its exact count of moves is its cost a
// move. Beside the sorting threads, others may only copy memory; and loops of additions that
// touch no memory tell a slower clock (a chain of additions slows) from a physical core shared
// with another hardware thread (only independent additions slow).
//
// Usage:
//   move_cost sort VALUES CPUS [COPY_CPUS]
//   move_cost spin latency|throughput CPUS
//   move_cost awake SECONDS CPUS
// CPUS and COPY_CPUS name processors as taskset does (0-3,7), one thread each: a processor
// named twice gets two threads, "unpinned:N" starts N threads that the kernel places, and "none"
// starts none. A thread that ends its timed span keeps its processor as busy until every thread
// has ended its own, so every timed span ran with all of them running. "awake" keeps each
// processor from idling for SECONDS with a thread of the lowest priority (SCHED_IDLE), which
// gives way at once to any other thread.
//
// sort and spin print one line of name=value fields (bench/move_cost reads them): per thread
// processor nanoseconds a move or an addition (median, least and most over the threads, and each
// thread's), wall-clock nanoseconds (median), the threads whose first twentieth of the work cost
// half as much again as their last (a slow start), the copying threads' rate, and the percentage
// of the machine's processor time that the host took (steal) during the run.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sorting/insertion_sort.hpp"

namespace {

constexpr const char* usage =
    "usage: move_cost sort VALUES CPUS [COPY_CPUS]\n"
    "       move_cost spin latency|throughput CPUS\n"
    "       move_cost awake SECONDS CPUS\n";

// Moves in a sorting thread's timed span: 0.1 to 0.3 s at 0.05 to 0.15 ns a move, long against
// a time slice, short on a shared machine. A larger bucket is still sorted once.
constexpr std::int64_t timed_moves = 2'000'000'000;

// The distinct buckets a thread cycles through: within 64 KiB in all, so that the branches
// cannot learn one bucket's order while the inputs stay in a core's second-level cache.
constexpr std::size_t input_bytes = std::size_t{64} << 10;
constexpr std::size_t most_inputs = 8;

// Each copying thread copies between two areas of this size, twice the third-level cache, so
// that every copy reads and writes memory.
constexpr std::size_t copy_area_bytes = std::size_t{64} << 20;

// Additions in a spinning thread's timed span: about 0.1 s at one a cycle and 3 GHz; the
// throughput loop, with several additions a cycle, makes four times as many.
constexpr std::int64_t latency_additions = 300'000'000;
constexpr std::int64_t throughput_additions = 4 * latency_additions;

// Additions in one iteration of the spin loops: one chain of that many for the latency loop, as
// many independent chains for the throughput loop, more than a core's integer units.
constexpr int spin_unroll = 8;

// A processor named so that it leaves the thread where the kernel puts it.
constexpr int unpinned = -1;

// The timed span in windows of equal work, each of 5 to 15 ms: short enough to show a start
// that runs slow for some tens of milliseconds.
constexpr int timed_windows = 20;

// A first window that costs this much more than the last one a unit is a slow start.
constexpr double slow_start_ratio = 1.5;

// The longest that awake keeps the processors busy, so that a forgotten one ends by itself.
constexpr int most_awake_seconds = 600;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "move_cost: %s\n", message.c_str());
  std::exit(2);
}

double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  constexpr double ns_per_second = 1e9;
  return static_cast<double>(now.tv_sec) * ns_per_second + static_cast<double>(now.tv_nsec);
}

double wall_ns() {
  return std::chrono::duration<double, std::nano>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int parse_int(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 0) {
    fail("not a count or a processor: " + std::string(text));
  }
  return value;
}

// The processors named as in 0-3,7,7, or "unpinned:N", or "none".
std::vector<int> parse_processors(std::string_view names) {
  std::vector<int> processors;
  if (names == "none") {
    return processors;
  }
  constexpr std::string_view unpinned_prefix = "unpinned:";
  if (names.starts_with(unpinned_prefix)) {
    processors.assign(static_cast<std::size_t>(parse_int(names.substr(unpinned_prefix.size()))),
                      unpinned);
    return processors;
  }
  while (!names.empty()) {
    const std::size_t comma = std::min(names.find(','), names.size());
    const std::string_view entry = names.substr(0, comma);
    const std::size_t dash = entry.find('-');
    const int first = parse_int(entry.substr(0, dash));
    const int last = dash == std::string_view::npos ? first : parse_int(entry.substr(dash + 1));
    for (int processor = first; processor <= last; ++processor) {
      processors.push_back(processor);
    }
    names.remove_prefix(std::min(comma + 1, names.size()));
  }
  if (processors.empty()) {
    fail("no processors named");
  }
  return processors;
}

void pin_to(int processor) {
  if (processor == unpinned) {
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    fail("cannot pin a thread to processor " + std::to_string(processor));
  }
}

// The machine's processor time so far, from /proc/stat's first line, in clock ticks: the
// host's steal and all of it.
struct processor_ticks {
  std::uint64_t steal = 0;
  std::uint64_t total = 0;
};

processor_ticks read_ticks() {
  std::ifstream stat("/proc/stat");
  std::string label;
  stat >> label;
  // user, nice, system, idle, iowait, irq, softirq, steal; the guests' time is in user's.
  constexpr int fields = 8;
  processor_ticks ticks;
  for (int field = 0; field < fields; ++field) {
    std::uint64_t value = 0;
    stat >> value;
    ticks.total += value;
    ticks.steal = value;
  }
  return ticks;
}

double steal_percent(const processor_ticks& before, const processor_ticks& after) {
  const std::uint64_t total = after.total - before.total;
  constexpr double percent = 100;
  return total == 0 ? 0
                    : percent * static_cast<double>(after.steal - before.steal) /
                          static_cast<double>(total);
}

// The element moves that an insertion sort makes on values, each in [0, range): its inversions,
// counted with a Fenwick tree of the values seen so far.
std::int64_t inversions(std::span<const int> values, int range) {
  std::vector<std::int64_t> seen_up_to(static_cast<std::size_t>(range) + 1);
  std::int64_t count = 0;
  for (std::size_t seen = 0; seen < values.size(); ++seen) {
    std::int64_t not_greater = 0;
    for (int i = values[seen] + 1; i > 0; i -= i & -i) {
      not_greater += seen_up_to[static_cast<std::size_t>(i)];
    }
    count += static_cast<std::int64_t>(seen) - not_greater;
    for (int i = values[seen] + 1; i <= range; i += i & -i) {
      ++seen_up_to[static_cast<std::size_t>(i)];
    }
  }
  return count;
}

// A thread's timed span: its processor and wall-clock time, and the processor time a unit (a
// move or an addition) of its first and of its last window.
struct thread_times {
  double cpu_ns = 0;
  double wall_ns = 0;
  double first_window = 0;
  double last_window = 0;
};

// Times a thread's timed span, reading its processor clock only as a window of at least
// window_units units closes.
class timed_span {
 public:
  explicit timed_span(double window_units) : window_units_(window_units) {}

  void count(double units) {
    units_ += units;
    if (units_ >= window_units_) {
      const double now = thread_cpu_ns();
      times_.last_window = (now - opened_) / units_;
      if (times_.first_window == 0) {
        times_.first_window = times_.last_window;
      }
      opened_ = now;
      units_ = 0;
    }
  }

  [[nodiscard]] thread_times end() {
    times_.cpu_ns = thread_cpu_ns() - cpu_start_;
    times_.wall_ns = wall_ns() - wall_start_;
    return times_;
  }

 private:
  double window_units_;
  double units_ = 0;
  double cpu_start_ = thread_cpu_ns();
  double wall_start_ = wall_ns();
  double opened_ = cpu_start_;
  thread_times times_;
};

// The median, least and most of values, which it reorders.
struct spread {
  double median = 0;
  double least = 0;
  double most = 0;
};

spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  const double median =
      values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return {median, values.front(), values.back()};
}

std::string joined(const std::vector<int>& processors) {
  if (processors.empty()) {
    return "none";
  }
  if (processors.front() == unpinned) {
    return "unpinned:" + std::to_string(processors.size());
  }
  std::string text;
  for (const int processor : processors) {
    if (!text.empty()) {
      text += ',';
    }
    text += std::to_string(processor);
  }
  return text;
}

// What the threads of a run use together: the start, and the count of timed threads that ended
// their timed span.
struct run_state {
  explicit run_state(std::ptrdiff_t threads) : start(threads) {}
  std::barrier<> start;
  std::atomic<int> done{0};
  int timed = 0;

  [[nodiscard]] bool all_done() const { return done.load(std::memory_order_relaxed) >= timed; }
};

// Copies memory until every timed thread is done; returns its rate in bytes read and written a
// nanosecond (GB/s).
double copy_memory(run_state& run, int processor) {
  pin_to(processor);
  std::vector<char> from(copy_area_bytes, 1);
  std::vector<char> to(copy_area_bytes, 2);
  run.start.arrive_and_wait();
  const double start = wall_ns();
  double copied = 0;
  while (!run.all_done()) {
    std::memcpy(to.data(), from.data(), copy_area_bytes);
    std::swap(from, to);
    copied += static_cast<double>(copy_area_bytes);
  }
  return 2 * copied / (wall_ns() - start);
}

struct sort_work {
  int values = 0;
  std::vector<int> inputs;  // input_count buckets of values values
  std::size_t input_count = 0;
  std::vector<std::int64_t> input_moves;  // each input's
  int rounds = 0;                         // rounds over the inputs in the timed span
  std::int64_t moves = 0;                 // in the timed span
};

thread_times sort_buckets(run_state& run, const sort_work& work, int processor) {
  pin_to(processor);
  const std::vector<int> inputs = work.inputs;  // in this thread's memory
  std::vector<int> bucket(static_cast<std::size_t>(work.values));
  const auto sort_input = [&](std::size_t input) {
    const auto first = inputs.begin() + static_cast<std::ptrdiff_t>(input * bucket.size());
    std::copy_n(first, bucket.size(), bucket.begin());
    sorting::insertion_sort(bucket);
  };
  run.start.arrive_and_wait();
  timed_span span(static_cast<double>(work.moves) / timed_windows);
  for (int round = 0; round < work.rounds; ++round) {
    for (std::size_t input = 0; input < work.input_count; ++input) {
      sort_input(input);
      span.count(static_cast<double>(work.input_moves[input]));
    }
  }
  const thread_times times = span.end();
  if (!std::is_sorted(bucket.begin(), bucket.end())) {
    fail("a bucket came out unsorted");
  }
  run.done.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t input = 0; !run.all_done(); input = (input + 1) % work.input_count) {
    sort_input(input);
  }
  return times;
}

sort_work make_work(int values) {
  sort_work work;
  work.values = values;
  const auto size = static_cast<std::size_t>(values);
  work.input_count = std::clamp(input_bytes / (size * sizeof(int)), std::size_t{1}, most_inputs);
  work.inputs.resize(work.input_count * size);
  std::mt19937 generator(2024);
  std::uniform_int_distribution<int> distribution(0, values - 1);
  std::generate(work.inputs.begin(), work.inputs.end(), [&] { return distribution(generator); });
  std::int64_t moves_a_round = 0;
  for (std::size_t input = 0; input < work.input_count; ++input) {
    work.input_moves.push_back(
        inversions(std::span(work.inputs).subspan(input * size, size), values));
    moves_a_round += work.input_moves.back();
  }
  work.rounds = static_cast<int>(std::max<std::int64_t>(1, timed_moves / moves_a_round));
  work.moves = moves_a_round * work.rounds;
  return work;
}

// Starts a timed thread on each of timed and a copying thread on each of copiers, all at once;
// returns the timed threads' times and the copying threads' total rate.
template <typename Work>
std::vector<thread_times> run_threads(const std::vector<int>& timed,
                                      const std::vector<int>& copiers, Work work,
                                      double& copy_rate) {
  run_state run(static_cast<std::ptrdiff_t>(timed.size() + copiers.size()));
  run.timed = static_cast<int>(timed.size());
  std::vector<thread_times> times(timed.size());
  std::vector<double> rates(copiers.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < timed.size(); ++i) {
    threads.emplace_back([&, i] { times[i] = work(run, timed[i]); });
  }
  for (std::size_t i = 0; i < copiers.size(); ++i) {
    threads.emplace_back([&, i] { rates[i] = copy_memory(run, copiers[i]); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  copy_rate = 0;
  for (const double rate : rates) {
    copy_rate += rate;
  }
  return times;
}

void print_costs(const std::vector<thread_times>& times, double units) {
  std::vector<double> cpu;
  std::vector<double> wall;
  std::vector<double> first;
  int slowed = 0;
  for (const thread_times& thread : times) {
    cpu.push_back(thread.cpu_ns / units);
    wall.push_back(thread.wall_ns / units);
    first.push_back(thread.first_window);
    slowed += static_cast<int>(thread.first_window >= slow_start_ratio * thread.last_window);
  }
  const spread cpu_spread = spread_of(cpu);
  std::printf(" cpu_ns=%.5f cpu_ns_least=%.5f cpu_ns_most=%.5f wall_ns=%.5f", cpu_spread.median,
              cpu_spread.least, cpu_spread.most, spread_of(wall).median);
  std::printf(" slowed_threads=%d first_cpu_ns_most=%.5f", slowed, spread_of(first).most);
  // Each thread's own, in the order its processors were named: a few slow threads and a uniform
  // slowdown have different causes.
  std::printf(" each_cpu_ns=");
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    std::printf("%s%.5f", i == 0 ? "" : ",", cpu[i]);
  }
}

int sort_mode(int values, const std::vector<int>& threads, const std::vector<int>& copiers) {
  const sort_work work = make_work(values);
  double copy_rate = 0;
  const processor_ticks before = read_ticks();
  const std::vector<thread_times> times = run_threads(
      threads, copiers,
      [&work](run_state& run, int processor) { return sort_buckets(run, work, processor); },
      copy_rate);
  const processor_ticks after = read_ticks();
  std::printf("mode=sort values=%d threads=%zu cpus=%s copy=%s moves=%lld", values, threads.size(),
              joined(threads).c_str(), joined(copiers).c_str(), static_cast<long long>(work.moves));
  print_costs(times, static_cast<double>(work.moves));
  std::printf(" copied_gb_per_s=%.2f steal_percent=%.2f\n", copy_rate,
              steal_percent(before, after));
  return 0;
}

// One chain of dependent additions: one a cycle on any x86-64, so its time an addition is the
// clock's period.
std::uint64_t add_in_chain(std::int64_t iterations, std::uint64_t step) {
  std::uint64_t chain = step;
  for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
#pragma GCC unroll 8
    for (int i = 0; i < spin_unroll; ++i) {
      chain += step;
      asm volatile("" : "+r"(chain));
    }
  }
  return chain;
}

// Independent chains, more additions at once than the core's integer units take: a thread on
// the same physical core takes units from it, where one on another core does not.
std::uint64_t add_in_parallel(std::int64_t iterations, std::uint64_t step) {
  static_assert(spin_unroll == 8, "eight chains below");
  std::uint64_t a = step;
  std::uint64_t b = step;
  std::uint64_t c = step;
  std::uint64_t d = step;
  std::uint64_t e = step;
  std::uint64_t f = step;
  std::uint64_t g = step;
  std::uint64_t h = step;
  for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
    a += step;
    b += step;
    c += step;
    d += step;
    e += step;
    f += step;
    g += step;
    h += step;
    asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f), "+r"(g), "+r"(h));
  }
  return a + b + c + d + e + f + g + h;
}

int spin_mode(bool latency, const std::vector<int>& threads) {
  const std::int64_t additions = latency ? latency_additions : throughput_additions;
  const auto spin = latency ? add_in_chain : add_in_parallel;
  // Iterations between two looks at whether every thread is done, once a thread's own are.
  constexpr std::int64_t iterations_between_looks = 100'000;
  const processor_ticks before = read_ticks();
  double copy_rate = 0;
  const std::vector<thread_times> times = run_threads(
      threads, {},
      [&](run_state& run, int processor) {
        pin_to(processor);
        run.start.arrive_and_wait();
        const std::int64_t window = additions / timed_windows;
        timed_span span(static_cast<double>(window));
        for (int i = 0; i < timed_windows; ++i) {
          spin(window / spin_unroll, 1);
          span.count(static_cast<double>(window));
        }
        const thread_times spun = span.end();
        run.done.fetch_add(1, std::memory_order_relaxed);
        while (!run.all_done()) {
          spin(iterations_between_looks, 1);
        }
        return spun;
      },
      copy_rate);
  const processor_ticks after = read_ticks();
  std::printf("mode=spin kind=%s threads=%zu cpus=%s additions=%lld",
              latency ? "latency" : "throughput", threads.size(), joined(threads).c_str(),
              static_cast<long long>(additions));
  print_costs(times, static_cast<double>(additions));
  std::printf(" steal_percent=%.2f\n", steal_percent(before, after));
  return 0;
}

// Keeps each of processors busy for seconds with a spinning thread that runs only where no
// other thread wants the processor.
int awake_mode(int seconds, const std::vector<int>& processors) {
  if (seconds > most_awake_seconds) {
    fail("awake keeps the processors for at most " + std::to_string(most_awake_seconds) + " s");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Iterations between two looks at the clock: some microseconds.
  constexpr std::int64_t iterations_between_looks = 1'000;
  std::vector<std::thread> threads;
  threads.reserve(processors.size());
  for (const int processor : processors) {
    threads.emplace_back([processor, deadline] {
      pin_to(processor);
      const sched_param lowest{};
      if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest) != 0) {
        fail("cannot give a thread the idle priority");
      }
      while (std::chrono::steady_clock::now() < deadline) {
        add_in_chain(iterations_between_looks, 1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (args.size() >= 3 && parse_processors(args[2]).empty()) {
    fail("no thread to time");
  }
  if (args.size() >= 3 && args[0] == "sort" && args.size() <= 4) {
    const int values = parse_int(args[1]);
    if (values < 2) {
      fail("a bucket needs at least 2 values");
    }
    return sort_mode(values, parse_processors(args[2]),
                     args.size() == 4 ? parse_processors(args[3]) : std::vector<int>{});
  }
  if (args.size() == 3 && args[0] == "spin" && (args[1] == "latency" || args[1] == "throughput")) {
    return spin_mode(args[1] == "latency", parse_processors(args[2]));
  }
  if (args.size() == 3 && args[0] == "awake") {
    return awake_mode(parse_int(args[1]), parse_processors(args[2]));
  }
  std::fputs(usage, stderr);
  return 2;
}
