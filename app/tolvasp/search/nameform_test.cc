#include "app/tolvasp/search/nameform.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

std::shared_ptr<const NameForm> mustMake(Normalization n, bool ascii) {
  std::shared_ptr<const NameForm> form;
  Status s = NameForm::make(n, ascii, &form);
  EXPECT_TRUE(s.ok()) << s.message();
  return form;
}

std::string applied(const NameForm& form, std::string name) {
  form.apply(&name);
  return name;
}

TEST(NameForm, ParsesTheNormalizations) {
  Normalization n = Normalization::kNFC;
  EXPECT_TRUE(parseNormalization("", &n));
  EXPECT_EQ(n, Normalization::kNone);
  EXPECT_TRUE(parseNormalization("nfd", &n));
  EXPECT_EQ(n, Normalization::kNFD);
  EXPECT_TRUE(parseNormalization("nfc", &n));
  EXPECT_EQ(n, Normalization::kNFC);
  for (const char* bad : {"NFC", "nfkc", "nf", " nfc"}) {
    EXPECT_FALSE(parseNormalization(bad, &n)) << bad;
  }
}

// "é" composed is C3 A9; decomposed it is "e" and the combining acute, CC 81.
TEST(NameForm, NormalizesEachStretchOfValidUtf8) {
  auto nfc = mustMake(Normalization::kNFC, false);
  auto nfd = mustMake(Normalization::kNFD, false);
  struct Case {
    std::string name, want_nfc, want_nfd;
  } const kCases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"e\xcc\x81t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt",
       "e\xcc\x81te\xcc\x81.txt"},
      // Hangul syllables decompose into their letters and back.
      {"\xed\x95\x9c", "\xed\x95\x9c", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab"},
      // Marks out of canonical order are put in order (dot below first).
      {"a\xcc\x87\xcc\xa3", "\xe1\xba\xa1\xcc\x87", "a\xcc\xa3\xcc\x87"},
      // A Latin-1 byte is no UTF-8: it stays, and the rest is normalized.
      {"caf\xe9-e\xcc\x81", "caf\xe9-\xc3\xa9", "caf\xe9-e\xcc\x81"},
      {"\xff\xfe", "\xff\xfe", "\xff\xfe"},
      // A mark after a stray byte has nothing to join.
      {"\xe9\xcc\x81", "\xe9\xcc\x81", "\xe9\xcc\x81"},
      // Each element of a name that makes directories.
      {"e\xcc\x81/\xc3\xa9", "\xc3\xa9/\xc3\xa9", "e\xcc\x81/e\xcc\x81"},
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applied(*nfc, c.name), c.want_nfc);
    EXPECT_EQ(applied(*nfd, c.name), c.want_nfd);
  }
}

TEST(NameForm, TransliteratesToAscii) {
  auto ascii = mustMake(Normalization::kNone, true);
  struct Case {
    std::string name, want;
  } const kCases[] = {
      {"Ağaç.txt", "Agac.txt"},
      {"Straße", "Strasse"},
      {"中文", "zhong wen"},
      {"Ελληνικά", "Ellenika"},
      {"Москва.jpg", "Moskva.jpg"},
      {"ﬁle", "file"},
      // Decomposed, it comes out the same.
      {"Ag\xcc\x86\x61\x63\xcc\xa7", "Agac"},
      // What has no Latin form becomes "_", one for each character.
      {"a😀b", "a_b"},
      {"😀😀", "__"},
      // A fraction slash made "/" would lead into a directory.
      {"1\xe2\x81\x84\x32", "1_2"},
      // A two dot leader would make ".." of the name.
      {"\xe2\x80\xa5", "_"},
      {"\xe2\x80\xa4", "_"},
      {"a\xe2\x80\xa5", "a.."},
      // Bytes that are not UTF-8 stay as they are.
      {"caf\xe9 Ağaç", "caf\xe9 Agac"},
      {"\xff", "\xff"},
      {"Ağ/中", "Ag/zhong"},
      {"ascii only", "ascii only"},
      // Words are transliterated apart; what stands between them stays,
      // and the spaces a transform puts between words come out the same.
      {"第1章", "di1zhang"},
      {"a中", "a zhong"},
      {"中 文", "zhong wen"},
      {"中_文.txt", "zhong_wen.txt"},
      {"東京2020", "dong jing2020"},
      {"Привет_мир", "Privet_mir"},
      {"한국어_a", "hangug-eo_a"},
      {"ΟΔΟΣ-1", "ODOS-1"},
      {"Ağaç Ağaç", "Agac Agac"},  // the second from what the first gave
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applied(*ascii, c.name), c.want);
  }
  // With a normalization as well, the result is ASCII all the same.
  auto both = mustMake(Normalization::kNFD, true);
  EXPECT_EQ(applied(*both, "Ağaç"), "Agac");
}

// Each thread transliterates with a copy of its own; two forms in turn on
// one thread each use their own.
TEST(NameForm, TransliteratesOnManyThreads) {
  auto ascii = mustMake(Normalization::kNone, true);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (applied(*ascii, "Ağaç中文" + std::to_string(i)) !=
            "Agac zhong wen" + std::to_string(i)) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  auto nfc = mustMake(Normalization::kNFC, false);
  EXPECT_EQ(applied(*nfc, "Ağaç"), "Ağaç");
  EXPECT_EQ(applied(*ascii, "Ağaç"), "Agac");
}

}  // namespace
}  // namespace tolvasp
