/*
 * Checks format detection and decoding against data made on the spot by the real command-line
 * tools, which must therefore be installed. Most tests walk the kFormats table: shell compresses a
 * text, the test may cut, damage or join the result, and decodeBytes reads it back. The outcome is
 * then the exact text, a corruption error or the no-content status. The later tests cover what is
 * special to legacy lz4 and how short or misnamed data is recognised.
 */
#include "inputopen/decoders.h"

#include <string>

#include <gtest/gtest.h>

#include "inputopen/testutil.h"
#include "testing/testing.h"

namespace tolvasp::inputopen {
namespace {

using testutil::decodeBytes;
using testutil::kvLines;
using testutil::openAll;
using testutil::shell;

TEST(DetectFormat, KnowsEachSignatureAndNothingShorter) {
  // The xz head is built with a length of 6, because a std::string made from a plain literal would
  // stop at the zero byte. Its literal is split after \xfd since the 7 that follows would
  // otherwise be read as part of the escape.
  struct Case {
    std::string head;
    Format want;
  } cases[] = {
      {"", Format::kPlain},
      {"plain text", Format::kPlain},
      {"\x1f\x8b", Format::kGzip},
      {"\x1f", Format::kPlain},
      {"\x28\xb5\x2f\xfd\x00", Format::kZstd},
      {"\x28\xb5\x2f", Format::kPlain},
      {std::string("\xfd"
                   "7zXZ\0",
                   6),
       Format::kXz},
      {"\xfd"
       "7zXZ",
       Format::kPlain},
      {"BZh91", Format::kBzip2},
      {"BZ", Format::kPlain},
      {"\x04\x22\x4d\x18", Format::kLz4},
      {"\x02\x21\x4c\x18", Format::kLz4},
      {"\x04\x22\x4d", Format::kPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.head));
    EXPECT_EQ(detectFormat(c.head), c.want);
  }
}

// From here on, Format means this struct within the unnamed namespace and hides the enum that the
// test above uses.
struct Format {
  const char* name;
  const char* cmd;   // compresses standard input to standard output
  size_t signature;  // length of its signature
  bool checked;      // every damaged byte is detected or harmless
};

const Format kFormats[] = {
    {"gzip", "gzip -c", 2, true},
    {"zstd", "zstd -q -c", 4, true},
    {"xz", "xz -c", 6, true},
    {"bzip2", "bzip2 -c", 3, true},
    {"lz4", "lz4 -q -c", 4, true},
    // The legacy format carries no checksum at all.
    {"lz4-legacy", "lz4 -q -l -c", 4, false},
};

TEST(Formats, DecodeWhatTheToolsMake) {
  const std::string kSmall = "a\tb\nc\td\n";
  const std::string big = kvLines(60000);  // about 1.5 MB
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    for (const std::string* text : {&kSmall, &big}) {
      std::string data = shell(f.cmd, *text);
      std::string out;
      ASSERT_OK(decodeBytes(data, &out));
      // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, which can be about
      // 1.5 MB each.
      EXPECT_TRUE(out == *text) << "got " << out.size() << " bytes";
      // Odd input pieces move every boundary of the decoder's input.
      ASSERT_OK(decodeBytes(data, &out, 997));
      EXPECT_TRUE(out == *text) << "got " << out.size() << " bytes";
    }
  }
}

TEST(Formats, EmptyDataIsNoContent) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string out;
    Status s = decodeBytes(shell(f.cmd, ""), &out);
    EXPECT_TRUE(s.isNoContent()) << s.message();
    EXPECT_EQ(s.message(), "rudlix: no content");
  }
}

