/*
 * Checks gzip decoding against members made by the gzip command, both whole and deliberately
 * damaged. The GzipReader tests drive a decoder and reader directly, mostly through the
 * readMembers helper, which varies how input is cut up and how much each read asks for. The pool
 * tests go through decodeBytes or Buf and compare gzipPoolSize before and after. As the pool is
 * shared by the whole process, those tests measure against a base count instead of fixed numbers.
 */
#include "inputopen/gzip_reader.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inputopen/testutil.h"
#include "testing/testing.h"

namespace tolvasp::inputopen {
namespace {

using testutil::decodeBytes;
using testutil::shell;
using testutil::StringSource;

std::string gz(const std::string& data) {
  return shell("gzip -c", data);
}

// A gzipReader over data fed `chunk` bytes at a time, read `step` bytes at a
// time to the end or the first error.
Status readMembers(const std::string& data, size_t chunk, size_t step,
                   std::string* out, bool* failed = nullptr) {
  out->clear();
  StringSource src(data, chunk);
  BufferedReader buf(&src, kBufferSize);
  std::unique_ptr<GzipDecoder> dec;
  Status s = GzipDecoder::create(&dec);
  if (s.ok()) {
    s = dec->start(&buf);
  }
  // A bad first header ends here, before a gzipReader exists, so *failed is left unwritten.
  if (!s.ok()) {
    return s;
  }
  gzipReader r(dec.get(), &buf);
  std::vector<char> piece(step);
  while (true) {
    size_t got = 0;
    s = r.Read(piece.data(), step, &got);
    // An OK read with got at 0 is the end of the data; an error leaves the bytes gathered so far
    // in *out for the caller to check.
    if (!s.ok() || got == 0) {
      break;
    }
    out->append(piece.data(), got);
  }
  if (failed != nullptr) {
    *failed = r.failed();
  }
  return s;
}

TEST(GzipReader, ConcatenatedMembersReadAsOne) {
  // The second member holds no data, so a reader that took its 0 bytes for the end would lose
  // "two\nthree\n".
  std::string data = gz("one\n") + gz("") + gz("two\nthree") + gz("\n");
  std::string out;
  // Byte-by-byte input and tiny reads cross every header and trailer edge.
  const size_t kChunks[] = {1, 3, 7, 1 << 20};
  for (size_t chunk : kChunks) {
    SCOPED_TRACE(chunk);
    EXPECT_OK(readMembers(data, chunk, 2, &out));
    EXPECT_EQ(out, "one\ntwo\nthree\n");
  }
  EXPECT_OK(decodeBytes(data, &out));
  EXPECT_EQ(out, "one\ntwo\nthree\n");
}

TEST(GzipReader, BytesAfterAMemberMustStartAMember) {
  struct Case {
    std::string trailing;
    const char* error;
  };
  // The gzip magic takes two bytes, so "x" runs out of input while "garbage" fails on its first
  // two. The last case has a valid magic but method 7 where gzip defines only 8. Explicit lengths
  // keep the NUL bytes in the strings.
  const Case kCases[] = {
      {"x", "gzip: unexpected end of input"},
      {std::string("\x1f\x8b\x08", 3), "gzip: unexpected end of input"},
      {"garbage after the member", "gzip: incorrect header check"},
      {std::string(4, '\0'), "gzip: incorrect header check"},
      {std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03", 10),
       "gzip: unknown compression method"},
  };
  std::string member = gz("payload\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    std::string out;
    bool failed = false;
    Status s = readMembers(member + c.trailing, 1 << 20, 4096, &out, &failed);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_TRUE(s.isCorruption());
    EXPECT_TRUE(failed);
    // The first member's data still came through before the error.
    EXPECT_EQ(out, "payload\n");
  }
}

TEST(GzipReader, MemberCutInsideItsTrailerIsTruncated) {
  std::string member = gz("payload\n");
  // The trailer is 8 bytes, a 4-byte CRC and a 4-byte length. Cutting 1 to 8 bytes covers each
  // partial trailer and, at 8, complete data with no trailer at all.
  for (size_t cut = 1; cut <= 8; ++cut) {
    SCOPED_TRACE(cut);
    std::string out;
    Status s =
        readMembers(member.substr(0, member.size() - cut), 1 << 20, 4096, &out);
    EXPECT_EQ(s.message(), "gzip: unexpected end of input");
  }
}

TEST(GzipReader, DamagedTrailerIsReported) {
  std::string member = gz("payload\n");
  std::string bad_crc = member;
  // The CRC starts 8 bytes from the end and the length 4 bytes from the end, low byte first.
  // "payload\n" has 8 bytes, so the flipped length reads 9.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_len = member;
  bad_len[bad_len.size() - 4] ^= 0x01;
  std::string out;
  EXPECT_EQ(readMembers(bad_crc, 1 << 20, 4096, &out).message(),
            "gzip: incorrect data check");
  EXPECT_EQ(readMembers(bad_len, 1 << 20, 4096, &out).message(),
            "gzip: incorrect length check");
}

TEST(GzipReader, ErrorIsStickyAndEmptyReadsAreFree) {
  StringSource src(gz("abc") + "!", 1 << 20);
  BufferedReader buf(&src, kBufferSize);
  std::unique_ptr<GzipDecoder> dec;
  ASSERT_OK(GzipDecoder::create(&dec));
  ASSERT_OK(dec->start(&buf));
  gzipReader r(dec.get(), &buf);
  char out[16];
  // A nonzero start value shows that Read clears got even when asked for 0 bytes.
  size_t got = 7;
  ASSERT_OK(r.Read(out, 0, &got));
  EXPECT_EQ(got, 0u);
  ASSERT_OK(r.Read(out, sizeof out, &got));
  EXPECT_EQ(std::string(out, got), "abc");
  // The lone "!" is too short for a header. Its error stays behind the read that returned "abc"
  // and appears from here on.
  Status first = r.Read(out, sizeof out, &got);
  EXPECT_EQ(first.message(), "gzip: unexpected end of input");
  EXPECT_EQ(r.Read(out, sizeof out, &got).message(), first.message());
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(r.failed());
  EXPECT_FALSE(r.atEnd());
}

TEST(GzipReader, HeaderOfTheFirstMemberIsReadAtStart) {
  std::string member = gz("x");
  // FNAME set but the name never ends: the header runs out of input.
  std::string open_name =
      std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + "name-without-end";
  // Five bytes is half of the fixed 10-byte header; the other case completes those ten and then
  // fails in the optional name field.
  const std::string kCases[] = {member.substr(0, 5), open_name};
  for (const std::string& data : kCases) {
    StringSource src(data);
    BufferedReader buf(&src, kBufferSize);
    std::unique_ptr<GzipDecoder> dec;
    ASSERT_OK(GzipDecoder::create(&dec));
    EXPECT_EQ(dec->start(&buf).message(), "gzip: unexpected end of input");
  }
}

class GzipPool : public ::testing::Test {
 protected:
  // One idle decoder to start from, whatever earlier tests left.
  void SetUp() override {
    std::string out;
    ASSERT_OK(decodeBytes(gz("warm-up\n"), &out));
    // Taken after the warm-up has returned its decoder, so at least one is idle.
    base_ = gzipPoolSize();
    ASSERT_GE(base_, 1u);
  }
  size_t base_ = 0;
};

TEST_F(GzipPool, CleanEndReturnsTheDecoder) {
  std::string out;
  // Both members use one decoder, taken once and given back once, which leaves the count as it
  // was.
  ASSERT_OK(decodeBytes(gz("a\n") + gz("b\n"), &out));
  EXPECT_EQ(gzipPoolSize(), base_);
  // Empty data is no content, but the stream ended cleanly.
  EXPECT_TRUE(decodeBytes(gz(""), &out).isNoContent());
  EXPECT_EQ(gzipPoolSize(), base_);
}

TEST_F(GzipPool, DecoderOfAFailedOrUnfinishedStreamIsDropped) {
  std::string out;
  EXPECT_FALSE(decodeBytes(gz("a\n") + "junk", &out).ok());
  EXPECT_EQ(gzipPoolSize(), base_ - 1);

  // Large enough that the 100-byte read below stops well inside the stream.
  std::string big(200000, 'x');
  std::unique_ptr<Source> src = std::make_unique<StringSource>(gz(big));
  std::unique_ptr<Reader> r;
  ASSERT_OK(Buf(&src, &r));
  EXPECT_TRUE(r->isGzip());
  char piece[100];
  size_t got = 0;
  ASSERT_OK(r->Read(piece, sizeof piece, &got));
  EXPECT_OK(r->Close());
  // The failed stream cost one decoder and the unfinished one costs another. From a base of 3 this
  // leaves 1; from a base of 1 the second open found the pool empty and made its own, so 0 remain.
  EXPECT_EQ(gzipPoolSize(), base_ >= 2 ? base_ - 2 : 0);
}

TEST(GzipPoolThreads, ConcurrentReadersDecodeCorrectly) {
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += "key" + std::to_string(i) + "\tvalue\n";
  }
  std::string data = gz(text);
  std::vector<std::thread> threads;
  // Each thread writes only its own int, so no lock is needed. A vector<bool> would pack the flags
  // into shared bytes and race.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string out;
        if (!decodeBytes(data, &out).ok() || out != text) {
          ++bad[t];
        }
      }
    });
  }
  // Joining first makes the counts in bad safe to read and ensures that all decoders in use have
  // been dealt with.
  for (std::thread& th : threads) {
    th.join();
  }
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(bad[t], 0) << "thread " << t;
  }
  EXPECT_GE(gzipPoolSize(), 1u);
}

}  // namespace
}  // namespace tolvasp::inputopen
