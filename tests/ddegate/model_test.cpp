// The records, the item key, the display formats and the format choices.

#include "ddegate/editor.h"
#include "ddegate/project.h"
#include "ddegate/valueformat.h"

#include <gtest/gtest.h>

#include <bit>

using namespace ddegate;

// Unit tests for the pure helpers of the project model: packing project, channel, station and item
// numbers into one 32-bit key and back, reusing deleted record slots, tree keys, topic names, port
// numbers, and converting between raw values, display text and typed text. Each test runs a table
// of cases in a loop and streams the inputs into the failure message. The key is ((p*16 + c)*256 +
// s)*65536 + i, so 1,1,1,1 gives 285278209. Project 7 is the highest that fits, because channel 0
// is refused.
TEST(ItemKey, EncodesWithOverflowChecksAndDecodesBack)
{
    struct Case {
        int p, c, s, i;
        std::optional<std::int32_t> key;
    };
    const Case cases[] = {
        {1, 1, 1, 1, ((1 * 16 + 1) * 256 + 1) * 65536 + 1},
        {1, 15, 255, 65535, ((16 + 15) * 256 + 255) * 65536 + 65535},
        {1, 16, 1, 1, std::nullopt},  // would decode as project 2, channel 0
        {1, 1, 256, 1, std::nullopt}, // would decode as channel 2, station 0
        {1, 1, 1, 65536, std::nullopt},
        {7, 15, 255, 1, ((7 * 16 + 15) * 256 + 255) * 65536 + 1},
        {8, 0 + 1, 1, 1, std::nullopt}, // (8*16+1)*256+1 reaches 32768
        {0, 1, 1, 1, std::nullopt},
        {1, 0, 1, 1, std::nullopt},
    };
    for (const Case &c : cases) {
        const auto key = itemKey(c.p, c.c, c.s, c.i);
        EXPECT_EQ(key, c.key) << c.p << ' ' << c.c << ' ' << c.s << ' ' << c.i;
        if (key) {
            EXPECT_EQ(decodeItemKey(*key), (ItemIndex{c.p, c.c, c.s, c.i}));
        }
    }
}

TEST(Records, DeletedSlotsAreReusedFirst)
{
    std::vector<StationRecord> stations(3);
    stations[0].name = "A";
    stations[2].name = "C";
    // freeSlot gives the 1-based number of the first record with an empty name, here the second.
    EXPECT_EQ(freeSlot(stations), 2);
    // takeSlot returns the same free slot without naming it; the test names it next.
    EXPECT_EQ(takeSlot(stations), 2);
    stations[1].name = "B";
    // With no empty record left, takeSlot appends one and returns its number, 4. The new record
    // stays nameless, so liveCount counts three.
    EXPECT_EQ(takeSlot(stations), 4);
    EXPECT_EQ(stations.size(), 4u);
    EXPECT_EQ(liveCount(stations), 3);
}

TEST(Records, KeysTopicsAndPorts)
{
    // Numbers appear in uppercase hexadecimal without padding: 10 is A, 255 is FF.
    EXPECT_EQ(projectTreeKey(1), "K1");
    EXPECT_EQ(channelTreeKey(1, 10), "K1_A");
    EXPECT_EQ(stationTreeKey(1, 15, 255), "K1_F_FF");
    ChannelRecord line1;
    line1.name = "Line1";
    StationRecord press, oven;
    press.name = "Press";
    oven.name = "Oven";
    EXPECT_EQ(topicName(line1, press), "Line1.Press");
    EXPECT_EQ(topicName(line1, oven), "Line1.Oven");
    struct {
        const char *text;
        int port;
    } ports[] = {{"COM 3", 3}, {"COM 16", 16}, {"COM", 0}, {"", 0}, {"COM 99999", 0}};
    for (const auto &p : ports) {
        line1.connection = p.text;
        EXPECT_EQ(line1.portNumber(), p.port) << p.text;
    }
}

