/*
 * Checks SemVer::parse against two tables run as value-parameterized gtest suites. Valid strings
 * must parse into the expected major, minor, patch, pre-release and build parts, and to_string
 * must give back the same text. Invalid strings must yield no value.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using quilby::shell::SemVer;

struct Valid {
  const char* text;
  SemVer expected;
};

class SemVerValid : public testing::TestWithParam<Valid> {};

TEST_P(SemVerValid, ParsesIntoItsParts) {
  const Valid& c = GetParam();
  // Comparing the whole SemVer at once checks all five parts together, including the empty strings
  // for an absent pre-release or build.
  auto parsed = SemVer::parse(c.text);
  ASSERT_TRUE(parsed.has_value()) << c.text;
  EXPECT_EQ(*parsed, c.expected);
}

// Round-tripping every valid entry shows to_string keeps the parsed parts' spelling, such as the
// leading zeros in "+001".
TEST_P(SemVerValid, WritesTheSameTextBack) {
  auto parsed = SemVer::parse(GetParam().text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->to_string(), GetParam().text);
}

// The last entry is the largest number that fits in 64 bits, and the invalid table holds the next
// one up, which marks the overflow limit.
INSTANTIATE_TEST_SUITE_P(
    Table, SemVerValid,
    testing::Values(Valid{"1.0.1", {1, 0, 1, "", ""}}, Valid{"0.0.0", {0, 0, 0, "", ""}},
                    Valid{"10.20.30", {10, 20, 30, "", ""}},
                    Valid{"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
                    Valid{"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
                    Valid{"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
                    Valid{"1.0.0-x-y.7.z.92", {1, 0, 0, "x-y.7.z.92", ""}},
                    Valid{"1.0.0-0a.01a", {1, 0, 0, "0a.01a", ""}}, // not numeric: zeros allowed
                    Valid{"1.0.0+001", {1, 0, 0, "", "001"}},       // build metadata may have them
                    Valid{"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
                    Valid{"2.0.0-rc.1+build.5", {2, 0, 0, "rc.1", "build.5"}},
                    Valid{"1.0.0+21AF26D3----117B344092BD",
                          {1, 0, 0, "", "21AF26D3----117B344092BD"}},
                    Valid{"1.0.0-beta+exp-sha.5114f85", {1, 0, 0, "beta", "exp-sha.5114f85"}},
                    Valid{"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}}));

class SemVerInvalid : public testing::TestWithParam<const char*> {};

TEST_P(SemVerInvalid, IsRefused) {
  EXPECT_FALSE(SemVer::parse(GetParam()).has_value());
}

// The refused strings cover the wrong number of parts, leading zeros in numeric parts and in
// numeric pre-release identifiers, empty identifiers or trailing separators, surrounding spaces,
// signs, a "v" prefix, characters outside [0-9A-Za-z-], and overflow past 64 bits.
INSTANTIATE_TEST_SUITE_P(Table, SemVerInvalid,
                         testing::Values("1.0", "01.0.1", "1.0.1-", "1.0.1+", "", "1", "1.0.0.0",
                                         "1..0", "1.00.1", "1.0.01", "a.b.c", "v1.0.1", " 1.0.1",
                                         "1.0.1 ", "-1.0.1", "1.0.1-01", "1.0.1-alpha..1",
                                         "1.0.1-.alpha", "1.0.1-alpha.", "1.0.1+a..b",
                                         "1.0.1+build+2", "1.0.1-alpha_beta", "1.0.1-é",
                                         "1.0.1-+build", "18446744073709551616.0.0", "1.-0.1",
                                         "1.+0.1"));

} // namespace