// Cuts the data at each length short of the whole. Depending on the length, the prefix is no
// content, plain text too short to recognise, or a compressed stream that must not end cleanly.
TEST(Formats, TruncatedAtEveryLengthFails) {
  const std::string kText = "alpha\tone\nbeta\ttwo\ngamma\tthree\n";
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string data = shell(f.cmd, kText);
    for (size_t len = 0; len < data.size(); ++len) {
      SCOPED_TRACE(len);
      std::string prefix = data.substr(0, len);
      std::string out;
      Status s = decodeBytes(prefix, &out);
      if (len == 0) {
        EXPECT_TRUE(s.isNoContent()) << s.message();
      } else if (len < f.signature) {
        // Too short to be recognised: plain text.
        EXPECT_OK(s);
        EXPECT_EQ(out, prefix);
      } else {
        // All of the text may have come through before the damage showed;
        // what matters is that the read does not end as if all were well.
        EXPECT_FALSE(s.ok()) << "read " << out.size() << " bytes";
        // No content is allowed because legacy lz4 cut to its four magic bytes is a frame without
        // blocks, not a damaged one.
        EXPECT_TRUE(s.isCorruption() || s.isNoContent()) << s.message();
      }
    }
  }
}

TEST(Formats, DamagedBytesFailOrChangeNothing) {
  const std::string kText = "alpha\tone\nbeta\ttwo\ngamma\tthree\n";
  for (const Format& f : kFormats) {
    if (!f.checked) {
      continue;
    }
    SCOPED_TRACE(f.name);
    std::string data = shell(f.cmd, kText);
    int errors = 0;
    // Starts behind the signature, as a change there would make the data plain text instead of
    // damaged.
    for (size_t pos = f.signature; pos < data.size(); ++pos) {
      SCOPED_TRACE(pos);
      std::string damaged = data;
      // XOR with 0x55 flips four bits, so the byte is certain to change: 0x00 becomes 0x55.
      damaged[pos] ^= 0x55;
      std::string out;
      Status s = decodeBytes(damaged, &out);
      if (s.ok()) {
        // Only fields that do not matter (a time stamp, a flag) may change.
        EXPECT_EQ(out, kText);
      } else {
        ++errors;
        EXPECT_FALSE(s.message().empty());
      }
    }
    // Guards against a decoder that lets damage through unnoticed. With 40 bytes of data and a
    // 4-byte signature, 36 positions are tried and at least 19 must fail.
    EXPECT_GT(errors, static_cast<int>(data.size() - f.signature) / 2);
  }
}

TEST(Formats, TrailingGarbageFails) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    // For legacy lz4 the letters "this" are read as a block size, 0x73696874. That is beyond the
    // largest block, so it is tried as a magic number and refused.
    std::string data = shell(f.cmd, "payload\n") + "this is not compressed";
    std::string out;
    Status s = decodeBytes(data, &out);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(s.isCorruption()) << s.message();
  }
}

// For legacy lz4 the second magic turns up where a block size is expected, so this also covers the
// switch from one frame to the next.
TEST(Formats, ConcatenatedStreamsReadAsOne) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string data = shell(f.cmd, "first\n") + shell(f.cmd, "second\n");
    std::string out;
    ASSERT_OK(decodeBytes(data, &out));
    EXPECT_EQ(out, "first\nsecond\n");
  }
}

// Crosses both ways between the formats. Going from legacy to frame, the magic has already left
// the buffer and is handed to LZ4F from a saved copy; going back, it is still in the buffer.
TEST(Formats, Lz4FrameAndLegacyStreamsMix) {
  std::string data = shell("lz4 -q -l -c", "legacy\n") +
                     shell("lz4 -q -c", "frame\n") +
                     shell("lz4 -q -l -c", "legacy again\n");
  std::string out;
  ASSERT_OK(decodeBytes(data, &out));
  EXPECT_EQ(out, "legacy\nframe\nlegacy again\n");
}

