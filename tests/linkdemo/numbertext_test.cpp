// Numbers as the window reads them from its boxes, and the port list's entries.

#include "linkdemo/democlient.h"
#include "linkdemo/numbertext.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace linkdemo;

// Each case pairs the text as typed with the number taken from it. Reading stops at the first
// character that cannot continue a number, and spaces between digits are skipped, so "1 2 3" gives
// 123 and "2.5.1" gives 2.5. D is an exponent just like E, so "1D2" gives 100. Hex of up to four
// digits is a signed 16-bit value, so &HFFFF gives -1 and &H8000 gives -32768. &H10000 gives
// 65536, and eight digits wrap at 32 bits. &O8 gives 0 because 8 is no octal digit, and a
// full-width digit counts as no digit.
TEST(NumberText, LeadingNumberTakesTheLongestNumberAtTheStart)
{
    const struct {
        const char *text;
        double value;
    } cases[] = {
        {"1234", 1234},       {"  42", 42},        {"1 2 3", 123},     {"7abc", 7},
        {"-5", -5},           {"+8", 8},           {"1.5", 1.5},       {".5", 0.5},
        {"2.5.1", 2.5},       {"1e3", 1000},       {"1D2", 100},       {"3E", 3},
        {"", 0},              {"abc", 0},          {"-", 0},           {".", 0},
        {"&H1F", 31},         {"&hff", 255},       {"&HFFFF", -1},     {"&H8000", -32768},
        {"&H10000", 65536},   {"&HFFFFFFFF", -1},  {"&O17", 15},       {"&O8", 0},
        {"&H", 0},            {"１2", 0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(leadingNumber(QString::fromUtf8(c.text)), c.value) << c.text;
    // An exponent too large for a double gives infinity instead of failing.
    EXPECT_TRUE(std::isinf(leadingNumber("1e999")));
    // A run of hex digits beyond 32 bits is no whole number of either size.
    EXPECT_FALSE(toLong(leadingNumber("&H123456789")));
}

TEST(NumberText, WholeNumbersRoundHalfToEvenAndFailOutsideTheirRange)
{
    // Ties go to the even neighbour, so 0.5 gives 0, 2.5 gives 2 and -2.5 gives -2. 32767.5 rounds
    // to 32768, one past the 16-bit range, so only the 32-bit conversion succeeds. -2147483648
    // still fits 32 bits, but 2147483648 does not. Infinity and NaN fail both conversions.
    const struct {
        double value;
        std::optional<int> integer;
        std::optional<std::int32_t> longValue;
    } cases[] = {
        {0.5, 0, 0},
        {1.5, 2, 2},
        {2.5, 2, 2},
        {-2.5, -2, -2},
        {1.6, 2, 2},
        {32767, 32767, 32767},
        {32767.5, std::nullopt, 32768},
        {-32768, -32768, -32768},
        {-32769, std::nullopt, -32769},
        {2147483647, std::nullopt, 2147483647},
        {2147483648.0, std::nullopt, std::nullopt},
        {-2147483648.0, std::nullopt, INT32_MIN},
        {INFINITY, std::nullopt, std::nullopt},
        {NAN, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(toInteger(c.value), c.integer) << c.value;
        EXPECT_EQ(toLong(c.value), c.longValue) << c.value;
    }
}

TEST(NumberText, PortListHoldsCom1ToCom16AndEachEntryGivesItsNumber)
{
    // The entries are numbered from 1, so portOfEntry of the entry at index i is i + 1. An entry
    // with no number after "COM" gives 0.
    const QStringList entries = comPortEntries();
    ASSERT_EQ(entries.size(), 16);
    EXPECT_EQ(entries.front(), "COM 1");
    EXPECT_EQ(entries.back(), "COM 16");
    for (int i = 0; i < entries.size(); ++i)
        EXPECT_EQ(portOfEntry(entries[i]), i + 1);
    EXPECT_EQ(portOfEntry("COM"), 0);
}

} // namespace

namespace {

TEST(StationStateText, SaysWhetherTheValuesAreCurrent)
{
    using S = plclink::StationState;
    // The fourth value reads as a time in milliseconds: 1600 is shown as "2 s" and 61000 as "61
    // s". -1 makes the text say the station does not answer. No state at all gives an empty line.
    const struct {
        std::optional<S> state;
        const char *text;
    } cases[] = {
        {std::nullopt, ""},
        {S{true, false, false, 120}, "Station 1 answers."},
        {S{true, true, false, 1600}, "Station 1 has not answered for 2 s: the values shown are the "
                                     "last it gave."},
        {S{false, true, true, 61000}, "Station 1 has not answered for 61 s: the values shown are "
                                      "the last it gave."},
        {S{true, true, true, -1}, "Station 1 does not answer: the values shown are not the PLC's."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(linkdemo::stationStateText(1, c.state), QString::fromUtf8(c.text)) << c.text;
}

} // namespace
