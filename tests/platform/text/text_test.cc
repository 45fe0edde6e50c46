// Hex text, random identifiers and the strict decimal rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "platform/text/decimal.h"
#include "platform/text/hex.h"
#include "platform/text/random_hex.h"

namespace {

// HexEncode writes two lower-case digits per byte, in order. The bytes 00 0f a5 ff 10 become
// "000fa5ff10", and an empty input gives "".
TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  const std::string bytes("\x00\x0f\xa5\xff\x10", 5);
  EXPECT_EQ(bk::HexEncode(bytes), "000fa5ff10");
  EXPECT_EQ(bk::HexEncode(nullptr, 0), "");

  unsigned char out[3] = {1, 2, 3};
  // HexDecode takes the text length: six characters give three bytes, and either letter case is
  // accepted.
  EXPECT_TRUE(bk::HexDecode("0FA5ff", 6, out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "\x0f\xa5\xff");
  // Odd length and non-digits are refused and leave the output alone.
  for (const char* bad : {"0fa", "0g", "0x", " 0"}) {
    unsigned char keep[2] = {7, 7};
    // Each bad input fails on its odd length or on its first pair, so nothing may be written. Only
    // keep[0] is checked.
    EXPECT_FALSE(bk::HexDecode(bad, std::char_traits<char>::length(bad), keep)) << bad;
    EXPECT_EQ(keep[0], 7) << bad;
  }
}

// RandomHex(16) gives 32 hex characters. Twenty draws must all differ.
TEST(RandomHexTest, GivesFreshLowerCaseHexOfTheAskedLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id;
    ASSERT_TRUE(bk::RandomHex(16, &id).ok());
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(RandomHexTest, RefusesMoreThanOneDrawCanGiveAndLeavesTheOutputAlone) {
  std::string out = "kept";
  // 2^40 bytes is more than one draw may ask for, so the call is refused with kInvalidArgument and
  // the output is not written.
  const bk::Status refused = bk::RandomHex(size_t{1} << 40, &out);
  EXPECT_EQ(refused.code(), bk::StatusCode::kInvalidArgument) << refused.ToString();
  EXPECT_EQ(out, "kept");
}

// ParseDecimal(text, min, max, &v) accepts only ASCII digits within the inclusive range [min,
// max]. The unsigned form allows no sign, space, prefix, point or exponent. On failure v keeps the
// 99 it held before.
TEST(DecimalTest, AcceptsOnlyPlainDigitsWithinTheRange) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // clang-format off
  const Case unsignedCases[] = {
    {"0",                    true,  0},
    {"42",                   true,  42},
    {"010",                  true,  10},   // decimal, not octal
    {"18446744073709551615", true,  UINT64_MAX},
    {"18446744073709551616", false, 0},    // beyond the type
    {"",                     false, 0},
    {"-1",                   false, 0},    // no sign in the unsigned form
    {"-0",                   false, 0},
    {"+1",                   false, 0},
    {" 1",                   false, 0},
    {"1 ",                   false, 0},
    {"1x",                   false, 0},
    {"0x10",                 false, 0},
    {"1e3",                  false, 0},
    {"1.0",                  false, 0},
    {"١",                    false, 0},    // a non-ASCII digit
  };
  // clang-format on
  for (const Case& c : unsignedCases) {
    uint64_t v = 99;
    // The uint64_t type of v selects the unsigned form. One past UINT64_MAX must fail rather than
    // wrap around.
    EXPECT_EQ(bk::ParseDecimal(c.text, 0, UINT64_MAX, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 99) << c.text;
  }
  uint64_t v = 0;
  // Both bounds are inclusive: 5 passes with a maximum of 5, 6 fails, and 0 fails when the minimum
  // is 1.
  EXPECT_FALSE(bk::ParseDecimal("6", 0, 5, &v));
  EXPECT_FALSE(bk::ParseDecimal("0", 1, 5, &v));
  EXPECT_TRUE(bk::ParseDecimal("5", 0, 5, &v));
  EXPECT_EQ(v, 5u);
}

// The signed form allows one '-' placed directly before the digits. "-0" gives 0, and INT64_MIN
// parses even though its magnitude is larger than INT64_MAX.
TEST(DecimalTest, SignedFormTakesOneMinusSign) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // clang-format off
  const Case cases[] = {
    {"-5",                   true,  -5},
    {"-0",                   true,  0},
    {"-9223372036854775808", true,  INT64_MIN},
    {"9223372036854775807",  true,  INT64_MAX},
    {"9223372036854775808",  false, 0},
    {"-9223372036854775809", false, 0},
    {"-",                    false, 0},
    {"--5",                  false, 0},
    {"+5",                   false, 0},
    {"- 5",                  false, 0},
    {"5-",                   false, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    int64_t v = 99;
    EXPECT_EQ(bk::ParseDecimal(c.text, INT64_MIN, INT64_MAX, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 99) << c.text;
  }
  int64_t v = 0;
  // Text that is valid but below the minimum fails, as -1 does against 0 and -11 does against -10.
  EXPECT_FALSE(bk::ParseDecimal("-1", 0, 10, &v));  // below the range
  EXPECT_FALSE(bk::ParseDecimal("-11", -10, 10, &v));
}

}  // namespace
