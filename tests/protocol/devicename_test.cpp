// Device names and the memory map.

#include "protocol/devicename.h"

#include <gtest/gtest.h>

using namespace plc;

namespace {

// One expected mapping: the byte address and length in bytes, and whether the error callback
// received "Error : no <name>".
struct ByteCase {
    const char *name;
    int address;
    int length;
    bool message; // "Error : no <name>" is given
};

// Worked entries: X numbers are octal, so X10 and X17 are both byte 0x01; D100 is 0x1C00 + 100 × 2
// = 0x1CC8; D12abc ignores the trailing letters and gives 0x1C18; K4D0 and Z1 still map, but they
// report the error message.
const ByteCase kByteCases[] = {
    {"X7", 0x00, 1, false},      {"X10", 0x01, 1, false},    {"X8", 0x00, 1, false},
    {"X17", 0x01, 1, false},     {"X", 0x00, 1, false},      {"Y0", 0x40, 1, false},
    {"M0", 0x80, 1, false},      {"M8999", 0x4E4, 1, false}, {"M9000", 0x3E0, 1, false},
    {"M9255", 0x3FF, 1, false},  {"S8", 0x301, 1, false},    {"T5", 0x140A, 2, false},
    {"T0", 0x1400, 2, false},    {"C199", 0x198E, 2, false}, {"C200", 0x1A00, 4, false},
    {"C201", 0x1A04, 4, false},  {"D0", 0x1C00, 2, false},   {"D100", 0x1CC8, 2, false},
    {"D7000", 0x52B0, 2, false}, {"D8999", 0x624E, 2, false}, {"D9001", 0x1602, 2, false},
    {"D9255", 0x17FE, 2, false}, {"K4M0", 0x80, 2, false},   {"K4M16", 0x82, 2, false},
    {"K8Y0", 0x40, 4, false},    {"K3X0", 0x00, 2, false},   {"K8X0", 0x00, 4, false},
    {"K9M0", 0x80, 1, false},    {"K4D0", 0x00, 2, true},    {"Z1", 0x00, 1, true},
    {"D12abc", 0x1C18, 2, false},
};

class ByteMapping : public ::testing::TestWithParam<ByteCase>
{
};

TEST_P(ByteMapping, AddressLengthAndMessage)
{
    const ByteCase &c = GetParam();
    std::string message;
    // The callback only records the message; the mapping itself must still succeed in every case.
    const auto a = byteAddressOf(c.name, [&](const std::string &m) { message = m; });
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.address, c.address);
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(message, c.message ? "Error : no " + std::string(c.name) : "");
}

// Test instances are named after the device, and gtest accepts these because every name is letters
// and digits.
INSTANTIATE_TEST_SUITE_P(DeviceName, ByteMapping, ::testing::ValuesIn(kByteCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Worked bit addresses: X10 is octal 8; M8999 is 0x400 + 8999 = 0x2727.
TEST(DeviceName, BitAddresses)
{
    struct Case {
        const char *name;
        int bitAddress;
    } const cases[] = {
        {"X10", 8},         {"X7", 7},          {"Y0", 0x200},   {"M0", 0x400},
        {"M9001", 0x1F01},  {"S0", 0x1800},     {"T5", 0x1C05},  {"T0", 0x1C00},
        {"C0", 0x1D00},     {"M8999", 0x2727},
    };
    for (const Case &c : cases) {
        const auto a = bitAddressOf(c.name);
        ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
        EXPECT_EQ(a.address, c.bitAddress) << c.name;
        EXPECT_EQ(a.length, 1) << c.name;
    }
}

TEST(DeviceName, BitMappingRefusesWordsAndUnknownLetters)
{
    for (const char *name : {"D0", "K4M0", "Z1", ""})
        EXPECT_FALSE(bitAddressOf(name).ok) << name;
}

// A number past 32767, decimal or octal 77777, fails the call itself and never reaches the error
// callback, so the count stays 0.
TEST(DeviceName, NumbersAbove32767AreAnErrorOfTheCall)
{
    int messages = 0;
    const auto count = [&](const std::string &) { ++messages; };
    EXPECT_TRUE(byteAddressOf("D32767", count).ok);
    EXPECT_FALSE(byteAddressOf("D32768", count).ok);
    EXPECT_FALSE(byteAddressOf("D99999999999", count).ok);
    EXPECT_TRUE(byteAddressOf("X77777", count).ok);   // 32767 in octal
    EXPECT_FALSE(byteAddressOf("X100000", count).ok); // 32768 in octal
    EXPECT_FALSE(bitAddressOf("M40000").ok);
    EXPECT_EQ(messages, 0);
}

// A value starting at 0x5C00 fits only when it is one byte long, so 0x5C00 is the image's last
// byte; D8999 at 0x624E lies beyond it.
TEST(DeviceName, ImageBounds)
{
    EXPECT_TRUE(isInImage(0x5C00, 1));
    EXPECT_FALSE(isInImage(0x5C00, 2));
    EXPECT_FALSE(isInImage(0x624E, 2)); // D8999
    EXPECT_TRUE(isInBitArea(0x2000));
    EXPECT_FALSE(isInBitArea(0x2727)); // M8999 as a bit
}

} // namespace
