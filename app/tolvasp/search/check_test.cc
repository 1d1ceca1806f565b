/*
 * Runs the operation check against small real directory trees and compares the planned source,
 * target and code with expected ones. Most tests write files, set a pattern and replacement, and
 * pass one candidate at a time through checkOperation with a shared SearchState, so the order of
 * the candidates matters: numbers, seen sources and planned targets carry over from one check to
 * the next. Tables of cases therefore clear that state where the cases must not meet. Other tests
 * split a check into its independent part and its later claim, sort selected entries, or check
 * moves given as two paths. No move is carried out, so the files stay where the test wrote them.
 */
#include "app/tolvasp/search/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/rename/identity/pathkey.h"
#include "app/tolvasp/search/expand.h"
#include "app/tolvasp/search/nameform.h"
#include "base/unicode.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using ::tolvasp::testing::makeDirs;
using ::tolvasp::testing::ScopedChdir;
using ::tolvasp::testing::TempDir;
using ::tolvasp::testing::writeFile;

// Gathers the three outputs of one check. Look at status first, then ok; op means something when
// the status is OK and ok is true.
struct Result {
  Status status;
  bool ok = false;
  operation op;
};

// A fresh tree as the working directory and a fresh search state.
class Check : public ::testing::Test {
 protected:
  // Relative paths in the tests resolve in the fresh tree from here on. tmp_ is declared before
  // chdir_, so the tree exists before it is entered and is left before it goes away.
  Check() : chdir_(tmp_.path()) {}

  // Sets the options that belong together for one replacement. ReplaceWithNR is derived from the
  // replacement, but ReplaceWithKV is not: a test that uses {kv} has to set it and fill KVs
  // itself. The search state is left alone, so targets planned under an earlier pattern still
  // count.
  void setPattern(const std::string& pattern, const std::string& replacement) {
    std::string error;
    opts_.PatternRe = Regex::compile(pattern, &error);
    // ASSERT macros return from the enclosing function, which must be void, so a failure here ends
    // this helper and not the test that called it.
    ASSERT_NE(opts_.PatternRe, nullptr) << error;
    opts_.Pattern = pattern;
    opts_.Replacement = replacement;
    opts_.ReplaceWithNR = nrSymbolRe().search(replacement);
  }
  Result check(const std::string& path) {
    Result r;
    r.status = checkOperation(opts_, state_, path, &r.op, &r.ok);
    return r;
  }
  // The operation of a candidate that must take part.
  operation planned(const std::string& path) {
    // The function returns a value, so it uses EXPECT and carries on after a failure; the op
    // returned may then be meaningless.
    Result r = check(path);
    EXPECT_OK(r.status);
    EXPECT_TRUE(r.ok) << path;
    return r.op;
  }
  // Gives the absolute key of a path relative to the current directory, in its original letter
  // case. A test of case-insensitive keys has to lower it first.
  std::string key(const std::string& rel) {
    std::string abs;
    EXPECT_OK(pathKey(rel, &abs));
    return abs;
  }

  TempDir tmp_;
  ScopedChdir chdir_;
  Options opts_;
  // Initialized from opts_, which must therefore stay declared above it. The default start number
  // is 1, as the numbering tests below expect.
  SearchState state_{opts_.StartNum};
};

TEST(SearchState, StartsAtTheFirstNumberWithNothingPlanned) {
  SearchState state(7);
  EXPECT_EQ(state.NextNum, 7);
  // Seen sources are absent until someone emplaces them, so by default a source met twice is
  // checked twice.
  EXPECT_FALSE(state.seenSources.has_value());
  EXPECT_TRUE(state.plannedTargets.empty());
}

TEST(SearchState, EachSearchPlansItsTargetsApart) {
  TempDir tmp;
  ScopedChdir cd(tmp.path());
  writeFile("a.txt");
  Options opts;
  std::string error;
  opts.PatternRe = Regex::compile("^a", &error);
  opts.Replacement = "b";
  SearchState first(1), second(1);
  operation op;
  bool ok = false;
  ASSERT_OK(checkOperation(opts, first, "a.txt", &op, &ok));
  EXPECT_EQ(op.code, code::kOK);
  // With no seen sources the same candidate is checked again and meets its own planned target
  // b.txt, which is what makes it a collision.
  ASSERT_OK(checkOperation(opts, first, "a.txt", &op, &ok));
  EXPECT_EQ(op.code, code::kOverwritingNewlyRenamed);
  // Another search knows nothing of the first one's plan.
  ASSERT_OK(checkOperation(opts, second, "a.txt", &op, &ok));
  EXPECT_EQ(op.code, code::kOK);
  // Each search holds the one key of b.txt: the refused second check of the first search added
  // nothing.
  EXPECT_EQ(first.plannedTargets, second.plannedTargets);
}