TEST(Formats, Lz4LegacyWithManyBlocks) {
  // Legacy blocks hold 8 MiB each: this needs two.
  std::string text = kvLines(400000);
  // Anything above 8 MiB needs a second block; the check keeps the test meaningful if kvLines ever
  // makes shorter lines.
  ASSERT_GT(text.size(), size_t{9} << 20);
  std::string out;
  ASSERT_OK(decodeBytes(shell("lz4 -q -l -c", text), &out));
  EXPECT_TRUE(out == text) << "got " << out.size() << " bytes";
}

TEST(Formats, Lz4LegacyDamagedBlockSize) {
  std::string data = shell("lz4 -q -l -c", "payload payload payload\n");
  // Bytes 0 to 3 are the magic and 4 to 7 the size of the first block, which the loop below
  // overwrites.
  ASSERT_GE(data.size(), 8u);
  struct Case {
    uint32_t size;
    const char* error;
  };
  // Size 0 gives the library an empty block, 1000 asks for more than the few bytes that follow,
  // and 0xFFFFFFF0 is too large for a block and so is taken for an unknown magic number.
  const Case kCases[] = {
      {0, "lz4: corrupt legacy block"},
      {1000, "lz4: unexpected end of input"},
      {0xFFFFFFF0, "lz4: data after the end of a frame is not an lz4 frame"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    std::string damaged = data;
    for (int i = 0; i < 4; ++i) {
      // Stores the size low byte first: 1000 is 0x3E8 and becomes E8 03 00 00.
      damaged[4 + i] = static_cast<char>(c.size >> (8 * i));
    }
    std::string out;
    EXPECT_EQ(decodeBytes(damaged, &out).message(), c.error);
  }
}

// ---- Detection

TEST(Detection, ShortOrLookalikeData) {
  // An empty want with corrupt false stands for the no-content status, not for a successful read
  // of nothing.
  struct Case {
    std::string data;
    std::string want;  // read back when the open succeeds
    bool corrupt;      // fails as damaged compressed data
  };
  const Case kCases[] = {
      {"a", "a", false},
      {"\x1f", "\x1f", false},
      {"BZ", "BZ", false},
      {"\x28\xb5\x2f", "\x28\xb5\x2f", false},
      {"\xfd"
       "7zXZ",
       "\xfd"
       "7zXZ",
       false},
      {"\x04\x22\x4d", "\x04\x22\x4d", false},
      {"plain text\n", "plain text\n", false},
      {"\x1f\x8bnot gzip at all", "", true},
      {"BZh", "", true},
      {"BZh91AY&SY", "", true},
      {"\x28\xb5\x2f\xfd", "", true},
      {std::string("\xfd"
                   "7zXZ\0",
                   6),
       "", true},
      {"\x04\x22\x4d\x18", "", true},
      {"\x02\x21\x4c\x18", "", false},  // a legacy frame of no blocks
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    std::string out;
    Status s = decodeBytes(c.data, &out);
    if (c.corrupt) {
      EXPECT_TRUE(s.isCorruption()) << s.message();
    } else if (c.want.empty()) {
      EXPECT_TRUE(s.isNoContent()) << s.message();
    } else {
      ASSERT_OK(s);
      EXPECT_EQ(out, c.want);
    }
  }
}

// A plain file named .gz must come back unchanged, and compressed files must be decoded under a
// misleading name or one without an extension.
TEST(Detection, ByContentNeverByName) {
  testing::TempDir dir;
  testing::writeFile(dir / "plain.gz", "a\tb\n");
  testing::writeFile(dir / "packed.txt", shell("gzip -c", "c\td\n"));
  testing::writeFile(dir / "packed", shell("xz -c", "e\tf\n"));
  std::string out;
  ASSERT_OK(openAll(dir / "plain.gz", &out));
  EXPECT_EQ(out, "a\tb\n");
  ASSERT_OK(openAll(dir / "packed.txt", &out));
  EXPECT_EQ(out, "c\td\n");
  ASSERT_OK(openAll(dir / "packed", &out));
  EXPECT_EQ(out, "e\tf\n");
}

}  // namespace
}  // namespace tolvasp::inputopen
