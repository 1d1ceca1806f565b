#include "app/tolvasp/search/conflicts.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tolvasp/search/check.h"
#include "app/tolvasp/search/expand.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using ::tolvasp::testing::ScopedChdir;
using ::tolvasp::testing::TempDir;
using ::tolvasp::testing::writeFile;

struct Case {
  std::string name;
  std::vector<std::string> existing;  // files there besides the sources
  std::vector<std::string> sources;   // checked in this order
  std::string pattern;
  std::string replacement;
  std::vector<std::string> targets;  // what each source is moved to
  bool case_insensitive = false;
  std::string suffix = " (%d)";
};

// The check of each source in order, then a suffix for each conflict in
// the same order, as the run gives them out once the search is in.
std::vector<operation> plan(const Case& c) {
  Options opts;
  std::string error;
  opts.PatternRe = Regex::compile(c.pattern, &error);
  EXPECT_NE(opts.PatternRe, nullptr) << error;
  opts.Replacement = c.replacement;
  opts.PathCaseInsensitive = c.case_insensitive;
  opts.FixConflicts = true;
  opts.Chains = true;
  EXPECT_OK(parseSuffixPattern(c.suffix, &opts.ConflictSuffix));
  SearchState state(1);
  std::vector<operation> ops;
  for (const std::string& source : c.sources) {
    operation op;
    bool ok = false;
    EXPECT_OK(checkOperation(opts, state, source, &op, &ok));
    EXPECT_TRUE(ok) << source;
    ops.push_back(op);
  }
  for (operation& op : ops) {
    if (conflictToFix(op)) {
      EXPECT_OK(fixConflict(opts, state, &op));
    }
  }
  return ops;
}

TEST(FixConflict, GivesEachMoveOntoATakenNameTheFirstFreeSuffix) {
  const Case cases[] = {
      {"existing file", {"b.txt"}, {"a.txt"}, "^a", "b", {"b (2).txt"}},
      {"two onto one",
       {},
       {"a1.txt", "a2.txt"},
       "^a\\d",
       "b",
       {"b.txt", "b (2).txt"}},
      {"three onto one",
       {},
       {"a1.txt", "a2.txt", "a3.txt"},
       "^a\\d",
       "b",
       {"b.txt", "b (2).txt", "b (3).txt"}},
      {"three onto an existing one",
       {"b.txt"},
       {"a1.txt", "a2.txt", "a3.txt"},
       "^a\\d",
       "b",
       {"b (2).txt", "b (3).txt", "b (4).txt"}},
      {"a suffix itself taken",
       {"b.txt", "b (2).txt", "b (4).txt"},
       {"a1.txt", "a2.txt"},
       "^a\\d",
       "b",
       {"b (3).txt", "b (5).txt"}},
      {"a suffix planned by another move",
       {},
       {"a1.txt", "a2.txt", "c.txt"},
       "^(a\\d|c)",
       "b",
       {"b.txt", "b (2).txt", "b (3).txt"}},
      {"the pattern given",
       {},
       {"a1.txt", "a2.txt"},
       "^a\\d",
       "b",
       {"b.txt", "b_02.txt"},
       false,
       "_%02d"},
      {"no extension", {"b"}, {"a"}, "^a$", "b", {"b (2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ScopedChdir cd(tmp.path());
    for (const std::string& f : c.existing) {
      writeFile(f);
    }
    for (const std::string& f : c.sources) {
      writeFile(f);
    }
    const std::vector<operation> ops = plan(c);
    ASSERT_EQ(ops.size(), c.targets.size());
    for (size_t i = 0; i < ops.size(); ++i) {
      EXPECT_EQ(ops[i].code, code::kOK) << ops[i].String();
      EXPECT_EQ(ops[i].target, c.targets[i]);
    }
  }
}

TEST(FixConflict, ComparesPlannedNamesCaseFoldedUnderW) {
  TempDir tmp;
  ScopedChdir cd(tmp.path());
  // Names that differ only in case: one name to a case-insensitive file
  // system, whose own answers tell what is there.
  for (const char* f : {"Ab.txt", "ab.txt", "Ac.txt"}) {
    writeFile(f);
  }
  Case c{"-w", {},  {"Ab.txt", "ab.txt", "Ac.txt"}, "^(.)[bc]", "${1}",
         {},   true};
  const std::vector<operation> ops = plan(c);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].target, "A.txt");
  EXPECT_EQ(ops[1].target, "a (2).txt");
  EXPECT_EQ(ops[2].target, "A (3).txt");
  // Without -w they are distinct names.
  c.case_insensitive = false;
  const std::vector<operation> sensitive = plan(c);
  EXPECT_EQ(sensitive[0].target, "A.txt");
  EXPECT_EQ(sensitive[1].target, "a.txt");
  EXPECT_EQ(sensitive[2].target, "A (2).txt");
}

TEST(FixConflict, ASuffixThatMakesTheNameTooLongShortensTheStem) {
  TempDir tmp;
  ScopedChdir cd(tmp.path());
  const size_t name_max = static_cast<size_t>(::pathconf(".", _PC_NAME_MAX));
  ASSERT_GT(name_max, 20u);
  // Two-byte characters up to the limit with ".txt".
  std::string stem;
  while (stem.size() + 2 + 4 <= name_max) {
    stem += "\xc4\x9f";  // ğ
  }
  const std::string full = stem + ".txt";
  writeFile(full);
  writeFile("a.txt");
  const Case c{"too long", {}, {"a.txt"}, "^a\\.txt$", stem + ".txt", {}};
  const std::vector<operation> ops = plan(c);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].code, code::kOK);
  const std::string& got = ops[0].target;
  EXPECT_LE(got.size(), name_max);
  ASSERT_TRUE(got.ends_with(" (2).txt")) << got;
  // Whole characters only were cut, as few as fit the suffix.
  const std::string kept = got.substr(0, got.size() - 8);
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_TRUE(stem.starts_with(kept));
  EXPECT_GT(kept.size() + 8 + 2, name_max);
}

// "b (2).txt" renamed to "b.txt", which is taken: its first free name is
// the one it has, so it stays where it is instead of moving onto itself.
TEST(FixConflict, AnEntryWhoseFirstFreeNameIsItsOwnStays) {
  TempDir tmp;
  ScopedChdir cd(tmp.path());
  writeFile("b.txt");
  writeFile("b (2).txt");
  const Case c{"own name", {}, {"b (2).txt"}, " \\(2\\)", "", {}};
  const std::vector<operation> ops = plan(c);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].code, code::kUnchanged);
  EXPECT_EQ(ops[0].target, "b (2).txt");
}

TEST(FixConflict, LeavesEveryOtherCodeAlone) {
  operation op;
  for (code c : {code::kOK, code::kUnchanged, code::kMissingTarget,
                 code::kEndingWithSpace, code::kNameTooLong,
                 code::kPermissionDenied, code::kNotPortable,
                 code::kMissingValue, code::kTargetNotEmptyDirectory}) {
    op.code = c;
    EXPECT_FALSE(conflictToFix(op)) << static_cast<int>(c);
  }
  op.code = code::kNewPathExisted;
  EXPECT_TRUE(conflictToFix(op));
  op.code = code::kOverwritingNewlyRenamed;
  EXPECT_TRUE(conflictToFix(op));
}

}  // namespace
}  // namespace tolvasp