// Checks may leave the search's state to the walk only when nothing else
// ties one to the checks before it.
TEST_F(Check, OnlyChecksTiedByTheirTargetsAloneAreIndependent) {
  setPattern("^a", "b");
  struct Case {
    const char* name;
    // Each lambda in the table captures nothing, so it converts to this plain function pointer.
    void (*set)(Options&, SearchState&);
    bool independent;
  } const kCases[] = {
      {"plain", [](Options&, SearchState&) {}, true},
      {"numbered", [](Options& o, SearchState&) { o.ReplaceWithNR = true; },
       false},
      {"looked up", [](Options& o, SearchState&) { o.ReplaceWithKV = true; },
       false},
      {"listing", [](Options& o, SearchState&) { o.ListPath = true; }, false},
      {"seen sources",
       [](Options&, SearchState& s) { s.seenSources.emplace(); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so that a flag set by one case does not make the following ones dependent
    // as well.
    Options opts = opts_;
    SearchState state(1);
    c.set(opts, state);
    EXPECT_EQ(IndependentChecks::of(opts, state).has_value(), c.independent);
  }
}

// An independent check gives what checkOperation gives, but enters nothing
// into the planned targets: its claim is made later, in order.
TEST_F(Check, AnIndependentCheckLeavesItsClaimToTheWalk) {
  writeFile("d/a.txt");
  // Never a candidate here; it is there so that the replacement "c" finds d/c.txt taken.
  writeFile("d/c.txt");
  struct Case {
    std::string pattern;
    std::string replacement;
    code want;
  } const kCases[] = {
      {"^a", "b", code::kOK},
      {"^a", "c", code::kNewPathExisted},
      {"^a", "a", code::kUnchanged},
      {"^a\\.txt$", "", code::kMissingTarget},
      {"^a\\.txt$", "b.", code::kEndingWithPeriod},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern + " -> " + c.replacement);
    setPattern(c.pattern, c.replacement);
    std::optional<IndependentChecks> checks =
        IndependentChecks::of(opts_, state_);
    ASSERT_TRUE(checks.has_value());
    CheckScratch scratch;
    Result apart;
    TargetClaim claim;
    apart.status = checkCandidate(*checks, scratch, "d/a.txt", &apart.op,
                                  &apart.ok, nullptr, &claim);
    ASSERT_OK(apart.status);
    ASSERT_TRUE(apart.ok);
    EXPECT_EQ(apart.op.code, c.want);
    // A move already refused by its own check has nothing to claim; its target must not block a
    // later move.
    EXPECT_EQ(claim.needed, c.want == code::kOK);
    // A new state per case, so that no earlier plan can change the code that the two ways of
    // checking are compared by.
    SearchState state(1);
    Result inOrder;
    // checkCandidate takes files from a listing, so source_is_file has to be passed as true here
    // for the two operations to agree on that field.
    inOrder.status = checkOperation(opts_, state, "d/a.txt", &inOrder.op,
                                    &inOrder.ok, /*source_is_file=*/true);
    ASSERT_OK(inOrder.status);
    EXPECT_EQ(apart.op, inOrder.op);
    // The directories and source_is_file are compared one by one because the equality of operation
    // does not cover the directories: other tests find a planned move equal to one built from two
    // paths and a code.
    EXPECT_EQ(apart.op.source_dir, inOrder.op.source_dir);
    EXPECT_EQ(apart.op.target_dir, inOrder.op.target_dir);
    EXPECT_EQ(apart.op.source_is_file, inOrder.op.source_is_file);
    if (claim.needed) {
      state_.plannedTargets.clear();
      // claim.key views memory in scratch. It is still valid because the checkOperation above
      // worked with another state and no further check has used this scratch.
      EXPECT_EQ(claim.key, key("d/b.txt"));
      EXPECT_EQ(claim.hash, KeySet::hashOf(claim.key));
      claimTarget(state_, claim, &apart.op);
      EXPECT_EQ(apart.op.code, code::kOK);
      // Claiming the same key again stands for a second file with the same new name: the first
      // claim entered the key, so this one changes the code.
      claimTarget(state_, claim, &apart.op);
      EXPECT_EQ(apart.op.code, code::kOverwritingNewlyRenamed);
    }
  }
}

TEST_F(Check, StemWithoutMatchTakesNoPartAndNoNumber) {
  writeFile("a.txt");
  // The replacement has {nr}, so the unchanged NextNum below shows that a candidate without a
  // match is dropped before a number is taken.
  setPattern("z", "{nr}");
  Result r = check("a.txt");
  EXPECT_OK(r.status);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(state_.NextNum, 1);
}

TEST_F(Check, ListModeListsEveryEncounterUnchanged) {
  writeFile("d/a.txt");
  setPattern("a", "{nr}");
  opts_.ListPath = true;
  // Present but still empty at the end: listing neither consults nor fills the seen sources, so
  // the second spelling of d/a.txt is listed again rather than dropped.
  state_.seenSources.emplace();
  EXPECT_EQ(planned("d/a.txt"),
            (operation{"d/a.txt", "d/a.txt", code::kUnchanged}));
  EXPECT_EQ(planned("./d//a.txt"),
            (operation{"d/a.txt", "d/a.txt", code::kUnchanged}));
  EXPECT_EQ(state_.NextNum, 1);
  EXPECT_TRUE(state_.seenSources->empty());
}

TEST_F(Check, OverlappingSearchPathsPlanAnEntryOnce) {
  writeFile("d/a.txt");
  writeFile("d/b.txt");
  setPattern("^(.)\\.txt$", "${1}{nr}.txt");
  state_.seenSources.emplace();
  EXPECT_EQ(planned("d/a.txt"), (operation{"d/a.txt", "d/a1.txt", code::kOK}));
  // The absolute path leads to the same key as d/a.txt. It is dropped before it takes a number, so
  // d/b.txt gets 2 and NextNum ends at 3; had it been numbered, d/b.txt would have got 3.
  Result again = check(tmp_ / "d/a.txt");  // the same entry, another spelling
  EXPECT_OK(again.status);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(planned("d/b.txt").target, "d/b2.txt");
  EXPECT_EQ(state_.NextNum, 3);
}

TEST_F(Check, IgnoreExtShowsThePatternOnlyTheStem) {
  writeFile("photo.JPG");
  writeFile("a.tar.gz");
  writeFile(".profile");
  opts_.IgnoreExt = true;
  // The stem is "photo", so a pattern that occurs in the extension alone finds no match.
  setPattern("JPG", "x");
  Result r = check("photo.JPG");
  EXPECT_OK(r.status);
  EXPECT_FALSE(r.ok);

  // The split is at the last period: "a.tar.gz" has the stem "a.tar". For ".profile" the stem is
  // empty and the whole name counts as extension, giving "[].profile".
  setPattern("^(.*)$", "[$1]");
  EXPECT_EQ(planned("a.tar.gz").target, "[a.tar].gz");
  EXPECT_EQ(planned(".profile").target, "[].profile");
}

TEST_F(Check, Outcomes) {
  writeFile("a.txt");
  writeFile("d/a.txt");
  writeFile("b.txt");
  // Targets are written as normalized paths. Emptying the name of d/a.txt leaves "d/", hence the
  // target "d", and for a.txt in the working directory it leaves ".".
  struct Case {
    const char* path;
    const char* pattern;
    const char* replacement;
    operation want;
  } const kCases[] = {
      {"a.txt", "a", "a", {"a.txt", "a.txt", code::kUnchanged}},
      // A different new name for the same entry: the normalized target.
      {"a.txt", "^", "./", {"a.txt", "a.txt", code::kUnchanged}},
      {"a.txt", ".*", "", {"a.txt", ".", code::kMissingTarget}},
      {"d/a.txt", ".*", "", {"d/a.txt", "d", code::kMissingTarget}},
      {"a.txt", "txt", "txt.", {"a.txt", "a.txt.", code::kEndingWithPeriod}},
      {"a.txt", "txt", "txt ", {"a.txt", "a.txt ", code::kEndingWithSpace}},
      {"a.txt", "a", "b", {"a.txt", "b.txt", code::kNewPathExisted}},
      {"d/a.txt", "^", "sub/", {"d/a.txt", "d/sub/a.txt", code::kOK}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.pattern + " -> " +
                 c.replacement);
    // The cases share one state, so a target planned by one of them could otherwise turn a later
    // case into a collision.
    state_.plannedTargets.clear();
    setPattern(c.pattern, c.replacement);
    EXPECT_EQ(planned(c.path), c.want);
  }
}

// Each name too long is coded where it stands and claims no target, so
// every one of them can be reported.
TEST_F(Check, NewNamesTooLongForTheFileSystemAreCoded) {
  writeFile("a.txt");
  writeFile("b.txt");
  makeDirs("sub");
  // The limit is asked of the file system that holds the tree, since it differs between systems.
  // With a limit of 255, fits has 251 bytes and makes a name of exactly 255 with ".txt", while
  // over has 252 and makes 256.
  const size_t max = static_cast<size_t>(::pathconf(".", _PC_NAME_MAX));
  const std::string fits(max - 4, 'x');
  const std::string over(max - 3, 'x');  // with ".txt", one byte too many
  // Too long by itself as a directory name, while the file name after it is just ".txt": every
  // component of the target is measured, not the last one alone.
  const std::string directory(max + 1, 'x');
  struct Case {
    const char* path;
    std::string replacement;
    operation want;
  } const kCases[] = {
      {"a.txt", fits, {"a.txt", fits + ".txt", code::kOK}},
      {"a.txt", over, {"a.txt", over + ".txt", code::kNameTooLong}},
      {"b.txt", over, {"b.txt", over + ".txt", code::kNameTooLong}},
      {"a.txt",
       "sub/" + over,
       {"a.txt", "sub/" + over + ".txt", code::kNameTooLong}},
      {"a.txt",
       directory + "/",
       {"a.txt", directory + "/.txt", code::kNameTooLong}},
      {"a.txt", "new/" + fits, {"a.txt", "new/" + fits + ".txt", code::kOK}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " -> " + c.want.target);
    state_.plannedTargets.clear();
    setPattern("^[ab]", c.replacement);
    EXPECT_EQ(planned(c.path), c.want);
  }
  // Neither is a planned target: the second is coded for its length too.
  state_.plannedTargets.clear();
  setPattern("^[ab]", over);
  EXPECT_EQ(planned("a.txt").code, code::kNameTooLong);
  EXPECT_EQ(planned("b.txt").code, code::kNameTooLong);
  EXPECT_TRUE(state_.plannedTargets.empty());
}

TEST_F(Check, DotDotInTheNewNameGivesAnAbsoluteTarget) {
  writeFile("d/a.txt");
  // The new name is joined to the source's directory, so d/../b.txt leaves d. The target is then
  // expected as the absolute path and not as "b.txt".
  setPattern("^a", "../b");
  EXPECT_EQ(planned("d/a.txt"),
            (operation{"d/a.txt", key("b.txt"), code::kOK}));
}

TEST_F(Check, SecondRenameOntoOnePlannedTargetCollides) {
  writeFile("a.txt");
  writeFile("b.txt");
  // No c.txt exists, so the second code can come from the planned targets alone.
  setPattern("^[ab]", "c");
  EXPECT_EQ(planned("a.txt").code, code::kOK);
  EXPECT_EQ(planned("b.txt").code, code::kOverwritingNewlyRenamed);
}

TEST_F(Check, LetterCaseCollidesOnlyOnCaseInsensitivePaths) {
  writeFile("a.txt");
  writeFile("b.txt");
  setPattern("^a", "c");
  EXPECT_EQ(planned("a.txt").code, code::kOK);
  setPattern("^b", "C");
  EXPECT_EQ(planned("b.txt").code, code::kOK);

  // The keys planned by the case-sensitive half are still there and could collide with the c.txt
  // planned next.
  state_.plannedTargets.clear();
  opts_.PathCaseInsensitive = true;
  setPattern("^a", "c");
  EXPECT_EQ(planned("a.txt").code, code::kOK);
  setPattern("^b", "C");
  EXPECT_EQ(planned("b.txt").code, code::kOverwritingNewlyRenamed);
  // A case-insensitive key is lowered as a whole, the directories of the temporary tree included,
  // so the expected key is lowered the same way.
  EXPECT_EQ(state_.plannedTargets.count(toLower(key("c.txt"))), 1u);
}

TEST_F(Check, CaseOnlyRenameIsNotUnchanged) {
  writeFile("a.txt");
  opts_.PathCaseInsensitive = true;
  // In lower case both ends have the same key, yet the rename must go through: the entry found at
  // the target is the source itself, and the spelling does change.
  setPattern("a", "A");
  EXPECT_EQ(planned("a.txt"), (operation{"a.txt", "A.txt", code::kOK}));
}

TEST_F(Check, ExistingTargetWinsForEveryRenameOntoIt) {
  writeFile("a.txt");
  writeFile("b.txt");
  writeFile("c.txt");
  setPattern("^[ab]", "c");
  EXPECT_EQ(planned("a.txt").code, code::kNewPathExisted);
  EXPECT_EQ(planned("b.txt").code, code::kNewPathExisted);
  // A target that exists is refused before any claim, so both renames report the existing file and
  // neither reports the other.
  EXPECT_TRUE(state_.plannedTargets.empty());
}

// The form of the new names is taken before any verdict: names it makes
// equal collide, one it makes equal to an entry finds it taken, and one it
// leaves as it was is unchanged.
TEST_F(Check, NamesMadeEqualByTheirFormCollide) {
  // In the "ascii" case Ağaç.txt and Agaç.txt both become Agac.txt, so the second collides, while
  // Agac.md is ASCII already and stays unchanged. The nfc and nfd cases set a composed é (c3 a9)
  // against e with a combining accent (cc 81). The lone byte e9 in "caf\xe9" is not UTF-8 and is
  // left as it is.
  struct Case {
    const char* name;
    Normalization normalization;
    bool ascii;
    std::vector<std::string> files;  // checked in this order
    std::vector<code> want;
    std::string first_target;
  } const kCases[] = {
      {"ascii",
       Normalization::kNone,
       true,
       {"Ağaç.txt", "Agaç.txt", "Agac.md"},
       {code::kOK, code::kOverwritingNewlyRenamed, code::kUnchanged},
       "Agac.txt"},
      {"ascii onto an entry",
       Normalization::kNone,
       true,
       {"Straße", "Strasse"},
       {code::kNewPathExisted, code::kUnchanged},
       "Strasse"},
      {"nfc",
       Normalization::kNFC,
       false,
       {"e\xcc\x81.txt", "\xc3\xa9.txt"},
       {code::kNewPathExisted, code::kUnchanged},
       "\xc3\xa9.txt"},
      {"nfd",
       Normalization::kNFD,
       false,
       {"x\xc3\xa9", "xe\xcc\x81", "caf\xe9"},
       {code::kNewPathExisted, code::kUnchanged, code::kUnchanged},
       "xe\xcc\x81"},
      {"ascii, composed and decomposed",
       Normalization::kNone,
       true,
       {"Ağ", "Ag\xcc\x86"},
       {code::kOK, code::kOverwritingNewlyRenamed},
       "Ag"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has a tree of its own, as a file left by another case could make a target look
    // taken.
    TempDir tree;
    ScopedChdir cd(tree.path());
    for (const std::string& f : c.files) {
      writeFile(f);
    }
    state_.plannedTargets.clear();
    // Puts the whole name back as it was, so any difference between source and target comes from
    // the name form.
    setPattern(".+", "$0");
    ASSERT_OK(NameForm::make(c.normalization, c.ascii, &opts_.NewNameForm));
    for (size_t i = 0; i < c.files.size(); ++i) {
      SCOPED_TRACE(c.files[i]);
      const operation op = planned(c.files[i]);
      EXPECT_EQ(op.code, c.want[i]);
      if (i == 0) {
        EXPECT_EQ(op.target, c.first_target);
      }
    }
  }
}

TEST_F(Check, ForbiddenMovesAreFatal) {
  makeDirs("d/inner");
  {
    // Makes d an ancestor of the working directory. The block ends this before the next check,
    // which needs "d" to resolve in the tree again.
    ScopedChdir inside(tmp_ / "d/inner");
    setPattern("^d$", "e");
    Result r = check(tmp_ / "d");
    EXPECT_FALSE(r.status.ok());
    // rfind with position 0 tests for a prefix; the rest of the message names a temporary path
    // that changes from run to run.
    EXPECT_EQ(r.status.message().rfind(
                  "cannot rename the working directory or its ancestor: ", 0),
              0u)
        << r.status.message();
  }
  setPattern("^d$", "d/x");
  Result r = check("d");
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.message(),
            "cannot move a directory into itself: d -> d/x");
}

TEST_F(Check, MissingPathIsFatal) {
  writeFile("d");  // a file where a directory is needed
  setPattern("a", "b");
  // The path runs through the file d as if it were a directory, so no key can be made for it and
  // the run fails instead of skipping the candidate.
  Result r = check("d/x/a");
  EXPECT_FALSE(r.status.ok());
}

TEST_F(Check, AscendingIntegerPastTheLargestValueIsFatal) {
  writeFile("a");
  writeFile("b");
  setPattern("^", "{nr}-");
  // The largest value itself is still handed out, to "a". The error comes with the next candidate
  // that needs a number, not when the last one is used.
  state_.NextNum = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(planned("a").target, "9223372036854775807-a");
  Result r = check("b");
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.message(), "{nr} exceeds the maximum supported integer");
}

