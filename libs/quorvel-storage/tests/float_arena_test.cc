// An arena that maps a file's floats: it shows the file's bytes, never
// changes the file, and becomes memory of its own when it grows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "float_arena.h"
#include "populated.h"
#include "quorvel/testing/temp_dir.h"

namespace quorvel {
namespace {

// The lines of /proc/self/maps of the mappings that overlap [from, to).
std::vector<std::string> mappings_between(std::uintptr_t from, std::uintptr_t to) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0;
    unsigned long end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && start < to && end > from) found.push_back(line);
  }
  return found;
}

// The bytes of every mapping of the process, read without allocating (which
// could map memory of its own).
std::size_t mapped_bytes() {
  static char buffer[1 << 16];
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::size_t total = 0;
  std::size_t kept = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + kept, sizeof buffer - kept - 1);
    if (got <= 0) break;
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    buffer[filled] = '\0';
    char* line = buffer;
    for (char* newline; (newline = std::strchr(line, '\n')) != nullptr; line = newline + 1) {
      unsigned long start = 0;
      unsigned long end = 0;
      if (std::sscanf(line, "%lx-%lx", &start, &end) == 2) total += end - start;
    }
    kept = static_cast<std::size_t>(buffer + filled - line);
    std::memmove(buffer, line, kept);
  }
  ::close(fd);
  return total;
}

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

class MappedArenaTest : public ::testing::Test {
 protected:
  // A file of `before` bytes of 0xff, then `floats` floats 0.5, 1.5, ...,
  // then a page more of 0xff; opened for reading. `path_` becomes its path
  // as /proc/self/maps shows it (links resolved).
  void write_file(std::size_t before, std::size_t floats) {
    std::string bytes(before, '\xff');
    for (std::size_t i = 0; i < floats; ++i) {
      const float value = static_cast<float>(i) + 0.5f;
      bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    bytes.append(kPage, '\xff');
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    path_ = std::filesystem::canonical(path_).string();
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  ~MappedArenaTest() override {
    if (fd_ >= 0) ::close(fd_);
  }

  float float_in_file(std::size_t offset) const {
    float value = 0;
    EXPECT_EQ(::pread(fd_, &value, sizeof value, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof value));
    return value;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.file("floats");
  int fd_ = -1;
};

TEST_F(MappedArenaTest, ShowsTheFilesFloatsAndWritesNeverReachTheFile) {
  // An offset one page past a huge page, and floats that end inside a page.
  const std::size_t offset = kHugePage + kPage;
  const std::size_t floats = 3 * 1024 * 1024 / sizeof(float) + 5;
  write_file(offset, floats);
  std::optional<FloatArena> arena = FloatArena::map_file(fd_, offset, floats);
  ASSERT_TRUE(arena);
  EXPECT_TRUE(arena->maps_file());
  ASSERT_EQ(arena->size(), floats);
  for (std::size_t i = 0; i < floats; i += 4099) EXPECT_EQ(arena->data()[i], static_cast<float>(i) + 0.5f) << i;
  EXPECT_EQ(arena->data()[floats - 1], static_cast<float>(floats - 1) + 0.5f);
  // Placed where a huge page of the file's cache maps whole.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arena->data()) % kHugePage, offset % kHugePage);

  arena->data()[7] = -1.0f;
  EXPECT_EQ(arena->data()[7], -1.0f);
  EXPECT_EQ(float_in_file(offset + 7 * sizeof(float)), 7.5f);
}

TEST_F(MappedArenaTest, GrowingMovesTheFloatsIntoMemoryOfItsOwn) {
  const std::size_t floats = 1000;
  write_file(kPage, floats);
  std::optional<FloatArena> arena = FloatArena::map_file(fd_, kPage, floats);
  ASSERT_TRUE(arena);
  arena->data()[3] = 42.0f;  // a page the arena already copied
  const float appended[] = {-2.0f, -3.0f};
  EXPECT_EQ(arena->append(appended), floats);
  EXPECT_FALSE(arena->maps_file());
  ASSERT_EQ(arena->size(), floats + 2);
  EXPECT_EQ(arena->data()[3], 42.0f);
  EXPECT_EQ(arena->data()[999], 999.5f);
  EXPECT_EQ(arena->data()[floats + 1], -3.0f);
  EXPECT_EQ(float_in_file(kPage + 3 * sizeof(float)), 3.5f);
  const auto at = reinterpret_cast<std::uintptr_t>(arena->data());
  for (const std::string& line : mappings_between(at, at + (floats + 2) * sizeof(float))) {
    EXPECT_EQ(line.find(path_), std::string::npos) << line;
  }
}

TEST_F(MappedArenaTest, TakesNoAddressSpaceBesideTheFileAndGivesItAllBack) {
  const std::size_t floats = 2 * 1024 * 1024 / sizeof(float) + 1;
  const std::size_t file_pages = 2 * 1024 * 1024 + kPage;
  write_file(2 * kPage, floats);
  const std::size_t before = mapped_bytes();
  std::optional<FloatArena> arena = FloatArena::map_file(fd_, 2 * kPage, floats);
  ASSERT_TRUE(arena);
  // Only the file's pages: the address space reserved to place them was
  // given back.
  EXPECT_EQ(mapped_bytes(), before + file_pages);
  const auto at = reinterpret_cast<std::uintptr_t>(arena->data());
  const std::vector<std::string> file = mappings_between(at, at + floats * sizeof(float));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_NE(file[0].find(path_), std::string::npos) << file[0];

  arena->clear();
  EXPECT_FALSE(arena->maps_file());
  EXPECT_EQ(arena->size(), 0u);
  EXPECT_EQ(mapped_bytes(), before);
}

TEST(MappedArena, AFileThatCannotBeMappedGivesNothing) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(FloatArena::map_file(pipe_ends[0], 0, 1024));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace quorvel