TEST(ValueFormat, TableOfFormatsAndSizes)
{
    // bit_cast reads a float's bits as an integer: 1.5f is 0x3FC00000, which is 1069547520.
    const std::int32_t onePointFive = std::bit_cast<std::int32_t>(1.5f);
    EXPECT_EQ(onePointFive, 1069547520);
    struct Case {
        std::int32_t value;
        char format, size;
        const char *text;
    };
    // Bit size shows 0 or 1 whatever the format. Hex words and longs pad to 4 and 8 digits after
    // an H. A word takes the low 16 bits as signed, so 70000 (0x11170) shows 0x1170 = 4464. R with
    // L shows the float in its shortest form.
    const Case cases[] = {
        {1, 'b', 'b', "1"},          {0, 'D', 'b', "0"},
        {1, 'H', 'b', "1"},          {-2, 'D', 'W', "-2"},
        {-2, 'H', 'W', "HFFFE"},     {-1, 'H', 'W', "HFFFF"},
        {31, 'H', 'W', "H001F"},     {-2, 'D', 'L', "-2"},
        {-2, 'H', 'L', "HFFFFFFFE"}, {255, 'H', 'L', "H000000FF"},
        {onePointFive, 'R', 'L', "1.5"},
        {std::bit_cast<std::int32_t>(0.1f), 'R', 'L', "0.1"},
        {std::bit_cast<std::int32_t>(1e20f), 'R', 'L', "1e+20"},
        // A value beyond 16 bits on a word: its low 16 bits, never an error.
        {70000, 'D', 'W', "4464"},   {0x12345678, 'H', 'W', "H5678"},
        {0x18000, 'D', 'W', "-32768"},
        // Any other pair shows as a hexadecimal word.
        {-2, 'R', 'W', "HFFFE"},     {5, 'b', 'W', "H0005"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatValue(c.value, c.format, c.size), c.text)
            << c.value << ' ' << c.format << c.size;
}

TEST(ValueFormat, ChoiceGivesFormatAndSize)
{
    struct Case {
        char choice;
        const char *device;
        FormatAndSize result;
    };
    // Lowercase d and h, and R, give a long. C from 200 up is a long, while C199 is a word. M, X,
    // S and Y are bits that keep D as their format. T is a word.
    const Case cases[] = {
        {'D', "D100", {'D', 'W'}}, {'H', "D100", {'H', 'W'}}, {'d', "D100", {'D', 'L'}},
        {'h', "D100", {'H', 'L'}}, {'R', "D100", {'R', 'L'}}, {'b', "T3", {'b', 'b'}},
        {'D', "C210", {'D', 'L'}}, {'D', "C199", {'D', 'W'}}, {'H', "C200", {'H', 'L'}},
        {'D', "M5", {'D', 'b'}},   {'b', "X7", {'b', 'b'}},   {'D', "S0", {'D', 'b'}},
        {'D', "Y10", {'D', 'b'}},  {'D', "T200", {'D', 'W'}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatFromChoice(c.choice, c.device), c.result) << c.choice << c.device;
    // A lowercase c gets the same choices as T.
    EXPECT_EQ(choicesForLetter('T'), "DH");
    EXPECT_EQ(choicesForLetter('c'), "DH");
    EXPECT_EQ(choicesForLetter('D'), "DHdhR");
    EXPECT_EQ(choicesForLetter('M'), "b");
}

TEST(ValueTyping, HexRealsAndHalvesToEven)
{
    struct Case {
        const char *typed;
        char choice;
        std::optional<std::int32_t> value;
    };
    // An H starts hexadecimal in either case, and HFFFFFFFF fills 32 bits as -1. Decimals round
    // half to even. R stores the float's bits. Text after the number is ignored, empty text is 0,
    // and values beyond 32 bits give no value.
    const Case cases[] = {
        {"H1F", 'D', 31},
        {"h1f", 'H', 31},
        {"HFFFFFFFF", 'd', -1},
        {"H100000000", 'd', std::nullopt},
        {"2.5", 'D', 2},
        {"3.5", 'D', 4},
        {"-2.5", 'D', -2},
        {"1.5", 'R', 1069547520},
        {"12abc", 'D', 12},
        {"", 'D', 0},
        {"9999999999", 'd', std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(typedValue(c.typed, c.choice), c.value) << c.typed;
    // Zero-padded to at least five digits.
    EXPECT_EQ(addressText(42), "00042");
    EXPECT_EQ(addressText(123456), "123456"); // never cut to five digits
}