TEST_F(Check, NumbersFollowTheCandidatesThatReachTheReplacement) {
  writeFile("a.txt");
  writeFile("b.txt");
  writeFile("c.txt");
  opts_.NRWidth = 3;
  // Both symbols are needed: a.txt takes number 1 and is dropped afterwards for lack of a value,
  // so b.txt gets 2, padded to "002" by NRWidth.
  setPattern("^(.)\\.txt$", "{nr}-{kv}");
  opts_.ReplaceWithKV = true;
  opts_.KVs.emplace();
  (*opts_.KVs)["b"] = "B";
  (*opts_.KVs)["c"] = "$$1";
  Result dropped = check("a.txt");  // no value for a: dropped, number used
  EXPECT_OK(dropped.status);
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(planned("b.txt").target, "002-B");
  // The value "$$1" ends up as "c", the text captured from c.txt: group references that arrive
  // through a value are expanded too.
  EXPECT_EQ(planned("c.txt").target, "003-c");
}

TEST_F(Check, KeyCaptureIndexBeyondTheGroupsIsFatal) {
  writeFile("a.txt");
  // The pattern has no capture group to take the key from. That is an error in the flags and ends
  // the run, unlike a key without a value, which merely drops the candidate.
  setPattern("a", "{kv}");
  opts_.ReplaceWithKV = true;
  opts_.KVs.emplace();
  Result r = check("a.txt");
  EXPECT_EQ(r.status.message(), "value of flag -I/--key-capt-idx overflows");
}

