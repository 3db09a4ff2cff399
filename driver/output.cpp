#include "driver/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <span>
#include <string_view>

namespace driver {

void write_text(report_output& out, std::string_view text) {
  if (out.error == 0 && !text.empty()) {
    out.error = out.writer.write != nullptr ? out.writer.write(out.writer.target, text)
                                            : write_all(out.fd, text);
  }
}

void write_texts(report_output& out, std::span<const std::string_view> texts) {
  if (out.writer.write != nullptr) {
    for (const std::string_view text : texts) {
      write_text(out, text);
    }
    return;
  }
  // A handful of chunks at a time, whatever the system's bound on a writev's pieces.
  constexpr std::size_t most_pieces = 16;
  while (out.error == 0 && !texts.empty()) {
    std::array<iovec, most_pieces> pieces{};
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (; count < std::min(most_pieces, texts.size()); ++count) {
      // writev only reads the pieces, whatever iovec's pointer says.
      pieces[count] = {.iov_base = const_cast<char*>(texts[count].data()),
                       .iov_len = texts[count].size()};
      bytes += texts[count].size();
    }
    const ssize_t written = ::writev(out.fd, pieces.data(), static_cast<int>(count));
    if (written < 0 || static_cast<std::size_t>(written) != bytes) {
      // What the call did not take goes through write_all, which resumes and waits as it must.
      auto done = static_cast<std::size_t>(std::max<ssize_t>(written, 0));
      if (written < 0 && errno != EINTR && errno != EAGAIN) {
        out.error = errno;
        return;
      }
      for (std::size_t piece = 0; piece < count && out.error == 0; ++piece) {
        const std::size_t skipped = std::min(done, texts[piece].size());
        done -= skipped;
        out.error = write_all(out.fd, texts[piece].substr(skipped));
      }
    }
    texts = texts.subspan(count);
  }
}

bool flush(report_output& out) {
  write_text(out, std::string_view(out.block.data(), out.used));
  out.used = 0;
  return out.error == 0;
}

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

void report_file_size_limit_as_write_error() noexcept { (void)std::signal(SIGXFSZ, SIG_IGN); }

void widen_pipe(int fd) noexcept {
  constexpr long default_pipe_pages = 16;
  // What is not a pipe has no pipe size: F_GETPIPE_SZ fails there.
  if (fcntl(fd, F_GETPIPE_SZ) == default_pipe_pages * sysconf(_SC_PAGESIZE)) {
    (void)fcntl(fd, F_SETPIPE_SZ, widened_pipe_bytes);
  }
}

}  // namespace driver
