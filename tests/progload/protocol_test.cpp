// The loader's request data and rules as tables.

#include "progload/loaderprotocol.h"

#include <gtest/gtest.h>

using namespace progload;

namespace {

// Each case pairs a program size in words with its block count and the start of its block map. The
// counts round up to whole 64-word blocks, so 64 words take 1 block, 65 take 2 and 16383 take 256.
TEST(LoaderProtocol, ProgramBlocksAndTheirMap)
{
    struct Case {
        int words;
        int blocks;
        std::vector<std::uint8_t> mapStart; // the rest is 0xFF
    } cases[] = {
        {0, 0, {0xFF}},
        {1, 1, {0xFE}},
        {64, 1, {0xFE}},
        {65, 2, {0xFC}},
        {100, 2, {0xFC}},
        {128, 2, {0xFC}},
        {8 * 64, 8, {0x00, 0xFF}},
        {9 * 64, 9, {0x00, 0xFE}},
        {15 * 64, 15, {0x00, 0x80}},
        {16383, 256, std::vector<std::uint8_t>(32, 0x00)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(programBlockCount(c.words), c.blocks) << c.words;
        const auto map = blockUseMap(c.blocks);
        // A cleared bit marks a block in use, starting at the lowest bit of byte 0. For example, 9
        // blocks clear all of byte 0 and bit 0 of byte 1, giving 0x00 0xFE, and the bits past the
        // count stay set.
        std::vector<std::uint8_t> expected(128, 0xFF);
        // Only the leading bytes are copied over the 0xFF fill, so a case lists just the bytes
        // that differ from a map with no blocks in use.
        std::copy(c.mapStart.begin(), c.mapStart.end(), expected.begin());
        EXPECT_EQ(std::vector<std::uint8_t>(map.begin(), map.end()), expected) << c.words;
    }
}

TEST(LoaderProtocol, CapacityAndChecksum)
{
    EXPECT_EQ(capacityWords(20, 2), 2500);
    EXPECT_EQ(capacityWords(20, 8), 8192);
    EXPECT_EQ(capacityWords(22, 16), 16384);
    EXPECT_EQ(capacityWords(24, 8), 8192);

    // Every 0xFFFF word counts as -1, so only the three words set below move the sum away from
    // minus the number of words counted.
    std::vector<std::uint16_t> words(16384, 0xFFFF);
    words[0] = 0x0010;
    words[1] = 0x8000; // -32768
    words[9000] = 0x0005;
    // 16 - 32768 - 8190 (the other unused words of the first 8192) = -40942 -> 0x6012
    EXPECT_EQ(programChecksum(words, 8192, 256), 0x6012);
    // Over all 16384: 16 - 32768 + 5 - 16381 = -49128 -> 0x4018
    EXPECT_EQ(programChecksum(words, 16384, 256), 0x4018);
    // Word 9000 lies in block 140: with 2 blocks sent the PLC holds 0xFFFF there.
    EXPECT_EQ(programChecksum(words, 16384, 2), 0x4012);
    // The closing data is the sum as four hex digits followed by a fixed tail. The flag only
    // decides whether a T stands in that tail, as the two results differ nowhere else.
    EXPECT_EQ(closeProgramData(0x4018, true), "401812801 T      ");
    EXPECT_EQ(closeProgramData(0x0001, false), "000112801        ");
}

// The sum covers what the PLC holds after the write. With n a multiple of 64 the package
// carries word n (here 0x1234) but no block sends it: the PLC holds 0xFFFF there.
TEST(LoaderProtocol, ChecksumLeavesOutTheWordNoBlockCarries)
{
    // The capacity bounds how many words are summed. With 8192 words of 1, the sum is 0x2000 on a
    // capacity of 8192, but 0x0000 on 16384, where the 8192 unused upper words add -8192.
    struct Case {
        int n, capacity;
        std::uint16_t sum; // words 0..n-1 are 1, every other word counted is -1
    } cases[] = {
        {64, 8192, 0xE080},   // 64 - 8128 = -8064
        {128, 8192, 0xE100},  // 128 - 8064 = -7936
        {8192, 8192, 0x2000}, // 8192
        {8192, 16384, 0x0000}, // 8192 - 8192
        {100, 8192, 0xF2FD},   // blocks carry words 0..127: 100 + 0x1234 - 27 - 8064
    };
    for (const Case &c : cases) {
        std::vector<std::uint16_t> words(16384, 0xFFFF);
        std::fill(words.begin(), words.begin() + c.n, 1);
        // Word n holds 0x1234 so that the sum shows whether it was counted. For n = 100 the two
        // blocks carry words up to 127, so it adds 4660; for n = 64 the single block stops at word
        // 63, so it counts as -1.
        words[static_cast<std::size_t>(c.n)] = 0x1234;
        // The block count passed is the one for n words, the same count the block map would mark.
        EXPECT_EQ(programChecksum(words, c.capacity, programBlockCount(c.n)), c.sum)
            << c.n << " on " << c.capacity;
    }
}

TEST(LoaderProtocol, NoUploadSupportAndPasswordState)
{
    struct Support {
        int type, version;
        bool supported;
    } support[] = {{22, 150, false}, {22, 151, true}, {20, 160, false}, {20, 161, true},
                   {24, 160, false}, {24, 161, true}, {21, 60, false},  {21, 61, true}};
    // For each type the table pairs the last unsupported version with the first supported one: 151
    // for type 22, 161 for types 20 and 24, and 61 for type 21.
    for (const Support &s : support)
        EXPECT_EQ(supportsNoUpload(s.type, s.version), s.supported) << s.type << " " << s.version;

    struct Status {
        std::uint16_t word;
        bool set;
    } status[] = {{0x0000, false}, {0x000C, true},  {0x0004, false}, {0x0032, true},
                  {0x0012, false}, {0x000E, false}, {0x003E, true}};
    for (const Status &s : status)
        EXPECT_EQ(passwordIsSet(s.word), s.set) << s.word;
}

TEST(LoaderProtocol, ClockDataBankAndHoldArea)
{
    // 31 December 2024, 23:59:58, a Tuesday.
    EXPECT_EQ(clockData({2024, 12, 31, 23, 59, 58, 3}), "07E80C1F173B3A3");

    struct Pages {
        int first, last, type, sentFirst, sentLast;
    } pages[] = {{0, 3000, 22, 0, 2045},
                 {0, 3000, 1, 0, 1021},
                 {5, 9, 24, 5, 9},
                 {2040, 2047, 20, 2040, 2045}};
    for (const Pages &p : pages) {
        // The first page is kept and the last is cut to a limit set by the type. Types 22 and 20
        // stop at 2045 and type 1 at 1021, while pages 5 to 9 on type 24 pass unchanged.
        const PageRange r = limitDataBankPages({p.first, p.last}, p.type);
        EXPECT_EQ(r.first, p.sentFirst);
        EXPECT_EQ(r.last, p.sentLast) << p.type;
    }
    std::vector<std::uint8_t> bank(kDataBankSize, 0);
    bank[256] = 0xAB;
    // Page 2 starts at byte 256, so pages are 128 bytes. The data is the page number as four hex
    // digits, then each byte as two: 0xAB, then 127 zero bytes as 254 zeros.
    EXPECT_EQ(dataBankPageData(bank, 2), "0002AB" + std::string(254, '0'));

    const auto pz = holdAreaRanges(21);
    ASSERT_EQ(pz.size(), 5u);
    EXPECT_EQ(pz[4].address, 7424);
    // Types other than 21 get six ranges, and the last ends at 23552, one past the highest hold
    // address the package reader accepts.
    const auto others = holdAreaRanges(22);
    ASSERT_EQ(others.size(), 6u);
    EXPECT_EQ(others[0].length, 390);
    EXPECT_EQ(others[5].address + others[5].length, 23552);
}

TEST(LoaderProtocol, IoTableTravelsAsLowBytes)
{
    // Values travel as their low byte only, so -1 becomes FF and 0x1234 becomes 34. The data is
    // 192 characters long even though only two entries are given.
    const std::vector<IoModuleEntry> sent{{{1, 2, 3}}, {{-1, 0x1234, 0}}};
    const std::string data = ioTableData(sent);
    ASSERT_EQ(data.size(), 192u);
    EXPECT_EQ(data.substr(0, 12), "010203FF3400");
    const auto back = parseIoTable(data);
    ASSERT_TRUE(back);
    // The parsed table holds low bytes yet still matches the full values sent, so the match
    // compares low bytes. Changing 0x34 to 0x35 breaks it.
    EXPECT_TRUE(ioTableMatches(sent, *back));
    auto changed = *back;
    changed[1].values[1] = 0x35;
    EXPECT_FALSE(ioTableMatches(sent, changed));
    // Data one character short of 192 is refused.
    EXPECT_FALSE(parseIoTable(data.substr(1)));
}

TEST(LoaderProtocol, SecondPortSettings)
{
    struct Case {
        std::string text;
        int station;
        std::string result, name;
    } cases[] = {
        {"18    01      ", 17, "18    11      ", "Modbus"},
        {"11  00000     ", 255, "11FF00000     ", "Computer Link"},
        {"12  00000     ", 16, "121000000     ", "CPU Link"},
        {"15ab00000     ", 1, "150100000     ", "Easy Link"},
        {"13  00000     ", 17, "13  00000     ", "Modem"},
        {"10  00000     ", 17, "10  00000     ", "Computer Link"},
    };
    for (const Case &c : cases) {
        // The station is written as two hex digits at a place chosen by the first two characters.
        // For 18 it goes at characters 6 and 7; for 11, 12 and 15 at characters 2 and 3,
        // overwriting what was there. For 13 and 10 the text is returned unchanged.
        EXPECT_EQ(com2WithStation(c.text, c.station), c.result) << c.text;
        EXPECT_EQ(com2ApplicationName(c.text), c.name) << c.text;
    }
    EXPECT_EQ(com2Station("18    11      "), 17);
    // A setting whose application has no station place, such as 13, reads back as -1.
    EXPECT_EQ(com2Station("13  00000     "), -1);
}

TEST(LoaderProtocol, Percentages)
{
    // The percentage is (step + 1) × 100 / count in integer arithmetic. Step 0 of 3 gives 33, step
    // 2 of 3 gives 100, and step 0 of 256 rounds down to 0.
    EXPECT_EQ(percentOf(0, 3), 33);
    EXPECT_EQ(percentOf(2, 3), 100);
    EXPECT_EQ(percentOf(0, 256), 0);
    EXPECT_EQ(percentOf(255, 256), 100);
}

} // namespace