TEST_F(Check, NamesThatAreNotUtf8KeepTheirBytes) {
  writeFile("caf\xe9.txt");
  // The single "." matches the lone byte e9, which comes back unchanged through ${1}, next to the
  // two-byte é of the replacement.
  setPattern("^(caf.)\\.txt$", "${1}-\xc3\xa9.md");
  EXPECT_EQ(planned("caf\xe9.txt"),
            (operation{"caf\xe9.txt", "caf\xe9-\xc3\xa9.md", code::kOK}));
}

TEST_F(Check, NulByteInTheNewNameIsFatal) {
  writeFile("a");
  setPattern("(a)", "{kv}");
  opts_.ReplaceWithKV = true;
  opts_.KVs.emplace();
  (*opts_.KVs)["a"] = std::string("b\0c", 3);
  Result r = check("a");
  EXPECT_FALSE(r.status.ok());
  EXPECT_FALSE(r.ok);
}

// The walk's listing of the source's directory may tell its name limit; it
// is taken only when the key found that same directory.
TEST_F(Check, AListedNameLimitCountsOnlyForTheDirectoryListed) {
  writeFile("d/a.txt");
  makeDirs("e");
  struct stat d;
  struct stat e;
  ASSERT_EQ(::stat("d", &d), 0);
  ASSERT_EQ(::stat("e", &e), 0);
  // With ".txt" the new name has 24 bytes, over the limit of 20 that the listing below claims and
  // well within the real one.
  const std::string name(20, 'x');  // fits any file system here
  struct Case {
    const struct stat* listed;
    code want;
  } const kCases[] = {
      {&d, code::kNameTooLong},
      {&e, code::kOK},  // another directory's limit says nothing
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listed == &d ? "d" : "e");
    state_.plannedTargets.clear();
    setPattern("^a", name);
    // Both cases name the listing "d"; only the device and inode differ. So it is the identity of
    // the directory, not its path, that decides whether name_max applies.
    const DirectoryListing listing = DirectoryListing::borrowing(
        "d", {}, 0, /*answers=*/false,
        {.dev = c.listed->st_dev, .ino = c.listed->st_ino, .name_max = 20});
    Result r;
    r.status = checkOperation(opts_, state_, "d/a.txt", &r.op, &r.ok,
                              /*source_is_file=*/true, &listing);
    ASSERT_OK(r.status);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.op.code, c.want);
  }
}

