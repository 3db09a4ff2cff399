#include "output.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace {

// A file of testing::TempDir(), removed with its descriptor.
class scratch_file {
 public:
  scratch_file() : path_(testing::TempDir() + "output_test_XXXXXX") {
    fd_ = mkstemp(path_.data());
    EXPECT_GE(fd_, 0) << path_;
  }
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;
  ~scratch_file() {
    close(fd_);
    unlink(path_.c_str());
  }

  [[nodiscard]] int fd() const { return fd_; }

  [[nodiscard]] std::string contents() const {
    struct stat status {};
    EXPECT_EQ(fstat(fd_, &status), 0);
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    EXPECT_EQ(pread(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A soft limit on the size of the files this process writes while it lives, past which writes
// fail with EFBIG instead of raising SIGXFSZ.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous_), 0);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;
  ~file_size_limit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

struct free_deleter {
  void operator()(char* p) const { std::free(p); }
};

// Text that shows where every byte went: no two neighbouring 4 KiB blocks alike.
std::string numbered_text(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  return text;
}

struct staging_case {
  std::string name;
  std::size_t before;     // chars in the file ahead of the descriptor's place
  std::size_t length;     // chars written
  std::size_t piece;      // chars in each call of the writer
  bool at_place = false;  // written from a place (pwrite), the descriptor's offset untouched
};

void PrintTo(const staging_case& c, std::ostream* os) { *os << c.name; }

class direct_writes : public testing::TestWithParam<staging_case> {};

// Whatever the descriptor's place and however the text comes, the file holds what was there
// and then the text, the descriptor stands after it (or where it stood, for writes from a place),
// and its flags are its own again.
TEST_P(direct_writes, put_the_text_where_the_descriptor_stands) {
  const staging_case& c = GetParam();
  const scratch_file file;
  const std::string before(c.before, '-');
  ASSERT_EQ(write(file.fd(), before.data(), before.size()), static_cast<ssize_t>(before.size()));
  const int flags = fcntl(file.fd(), F_GETFL);

  const std::unique_ptr<char, free_deleter> staging(
      static_cast<char*>(std::aligned_alloc(driver::direct_alignment, driver::direct_block_size)));
  ASSERT_NE(staging, nullptr);
  driver::direct_file direct;
  const std::optional<off_t> place =
      c.at_place ? std::optional(static_cast<off_t>(c.before)) : std::nullopt;
  if (!driver::start_direct_writes(
          direct, file.fd(), std::span<char>(staging.get(), driver::direct_block_size), place)) {
    GTEST_SKIP() << testing::TempDir() << " keeps its files in memory";
  }
  const driver::block_writer writer = driver::direct_writer(direct);
  const std::string text = numbered_text(c.length);
  for (std::size_t done = 0; done < text.size(); done += c.piece) {
    ASSERT_EQ(writer.write(writer.target, std::string_view(text).substr(done, c.piece)), 0);
  }
  ASSERT_EQ(driver::finish_direct_writes(direct), 0);

  EXPECT_EQ(fcntl(file.fd(), F_GETFL), flags);
  EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR),
            static_cast<off_t>(c.at_place ? c.before : c.before + c.length));
  const std::string contents = file.contents();
  ASSERT_EQ(contents.size(), c.before + c.length);
  EXPECT_TRUE(contents == before + text)
      << "first difference at "
      << std::mismatch(contents.begin(), contents.end(), (before + text).begin()).first -
             contents.begin();
}

constexpr std::size_t block = driver::direct_block_size;
constexpr std::size_t report_piece = 16 << 10;

INSTANTIATE_TEST_SUITE_P(
    output, direct_writes,
    testing::Values(
        staging_case{"nothing", 0, 0, 1}, staging_case{"less_than_a_block", 0, 1000, 100},
        staging_case{"one_whole_block", 0, block, report_piece},
        staging_case{"blocks_and_a_tail", 0, 3 * block + 17, report_piece},
        staging_case{"after_text_off_a_boundary", 7, 3 * block + 17, report_piece},
        staging_case{"after_text_on_a_boundary", driver::direct_alignment, 2 * block, 1000},
        staging_case{"off_a_boundary_to_the_block_end", 5, 2 * block - 5, 4099},
        staging_case{"in_pieces_larger_than_a_block", 3, 4 * block + 1, block + 3},
        staging_case{"at_a_place_off_a_boundary", 7, 3 * block + 17, report_piece, true},
        staging_case{"at_a_place_on_a_boundary", 0, 2 * block + 1, 1000, true}),
    [](const auto& info) { return info.param.name; });

// A file size limit (ulimit -f) within a whole block, off the device's boundaries: the direct
// write that meets it is cut short or refused, and the rest of the block, written plainly, gives
// the limit's own error; the file holds the text up to the limit.
TEST(direct_writes, meet_a_file_size_limit_within_a_block_with_its_error) {
  for (const bool at_place : {false, true}) {
    SCOPED_TRACE(at_place ? "from a place" : "where the descriptor stands");
    const scratch_file file;
    const std::unique_ptr<char, free_deleter> staging(static_cast<char*>(
        std::aligned_alloc(driver::direct_alignment, driver::direct_block_size)));
    ASSERT_NE(staging, nullptr);
    driver::direct_file direct;
    if (!driver::start_direct_writes(direct, file.fd(),
                                     std::span<char>(staging.get(), driver::direct_block_size),
                                     at_place ? std::optional<off_t>(0) : std::nullopt)) {
      GTEST_SKIP() << testing::TempDir() << " keeps its files in memory";
    }
    constexpr rlim_t limit = driver::direct_block_size + 5000;
    const std::string text = numbered_text(3 * driver::direct_block_size);
    int error = 0;
    {
      const file_size_limit limited(limit);
      const driver::block_writer writer = driver::direct_writer(direct);
      error = writer.write(writer.target, text);
      if (error == 0) {
        error = driver::finish_direct_writes(direct);
      }
    }
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(file.contents(), text.substr(0, limit));
    EXPECT_EQ(fcntl(file.fd(), F_GETFL) & O_DIRECT, 0);
  }
}

// Outputs whose writes cannot be placed on boundaries are left to the plain writes, untouched.
TEST(direct_writes, are_not_started_on_a_pipe_or_a_file_opened_for_appending) {
  const std::unique_ptr<char, free_deleter> staging(
      static_cast<char*>(std::aligned_alloc(driver::direct_alignment, driver::direct_block_size)));
  ASSERT_NE(staging, nullptr);
  const std::span<char> room(staging.get(), driver::direct_block_size);

  int ends[2] = {-1, -1};
  ASSERT_EQ(pipe(ends), 0);
  driver::direct_file on_pipe;
  EXPECT_FALSE(driver::start_direct_writes(on_pipe, ends[1], room));
  close(ends[0]);
  close(ends[1]);

  const scratch_file file;
  const int appending =
      open(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appending, 0);
  const int flags = fcntl(appending, F_GETFL);
  driver::direct_file on_append;
  EXPECT_FALSE(driver::start_direct_writes(on_append, appending, room));
  EXPECT_EQ(fcntl(appending, F_GETFL), flags);
  close(appending);
}

}  // namespace
