#include "driver/team_start_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "driver/output.hpp"
#include "driver/user_lines.hpp"

// A sanitized build (the tests') sends the sanitizers' reports past the pipe; see below.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BUCKET_SORT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BUCKET_SORT_SANITIZED 1
#endif
#endif
#ifdef BUCKET_SORT_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace driver {
namespace {

// Room for what a runtime says as it gives up: a few lines.
constexpr std::size_t said_capacity = 4096;

// Room for the program's line: its own text, the team size and the reason.
constexpr std::size_t line_capacity = said_capacity + short_text::capacity;

// What the handlers need, set up before they can run: they may run inside a signal handler,
// so they only read and write file descriptors and end the process.
struct watch_state {
  bool armed = false;
  bool team_started = false;  // every thread of the team runs: a later end is no failed start
  bool exit_watched = false;  // the exit handler is registered
  std::string_view program;   // the program's line begins with these two
  std::string_view where;
  int team_size = 0;
  int program_stderr = STDERR_FILENO;  // where the program's own line goes
  int caught = -1;                     // the read end of the pipe that stands in for stderr
  const char* out_of_memory = "";      // the system's text for ENOMEM
  struct sigaction previous_abort {};
  std::array<char, said_capacity> said{};
  std::array<char, line_capacity> line{};
};

// A global, as the handlers that read it, at exit and on the SIGABRT signal, take no argument of
// the program's; one, as one watch lives at a time.
watch_state state;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

[[noreturn]] void report_and_end() noexcept {
  std::size_t said = 0;
  while (state.caught >= 0 && said < state.said.size()) {
    const ssize_t got = ::read(state.caught, state.said.data() + said, state.said.size() - said);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    said += static_cast<std::size_t>(got);
  }
  const runtime_reason reason = runtime_failure_reason({state.said.data(), said});
  std::string_view because = reason.out_of_memory ? state.out_of_memory : reason.text;
  if (because.empty()) {
    because = "the OpenMP runtime ended the program";
  }
  const std::size_t length =
      error_line(state.line, state.program,
                 {state.where, team_failure(state.team_size, state.team_started), because});
  (void)write_all(state.program_stderr, {state.line.data(), length});
  ::_exit(exit_failure);
}

// A sanitizer's report about the team goes to fd: in the pipe it would be lost when the
// sanitizer ends the process, and a long one would not fit.
void send_sanitizer_reports_to(int fd) noexcept {
#ifdef BUCKET_SORT_SANITIZED
  // The interface takes the descriptor in a pointer.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(
      static_cast<std::intptr_t>(fd)));  // NOLINT(performance-no-int-to-ptr)
#else
  (void)fd;
#endif
}

void on_exit() noexcept {
  if (state.armed) {
    report_and_end();
  }
}

extern "C" void on_abort(int /*signal*/) {
  if (state.armed) {
    report_and_end();
  }
}

}  // namespace

team_start_watch::team_start_watch(std::string_view program, std::string_view where,
                                   int team_size) noexcept {
  state.program = program;
  state.where = where;
  state.team_size = team_size;
  state.team_started = false;
  state.out_of_memory = std::strerror(ENOMEM);
  // Registered once, on the first watch; it does nothing while no watch lives.
  if (!state.exit_watched) {
    state.exit_watched = std::atexit(on_exit) == 0;
  }

  // A pipe stands in for standard error; without one the runtime's text stays visible, and the
  // program's line follows them.
  state.program_stderr = STDERR_FILENO;
  state.caught = -1;
  std::array<int, 2> ends{};
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (saved >= 0 && ::pipe2(ends.data(), O_NONBLOCK | O_CLOEXEC) == 0) {
    if (::dup2(ends[1], STDERR_FILENO) >= 0) {
      state.program_stderr = saved;
      state.caught = ends[0];
    } else {
      ::close(ends[0]);
    }
    ::close(ends[1]);
  }
  if (state.caught < 0 && saved >= 0) {
    ::close(saved);
  }
  send_sanitizer_reports_to(state.program_stderr);

  struct sigaction abort_action {};
  abort_action.sa_handler = on_abort;
  sigemptyset(&abort_action.sa_mask);
  (void)sigaction(SIGABRT, &abort_action, &state.previous_abort);
  state.armed = true;
}

void team_start_watch::team_started() noexcept { state.team_started = true; }

team_start_watch::~team_start_watch() {
  state.armed = false;
  (void)sigaction(SIGABRT, &state.previous_abort, nullptr);
  send_sanitizer_reports_to(STDERR_FILENO);
  if (state.caught < 0) {
    return;
  }
  for (;;) {
    const ssize_t got = ::read(state.caught, state.said.data(), state.said.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    (void)write_all(state.program_stderr, {state.said.data(), static_cast<std::size_t>(got)});
  }
  ::dup2(state.program_stderr, STDERR_FILENO);
  ::close(state.program_stderr);
  ::close(state.caught);
  state.program_stderr = STDERR_FILENO;
  state.caught = -1;
}

runtime_reason runtime_failure_reason(std::string_view said) noexcept {
  constexpr std::string_view blanks = " \t\r\n";
  constexpr std::string_view thread_failed = "Thread creation failed: ";
  constexpr std::string_view system_error = "System error #";
  constexpr std::string_view gnu_prefix = "libgomp: ";
  // The text of line after its first `at` characters; remove_prefix, unlike substr, cannot throw.
  const auto after = [](std::string_view line, std::size_t at) {
    line.remove_prefix(at);
    return line;
  };
  std::string_view first_line;
  while (!said.empty()) {
    const std::size_t line_end = std::min(said.find('\n'), said.size());
    std::string_view line(said.data(), line_end);
    said.remove_prefix(std::min(line_end + 1, said.size()));
    const std::size_t text_begin = line.find_first_not_of(blanks);
    if (text_begin == std::string_view::npos) {
      continue;
    }
    line = after(line, text_begin);
    line.remove_suffix(line.size() - 1 - line.find_last_not_of(blanks));
    if (line.find("Out of memory") != std::string_view::npos) {
      return {.out_of_memory = true, .text = {}};
    }
    if (const std::size_t at = line.find(thread_failed); at != std::string_view::npos) {
      return {.text = after(line, at + thread_failed.size())};
    }
    if (const std::size_t at = line.find(system_error); at != std::string_view::npos) {
      if (const std::size_t colon = line.find(": ", at); colon != std::string_view::npos) {
        return {.text = after(line, colon + 2)};
      }
    }
    if (first_line.empty()) {
      first_line = line.starts_with(gnu_prefix) ? after(line, gnu_prefix.size()) : line;
    }
  }
  return {.text = first_line};
}

}  // namespace driver