// Execution makes each move in the directories found here, so they are the
// ones the path reaches, through links too.
TEST_F(Check, AMoveRecordsTheDirectoriesItsPathsReach) {
  writeFile("d/a.txt");
  ::tolvasp::testing::makeSymlink("d", "link");
  struct stat d;
  ASSERT_EQ(::stat("d", &d), 0);
  struct Case {
    std::string path;
    std::string replacement;
    bool target_dir_found;  // else missing: to be made by the move
  } cases[] = {
      {"d/a.txt", "b", true},
      {"link/a.txt", "b", true},
      {"d/a.txt", "new/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " with " + c.replacement);
    setPattern("^a", c.replacement);
    // The first two cases give the same new name in the same directory, once through the link, so
    // the second would otherwise meet the target of the first.
    state_.plannedTargets.clear();
    const operation op = planned(c.path);
    EXPECT_EQ(op.code, code::kOK);
    EXPECT_TRUE(op.source_dir.is(d));
    if (c.target_dir_found) {
      EXPECT_TRUE(op.target_dir.is(d));
    } else {
      EXPECT_EQ(op.target_dir.state, DirectoryId::State::kMissing);
    }
  }
  // Only the walk knows the source's type from its listing.
  Result r;
  // The target of the last case is still planned, so the code of this check and the next is not
  // looked at, just source_is_file.
  r.status = checkOperation(opts_, state_, "d/a.txt", &r.op, &r.ok, true);
  ASSERT_OK(r.status);
  EXPECT_TRUE(r.op.source_is_file);
  EXPECT_FALSE(planned("d/a.txt").source_is_file);
}

// The order of a sorted run: stable, so ties keep the search's order, also
// reversed; entries without a value for the key last, in the search's order.
TEST(SortSelected, OrdersByTheKeyAndKeepsTies) {
  // Builds the list anew for each sort, in the same walk order, so that no order depends on the
  // sort before it.
  auto entries = [] {
    std::vector<SelectedEntry> out;
    const struct {
      const char* path;
      int64_t key;  // -1: no value
    } kEntries[] = {{"d/f10", 2}, {"d/f9", 1}, {"d/n1", -1},
                    {"d/f2", 2},  {"d/a", 1},  {"d/n2", -1}};
    for (const auto& e : kEntries) {
      SelectedEntry s;
      s.path = e.path;
      // The index before the push, 0 to 5: the position in the walk that "name" sorts by.
      s.walked = out.size();
      s.has_key = e.key >= 0;
      s.key = attributes::numberValue(e.key);
      out.push_back(std::move(s));
    }
    return out;
  };
  auto order = [&](const Options& opts) {
    std::vector<SelectedEntry> e = entries();
    sortSelected(opts, &e);
    std::string paths;
    for (const SelectedEntry& s : e) {
      paths += s.path + " ";
    }
    return paths;
  };
  Options opts;
  opts.SortKey = "name";
  EXPECT_EQ(order(opts), "d/f10 d/f9 d/n1 d/f2 d/a d/n2 ");
  opts.SortReverse = true;
  // "name" ignores has_key, so the entries without a value are reversed with the others and d/n2
  // comes first.
  EXPECT_EQ(order(opts), "d/n2 d/a d/f2 d/n1 d/f9 d/f10 ");
  opts.SortReverse = false;
  opts.SortKey = "natural";
  // Digits are compared as numbers, so f2 and f9 come before f10; by bytes f10 would be first.
  EXPECT_EQ(order(opts), "d/a d/f2 d/f9 d/f10 d/n1 d/n2 ");
  opts.SortKey = "size";
  // Needed along with SortKey for the order to use the entries' own keys and has_key.
  opts.SortByAttribute = true;
  EXPECT_EQ(order(opts), "d/f9 d/a d/f10 d/f2 d/n1 d/n2 ");
  opts.SortReverse = true;
  // Reversal turns the order of the keys, 2 before 1, but not the finished list: d/f10 stays ahead
  // of d/f2 as in the walk, and d/n1 and d/n2 stay last.
  EXPECT_EQ(order(opts), "d/f10 d/f2 d/f9 d/a d/n1 d/n2 ");
}

}  // namespace
}  // namespace tolvasp

