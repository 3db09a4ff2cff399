#include "output.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace driver {
namespace {

void stop_direct(direct_file& file) noexcept {
  file.may_go_direct = false;
  if (file.direct) {
    // Giving back flags that the descriptor had cannot fail.
    (void)fcntl(file.fd, F_SETFL, file.flags);
    file.direct = false;
  }
}

// One write of text where file goes next: at its place, or at the descriptor's own offset.
ssize_t write_once(direct_file& file, std::string_view text) noexcept {
  if (!file.place) {
    return ::write(file.fd, text.data(), text.size());
  }
  const ssize_t written = ::pwrite(file.fd, text.data(), text.size(), *file.place);
  if (written > 0) {
    *file.place += written;
  }
  return written;
}

// Writes all of text plainly, resuming after interruptions and partial writes. Returns 0 or an
// errno.
int write_plainly(direct_file& file, std::string_view text) noexcept {
  if (!file.place) {
    return write_all(file.fd, text);
  }
  while (!text.empty()) {
    const ssize_t written = write_once(file, text);
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Writes text, a whole block at an aligned offset, past the page cache where the file system
// takes it. Returns 0 or an errno.
int write_block_directly(direct_file& file, std::string_view text) noexcept {
  if (!file.direct && file.may_go_direct) {
    file.direct = fcntl(file.fd, F_SETFL, file.flags | O_DIRECT) == 0;
    file.may_go_direct = file.direct;
  }
  while (file.direct) {
    const ssize_t written = write_once(file, text);
    if (written == static_cast<ssize_t>(text.size())) {
      return 0;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && errno != EINVAL) {
      return errno;
    }
    // A file system that takes the flag but not this write (EINVAL), or a short write, after
    // which the offset is on no boundary: the rest goes plainly, and so does every later block.
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    }
    stop_direct(file);
  }
  return write_plainly(file, text);
}

// Writes what is staged and starts the staging over at the block's beginning.
int write_staged(direct_file& file) noexcept {
  const std::string_view text(file.staging.data() + file.first, file.used - file.first);
  const bool whole_block = file.first == 0 && file.used == file.staging.size();
  file.first = 0;
  file.used = 0;
  return whole_block ? write_block_directly(file, text) : write_plainly(file, text);
}

int write_through_staging(void* target, std::string_view text) {
  auto& file = *static_cast<direct_file*>(target);
  while (!text.empty()) {
    const std::size_t taken = std::min(text.size(), file.staging.size() - file.used);
    std::memcpy(file.staging.data() + file.used, text.data(), taken);
    file.used += taken;
    text.remove_prefix(taken);
    if (file.used == file.staging.size()) {
      if (const int error = write_staged(file); error != 0) {
        return error;
      }
    }
  }
  return 0;
}

// Whether fd's file system keeps its files in the page cache alone: it takes O_DIRECT but stays
// buffered, so the staging would only add a copy.
bool lives_in_memory(int fd) noexcept {
  struct statfs system {};
  return fstatfs(fd, &system) == 0 &&
         (system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC);
}

}  // namespace

direct_file::~direct_file() { stop_direct(*this); }

bool start_direct_writes(direct_file& file, int fd, std::span<char> staging,
                         std::optional<off_t> place) noexcept {
  struct stat status {};
  const int flags = fcntl(fd, F_GETFL);
  if (staging.size() != direct_block_size ||
      reinterpret_cast<std::uintptr_t>(staging.data()) % direct_alignment != 0 || flags < 0 ||
      (flags & (O_APPEND | O_DIRECT)) != 0 || (flags & O_ACCMODE) == O_RDONLY ||
      fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || lives_in_memory(fd)) {
    return false;
  }
  const off_t offset = place ? *place : lseek(fd, 0, SEEK_CUR);
  if (offset < 0) {
    return false;
  }
  file.fd = fd;
  file.place = place;
  file.staging = staging;
  // The staging block stands for the file's blocks: text staged at index i goes to an offset
  // that is i past a boundary, so a block filled from index 0 ends on one.
  file.first = static_cast<std::size_t>(offset) % direct_alignment;
  file.used = file.first;
  file.flags = flags;
  file.may_go_direct = true;
  file.direct = false;
  return true;
}

block_writer direct_writer(direct_file& file) noexcept {
  return {.write = write_through_staging, .target = &file};
}

void widen_pipe(int fd) noexcept {
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) &&
      fcntl(fd, F_GETPIPE_SZ) < widened_pipe_bytes) {
    (void)fcntl(fd, F_SETPIPE_SZ, widened_pipe_bytes);
  }
}

int finish_direct_writes(direct_file& file) noexcept {
  stop_direct(file);
  return file.used > file.first ? write_staged(file) : 0;
}

}  // namespace driver
