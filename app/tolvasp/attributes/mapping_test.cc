#include "app/tolvasp/attributes/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp::attributes {
namespace {

namespace tt = ::tolvasp::testing;

// A file of four pages of 'x', mapped whole, then cut to one page: what a
// reader sees when another process truncates the file it is parsing.
class Shortened : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    fd_ = open((dir_ / "f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
    const std::string bytes(4 * page_, 'x');
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    void* p = mmap(nullptr, 4 * page_, PROT_READ, MAP_PRIVATE, fd_, 0);
    ASSERT_NE(p, MAP_FAILED);
    map_ = static_cast<const volatile char*>(p);
    ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(page_)), 0);
  }
  void TearDown() override {
    munmap(const_cast<char*>(map_), 4 * page_);
    close(fd_);
  }

  tt::TempDir dir_;
  size_t page_ = 0;
  int fd_ = -1;
  const volatile char* map_ = nullptr;
};

TEST_F(Shortened, AGuardedReadSurvivesAndSaysSo) {
  size_t xs = 0;
  size_t zeros = 0;
  bool cut = false;
  {
    MappedRead guard(const_cast<const char*>(map_), 4 * page_);
    for (size_t i = 0; i < 4 * page_; ++i) {
      const char c = map_[i];
      xs += c == 'x';
      zeros += c == 0;
    }
    cut = guard.cutShort();
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(xs, page_);
  EXPECT_EQ(zeros, 3 * page_);
}

TEST_F(Shortened, AnUntouchedLostPageIsNoCut) {
  MappedRead guard(const_cast<const char*>(map_), 4 * page_);
  EXPECT_EQ(map_[0], 'x');
  EXPECT_FALSE(guard.cutShort());
}

TEST_F(Shortened, AFaultOutsideAnyGuardStillEndsTheProcess) {
  {
    // A guard elsewhere on the thread, and one that has ended, cover
    // nothing here.
    MappedRead ended(const_cast<const char*>(map_), 4 * page_);
  }
  static char other[1];
  MappedRead elsewhere(other, sizeof other);
  // Killed by SIGBUS, or, under a sanitizer whose handler was there
  // first, ended by that handler's report.
  auto abnormal = [](int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) == SIGBUS
                               : WIFEXITED(status) && WEXITSTATUS(status) != 0;
  };
  EXPECT_EXIT((void)map_[3 * page_], abnormal, "");
}

}  // namespace
}  // namespace tolvasp::attributes