namespace tolvasp {
namespace {

// A given move's check: every code a search's check gives a new name, the
// missing source, and the two steps that depend on the moves before it.
class GivenMoveCheck : public ::testing::Test {
 protected:
  // settleGivenMove requires seenSources to be present, so they are emplaced before any test runs.
  GivenMoveCheck() : chdir_(tmp_.path()) { state_.seenSources.emplace(); }

  // Runs both steps of a given move in turn on one thread, with the state's own scratch. When the
  // first step fails the second is skipped, so a failed check enters neither its source nor its
  // target.
  Status check(const std::string& source, const std::string& target,
               operation* op) {
    std::string source_key;
    // claim.key views this string, so it must live until settleGivenMove has entered the claim.
    std::string target_key;
    TargetClaim claim;
    Status s = checkGivenMove(opts_, state_.scratch, source, target, op,
                              &source_key, &target_key, &claim);
    return s.ok() ? settleGivenMove(state_, source_key, claim, op) : s;
  }

  testing::TempDir tmp_;
  testing::ScopedChdir chdir_;
  Options opts_;
  SearchState state_{1};
};

TEST_F(GivenMoveCheck, EveryCodeOfANewPath) {
  testing::writeFile("a");
  testing::writeFile("b");
  testing::writeFile("c");
  testing::makeDirs("d");
  struct Case {
    std::string source, target;
    code want;
  };
  // The order matters, as the planned targets are kept between the cases: "c" collides with the
  // n/e/w planned for "a". "b" onto "a" finds the target taken although "a" is itself planned to
  // move away.
  const std::vector<Case> cases = {
      {"a", "n/e/w", code::kOK},
      {"b", "a", code::kNewPathExisted},
      {"c", "n/e/w", code::kOverwritingNewlyRenamed},
      {"missing", "x", code::kSourceMissing},
      {"d/missing", "x", code::kSourceMissing},
      {"./d", "", code::kMissingTarget},
      {"d", "d.", code::kEndingWithPeriod},
      {"d", "d ", code::kEndingWithSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    // A source is given once: the state forgets it between the cases.
    state_.seenSources->clear();
    operation op;
    ASSERT_OK(check(c.source, c.target, &op));
    EXPECT_EQ(op.code, c.want) << op.String();
  }
  operation op;
  ASSERT_OK(check("a", "./" + std::string(300, 'x'), &op));
  EXPECT_EQ(op.code, code::kNameTooLong);
  ASSERT_OK(check("b", "./b", &op));
  EXPECT_EQ(op.code, code::kUnchanged);
}

// --portable, and the forms of new names, judge a given new path as they
// judge one a replacement made.
TEST_F(GivenMoveCheck, TheNameFlagsApplyToAGivenNewPath) {
  testing::writeFile("a");
  opts_.Portable = true;
  operation op;
  // One name for each rule: a reserved character in the file name, the same in a directory yet to
  // be made, a Windows device name with an extension, and a directory name ending in a period.
  for (const char* target : {"x:y", "new:dir/y", "con.txt", "n/d./y"}) {
    SCOPED_TRACE(target);
    state_.seenSources->clear();
    ASSERT_OK(check("a", target, &op));
    EXPECT_EQ(op.code, code::kNotPortable) << op.String();
  }
  opts_.FixConflicts = true;
  state_.seenSources->clear();
  // The colon and the question mark are each replaced by "_", in the new directory as well as in
  // the file name, and the move becomes OK instead of being refused.
  ASSERT_OK(check("a", "new:dir/x?y", &op));
  EXPECT_EQ(op.code, code::kOK) << op.String();
  EXPECT_EQ(op.target, "new_dir/x_y");

  // Drops Portable and FixConflicts, so that the name form acts alone in the last check.
  opts_ = Options();
  opts_.Ascii = true;
  ASSERT_OK(NameForm::make(Normalization::kNone, true, &opts_.NewNameForm));
  state_.seenSources->clear();
  ASSERT_OK(check("a", "Ağaç/Ağaç", &op));
  EXPECT_EQ(op.code, code::kOK) << op.String();
  // The form is applied to the last component; the directory part keeps its letters as given.
  EXPECT_EQ(op.target, "Ağaç/Agac");
}

TEST_F(GivenMoveCheck, ASourceGivenTwiceIsRefusedByName) {
  testing::writeFile("a");
  operation op;
  ASSERT_OK(check("a", "b", &op));
  // "./a" has the same key as "a". The target differs from the first one, so the refusal comes
  // from the source, and the message shows it normalized.
  Status s = check("./a", "c", &op);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "source given twice: a");
}

TEST_F(GivenMoveCheck, ForbiddenMovesFailTheCheck) {
  testing::makeDirs("d/e");
  operation op;
  Status into = check("d", "d/e/d", &op);
  EXPECT_NE(into.message().find("cannot move a directory into itself"),
            std::string::npos)
      << into.message();
  // The source is the working directory itself. The target lies outside the tree, but nothing is
  // created there, as the check fails and moves nothing.
  Status wd = check(".", "../elsewhere", &op);
  EXPECT_NE(wd.message().find("cannot rename the working directory"),
            std::string::npos)
      << wd.message();
}

}  // namespace
}  // namespace tolvasp
