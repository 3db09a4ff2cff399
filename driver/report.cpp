#include "report.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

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

}  // namespace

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

bool flush(report_output& out) {
  if (out.error == 0 && out.used > 0) {
    out.error = write_all(out.fd, {out.block.data(), out.used});
  }
  out.used = 0;
  return out.error == 0;
}

void write_separator(report_output& out) {
  finish_line(out, append(line_room(out), "\n==============================================\n"));
}

void write_sorted_lines(report_output& out, int thread_number, std::span<const int> res) {
  for (const int value : res) {
    char* next = append(line_room(out), "Sorted ");
    next = append(next, thread_number);
    next = append(next, " : ");
    next = append(next, value);
    *next++ = '\n';
    finish_line(out, next);
  }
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

}  // namespace driver
