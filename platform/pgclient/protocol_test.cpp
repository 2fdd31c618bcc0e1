/*
 * Checks the framing of incoming messages, the reading of their fields and the exact bytes of
 * outgoing ones on fixed strings, without a server. Incoming cases pair bytes with the expected
 * status, value or error text; outgoing messages are compared whole with bytes put together by
 * hand. be32 builds the length fields for both directions. A well-formed length counts its own
 * four bytes but not the type byte before it.
 */
#include "platform/pgclient/internal/protocol.hpp"

#include <gtest/gtest.h>

namespace web::pgclient {
namespace {

using namespace std::string_literals;

// Most significant byte first, as the protocol sends integers: be32(10) is 0, 0, 0, 10. The braces
// build the string from four characters, so zero bytes are kept.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

TEST(FrameMessage, ChecksEveryLengthBeforeUse) {
  struct Case {
    const char* name;
    std::string bytes;
    FrameStatus status;
    std::size_t size;  // kNeedMore: bytes needed; kComplete: bytes taken
    std::string err;
  };
  // With fewer than 5 bytes the length is still unknown, so just the header is asked for. Length
  // 10 needs 1 + 10 = 11 bytes in all. Length 5 takes 6 bytes and leaves the "C" for the next
  // call.
  const Case cases[] = {
      {"nothing yet", "", FrameStatus::kNeedMore, 5, ""},
      {"half a header", "Z\0\0"s, FrameStatus::kNeedMore, 5, ""},
      {"header of a longer message", "D" + be32(10) + "ab", FrameStatus::kNeedMore, 11, ""},
      {"complete, extra bytes left", "Z" + be32(5) + "I" + "C", FrameStatus::kComplete, 6, ""},
      {"empty body", "1" + be32(4), FrameStatus::kComplete, 5, ""},
      {"length below its own size", "Z" + be32(3), FrameStatus::kInvalid, 0,
       "database protocol error: message length 3 is too short"},
      {"negative length", "D" + be32(0x80000000u), FrameStatus::kInvalid, 0,
       "database protocol error: negative message length"},
      {"a row over 64 MiB", "D" + be32((64u << 20) + 1), FrameStatus::kNeedMore,
       (64u << 20) + 2, ""},
      {"the largest length", "D" + be32(0x7FFFFFFFu), FrameStatus::kNeedMore, 0x80000000u, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame f = FrameMessage(c.bytes);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.err.Text(), c.err);
    if (c.status != FrameStatus::kInvalid) {
      EXPECT_EQ(f.size, c.size);
    }
  }
  // Length 9 is 4 for itself and 5 for the body, whose closing NUL is kept. The string needs a
  // name because the message views into it.
  const std::string bytes = "C" + be32(9) + "DONE\0"s + "Z";
  const Frame f = FrameMessage(bytes);
  EXPECT_EQ(f.message.type, 'C');
  EXPECT_EQ(f.message.body, "DONE\0"s);
}

TEST(Cursor, FailsOnShortOrUnterminatedFields) {
  // The literal is split after \x05 because a hex escape would swallow the following "ab" as more
  // digits.
  const std::string okBytes =
      "\x01\x02\x03\x04\x05"
      "ab\0"s;
  const std::string shortBytes = "\x01\x02\x03";
  const std::string unterminatedBytes = "abc";
  Cursor ok(okBytes);
  EXPECT_EQ(ok.Byte(), 1);
  EXPECT_EQ(ok.Int32(), 0x02030405);
  EXPECT_EQ(ok.CString(), "ab");
  EXPECT_TRUE(ok.Done());

  Cursor shortInt(shortBytes);
  // Three bytes cannot fill a four-byte field, so the result is zero and not a partial number.
  EXPECT_EQ(shortInt.Int32(), 0);
  EXPECT_TRUE(shortInt.Failed());

  Cursor unterminated(unterminatedBytes);
  EXPECT_EQ(unterminated.CString(), "");
  EXPECT_TRUE(unterminated.Failed());
  EXPECT_EQ(unterminated.Byte(), 0);  // stays failed
  EXPECT_FALSE(unterminated.Done());
}

TEST(DecodeServerError, UsesSeverityCodeAndMessage) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Each field is a code letter and a NUL-terminated string; one more NUL ends the list.
  const Case cases[] = {
      {"the usual fields",
       "SERROR\0VERROR\0C42P01\0Mrelation \"articles\" does not exist\0"
       "P15\0Fparse_relation.c\0\0"s,
       "ERROR: relation \"articles\" does not exist (SQLSTATE 42P01)"},
      {"localised severity loses to V", "SFEHLER\0VFATAL\0C28P01\0Mfailed\0\0"s,
       "FATAL: failed (SQLSTATE 28P01)"},
      {"no V field", "SFATAL\0C53300\0Msorry, too many clients already\0\0"s,
       "FATAL: sorry, too many clients already (SQLSTATE 53300)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, err] = DecodeServerError(c.body);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(text, c.want);
  }
  // In turn: a field without its terminator, a list without its closing NUL, and bytes after that
  // NUL.
  for (const std::string& bad : {"SERROR"s, "SERROR\0"s, "SERROR\0\0extra"s}) {
    EXPECT_TRUE(DecodeServerError(bad).err) << bad;
  }
}

TEST(StatementMessages, EncodesOneRoundTrip) {
  const Param params[] = {{"42", kInt8Oid}, {"", 0, true}};
  auto [bytes, err] = StatementMessages("select $1, $2", params);
  ASSERT_FALSE(err);
  // Parse is 4 for the length, 1 for the empty name, 14 for the text with its NUL, 2 for the count
  // and 8 for two type OIDs. In Bind, the value "42" follows its length 2, while NULL is the
  // length -1 (0xFFFFFFFF) with no bytes after it; a length of 0 would mean an empty string.
  const std::string want = "P" + be32(4 + 1 + 14 + 2 + 8) + "\0select $1, $2\0"s + "\0\2"s +
                           be32(20) + be32(0) + "B" + be32(4 + 1 + 1 + 2 + 2 + 4 + 2 + 4 + 2) +
                           "\0\0"s + "\0\0"s + "\0\2"s + be32(2) + "42" + be32(0xFFFFFFFFu) +
                           "\0\0"s +                                  //
                           "D" + be32(4 + 1 + 1) + "P\0"s +           //
                           "E" + be32(4 + 1 + 4) + "\0"s + be32(0) +  //
                           "S" + be32(4);
  EXPECT_EQ(bytes, want);

  EXPECT_EQ(StatementMessages("select 1\0; drop table x"s, {}).err.Text(),
            "the statement text holds a NUL byte");
  // One more than the largest count a 16-bit field can carry.
  const std::vector<Param> tooMany(65536, Param{"1"});
  EXPECT_TRUE(StatementMessages("select 1", tooMany).err);
}

TEST(StartupMessage, CarriesUserDatabaseAndSessionSettings) {
  Config config;
  config.user = "kronara";
  config.dbname = "zovazuvado";
  // This message has no type byte: protocol version 3.0 comes first, then name and value pairs,
  // and an empty name ends them.
  const std::string body =
      "\0\3\0\0user\0kronara\0database\0zovazuvado\0client_encoding\0UTF8\0DateStyle\0ISO\0\0"s;
  EXPECT_EQ(StartupMessage(config), be32(4 + body.size()) + body);
}

}  // namespace
}  // namespace web::pgclient
