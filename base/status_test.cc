/*
 * Follows the text, kind and errno of an error from its creation through added context, and checks
 * that OK stays OK. Some expected messages contain strerror texts, so they depend on the C
 * library's wording.
 */
#include "base/status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

TEST(Status, OkIsEmpty) {
  Status s;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.message(), "");
  EXPECT_EQ(s.sys_errno(), 0);
  EXPECT_TRUE(Status::wrap(s, "context").ok());
  EXPECT_TRUE(s.withSuffix("x").ok());
}

TEST(Status, FromErrnoNamesTheCauseAndKind) {
  Status s = Status::fromErrno("lstat a", ENOENT);
  EXPECT_EQ(s.message(), "lstat a: No such file or directory");
  EXPECT_TRUE(s.isNotFound());
  EXPECT_EQ(s.sys_errno(), ENOENT);
  EXPECT_TRUE(Status::fromErrno("x", ENOTDIR).isNotDirectory());
  EXPECT_TRUE(Status::fromErrno("x", EEXIST).isExists());
  // EACCES has no case of its own in kindFromErrno and takes the default kind.
  EXPECT_EQ(Status::fromErrno("x", EACCES).kind(), ErrorKind::kIOError);
}

// Each wrap puts its context in front, so the outermost is read first; a suffix goes to the end.
TEST(Status, WrappingKeepsTheCause) {
  Status cause = Status::fromErrno("rename a b", ENOENT);
  Status twice = Status::wrap(Status::wrap(cause, "record a -> b"), "undo");
  EXPECT_EQ(twice.message(),
            "undo: record a -> b: rename a b: No such file or directory");
  EXPECT_TRUE(twice.isNotFound());
  EXPECT_EQ(twice.sys_errno(), ENOENT);
  Status suffixed = twice.withSuffix("recovery log: x");
  EXPECT_EQ(suffixed.message(), twice.message() + "; recovery log: x");
  EXPECT_TRUE(suffixed.isNotFound());
}

// Kinds that no errno maps to, such as kNoContent, have to be passed explicitly.
TEST(Status, PlainErrorsAreInvalidArgumentUnlessGiven) {
  EXPECT_TRUE(Status::error("bad").isInvalidArgument());
  EXPECT_TRUE(Status::error(ErrorKind::kNoContent, "empty").isNoContent());
}

}  // namespace
}  // namespace tolvasp
