// Frames, checksums, fields, response checks and values of the link.

#include "protocol/linkframe.h"
#include "protocol/linktexts.h"
#include "protocol/linkvalue.h"

#include "support/linkframes.h"

#include <gtest/gtest.h>

using namespace plc;

namespace {

// Up to seven digits of either case are read; empty, eight-digit, signed, space-padded or non-hex
// fields give -1.
TEST(LinkValue, HexFieldsReadOnlyWhenWhollyHex)
{
    // Fields of a frame from the wire: a short, long or spoiled field is no number at all.
    const struct {
        const char *field;
        int value;
    } cases[] = {{"00", 0},  {"1C00", 0x1C00}, {"ff", 255}, {"FFFFFFF", 0xFFFFFFF}, {"", -1},
                 {"12345678", -1}, {"1G", -1},  {" 1", -1},  {"-1", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(hexNumber(c.field), c.value) << '"' << c.field << '"';
}

// The checksum is the sum's low byte in two hex digits: 512 = 0x200 gives "00", and 500 = 0x1F4
// gives "F4".
TEST(LinkFrame, WorkedExamplesOfTheChecksum)
{
    // Read 2 bytes at 0x1C00 from station 1: the sum is 512, the checksum "00".
    EXPECT_EQ(buildRequest(1, "51", readRequestData(0x1C00, 2)), "\x02" "01511C0002\x03" "00");
    // The reply holding 0x1234: the sum is 500, the checksum "F4", 14 characters in all.
    const std::string reply = testenv::summedFrame(ACK, "0151003412");
    EXPECT_EQ(reply, "\x06" "0151003412\x03" "F4");
    EXPECT_EQ(reply.size(), 14u);
    // The arguments are station, command, status and data; the data is the value 0x1234 with its
    // low byte first.
    EXPECT_EQ(buildResponse(1, "51", "00", "3412"), reply);
    // An error reply has status "12" and no data, so it is only 10 characters long.
    EXPECT_EQ(buildResponse(1, "51", "12"), "\x06" "015112\x03" "2D");
}

// Only the low digits are kept: 0x12345 in 4 digits is "2345", 256 in 2 is "00", and -1 in 2 is
// "FF".
TEST(LinkFrame, FixedWidthHexFieldsKeepTheRightmostDigits)
{
    struct Case {
        std::int64_t value;
        int width;
        const char *text;
    } const cases[] = {
        {0, 2, "00"},    {255, 2, "FF"},    {16, 2, "10"},     {0x1C00, 4, "1C00"},
        {-1, 2, "FF"},   {-1, 4, "FFFF"},   {0x12345, 4, "2345"}, {0x1F4, 2, "F4"},
        {10, 2, "0A"},   {256, 2, "00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hexField(c.value, c.width), c.text) << c.value << " width " << c.width;
}

TEST(LinkFrame, StationsOnTheWire)
{
    // The station is written in characters 1-2, right after the STX.
    EXPECT_EQ(buildRequest(0, "15").substr(1, 2), "00");
    EXPECT_EQ(buildRequest(255, "15").substr(1, 2), "FF");
    EXPECT_EQ(buildRequest(16, "15").substr(1, 2), "10");
    EXPECT_EQ(buildRequest(0x101, "15").substr(1, 2), "01"); // only the low 8 bits
}

TEST(LinkFrame, RequestDataOfTheMemoryAndBitCommands)
{
    // Address "52B0", length "02", then 1234 = 0x04D2 written low byte first as "D204".
    EXPECT_EQ(writeRequestData(0x52B0, encodeValue(1234, 2)), "52B002D204");
    EXPECT_EQ(bitRequestData(0x1F01), "1F01");
    EXPECT_EQ(expectedResponseLength("03"), 14);
    EXPECT_EQ(expectedResponseLength("15"), 12);
    // A read reply is 10 characters plus two per byte read, so 24 bytes give 10 + 48 = 58.
    EXPECT_EQ(expectedResponseLength("51", 24), 58);
    EXPECT_EQ(expectedResponseLength("12"), 202);
    EXPECT_EQ(expectedResponseLength("20"), 25);
    EXPECT_EQ(expectedResponseLength("61"), 10);
}

struct CheckCase {
    const char *name;
    std::string response;
    int expectedLength;
    LinkResult result;
    const char *plcError;
};

// Returns a copy of the frame with one character replaced; kGood and kError12 stay unchanged.
std::string corruptAt(std::string s, std::size_t index, char c)
{
    s[index] = c;
    return s;
}

const std::string kGood = testenv::summedFrame(ACK, "0151003412");
const std::string kError12 = testenv::summedFrame(ACK, "015112");

// Indices in kGood: 11 is the ETX and 13 the last checksum digit; in the 10-character kError12, 7
// is the ETX and 9 the last checksum digit. An error reply that is shorter than the 14 characters
// expected is still read as PlcError.
const CheckCase kChecks[] = {
    {"good", kGood, 14, LinkResult::Ok, ""},
    {"empty", "", 14, LinkResult::NoResponse, ""},
    {"eleven_of_fourteen", kGood.substr(0, 11), 14, LinkResult::WrongLength, ""},
    {"nak_first", corruptAt(kGood, 0, NAK), 14, LinkResult::NoAck, ""},
    {"stx_first", corruptAt(kGood, 0, STX), 14, LinkResult::NoAck, ""},
    {"other_station", testenv::summedFrame(ACK, "0251003412"), 14, LinkResult::WrongStation, ""},
    {"other_command", testenv::summedFrame(ACK, "0150003412"), 14, LinkResult::WrongCommand, ""},
    {"no_etx", corruptAt(kGood, 11, 'X'), 14, LinkResult::NoEtx, ""},
    {"bad_checksum", corruptAt(kGood, 13, '5'), 14, LinkResult::BadChecksum, ""},
    {"error_reply_to_a_read", kError12, 14, LinkResult::PlcError, "12"},
    {"error_reply_bad_checksum", corruptAt(kError12, 9, '0'), 14, LinkResult::BadChecksum, ""},
    {"error_reply_no_etx", corruptAt(kError12, 7, '0'), 14, LinkResult::NoEtx, ""},
    {"write_acknowledged", testenv::summedFrame(ACK, "016100"), 10, LinkResult::Ok, ""},
    // A whole good frame of 10 characters passes every check even where data was asked for;
    // it carries no data, which the callers that decode data refuse.
    {"good_status_without_data", testenv::summedFrame(ACK, "015100"), 14, LinkResult::Ok, ""},
    {"good_status_without_data_bad_checksum", corruptAt(testenv::summedFrame(ACK, "015100"), 9, '0'), 14, LinkResult::BadChecksum, ""},
    {"station_checked_before_command", testenv::summedFrame(ACK, "0299003412"), 14, LinkResult::WrongStation, ""},
    {"length_checked_before_ack", "\x15" "0151003412\x03", 14, LinkResult::WrongLength, ""},
};

class ResponseChecks : public ::testing::TestWithParam<CheckCase>
{
};

TEST_P(ResponseChecks, FirstFailingTestDecides)
{
    const CheckCase &c = GetParam();
    // A reply whose command field reads "61" is checked against command "61", and every other
    // reply against "51".
    const bool isWrite = c.response.size() > 4 && c.response.substr(3, 2) == "61";
    const auto check = checkResponse(c.response, "01", isWrite ? "61" : "51", c.expectedLength);
    EXPECT_EQ(check.result, c.result);
    EXPECT_EQ(check.plcError, c.plcError);
}

INSTANTIATE_TEST_SUITE_P(LinkFrame, ResponseChecks, ::testing::ValuesIn(kChecks),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LinkFrame, ResponseDataSitsBetweenStatusAndEtx)
{
    // The data is whatever lies between the two status characters and the ETX, so a reply with an
    // error status, or no reply at all, gives an empty string.
    EXPECT_EQ(responseData(kGood), "3412");
    EXPECT_EQ(responseData(kError12), "");
    EXPECT_EQ(responseData(""), "");
}

// Each byte is two hex characters, low byte first, and the result is signed at the given length:
// "0080" is 0x8000, which is -32768. Data that does not fill the length exactly, non-hex data, or
// a length of 3 gives no value.
TEST(LinkValue, DecodingReadsLeastSignificantByteFirstAndSigned)
{
    struct Case {
        const char *data;
        int len;
        std::int32_t value;
    } const cases[] = {
        {"FF", 1, 255},          {"FFFF", 2, -1},          {"FFFFFFFF", 4, -1},
        {"3412", 2, 0x1234},     {"78563412", 4, 0x12345678}, {"0080", 2, -32768},
        {"0001", 2, 256},        {"ff", 1, 255},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decodeValue(c.data, c.len), c.value) << c.data;
    EXPECT_FALSE(decodeValue("12", 2).has_value());
    EXPECT_FALSE(decodeValue("1G", 1).has_value());
    EXPECT_FALSE(decodeValue("1234", 3).has_value());
}

TEST(LinkValue, EncodingKeepsTheLowBytesLeastSignificantFirst)
{
    EXPECT_EQ(encodeValue(-1, 2), "FFFF");
    EXPECT_EQ(encodeValue(0x12345, 2), "4523");
    EXPECT_EQ(encodeValue(0x12345678, 4), "78563412");
    EXPECT_EQ(encodeValue(1234, 2), "D204");
    // 300 is 0x12C, so its single byte is "2C".
    EXPECT_EQ(encodeValue(300, 1), "2C");
}

// Byte addresses up to 0x07FF hold 1-byte values and 0x0801 has no known length; values from
// 0x1A00 through 0x1ADE are 4 bytes long, and those at 0x1AE0 and 0x1C00 are 2.
TEST(LinkValue, LengthOfAValueKnownOnlyByItsAddress)
{
    EXPECT_EQ(valueLengthAt(0x0000), 1);
    EXPECT_EQ(valueLengthAt(0x07FF), 1);
    EXPECT_EQ(valueLengthAt(0x0801), 0);
    EXPECT_EQ(valueLengthAt(0x1C00), 2);
    EXPECT_EQ(valueLengthAt(0x1A00), 4);
    EXPECT_EQ(valueLengthAt(0x1ADE), 4);
    EXPECT_EQ(valueLengthAt(0x1AE0), 2);
}

TEST(LinkFrame, OwnParitySetsBitSevenForAnOddCountOfOnes)
{
    // '1' is 0x31, which has three one bits, so bit 7 is set and gives 0xB1; '0' is 0x30, which
    // has two one bits and stays as it is.
    EXPECT_EQ(static_cast<unsigned char>(withEvenParity('1')), 0xB1);
    EXPECT_EQ(static_cast<unsigned char>(withEvenParity('0')), 0x30);
    EXPECT_EQ(stripParity("\xB1\x30"), "10");
    // Every 7-bit character comes back unchanged.
    for (int c = 0; c < 128; ++c)
        EXPECT_EQ(stripParity(addEvenParity(std::string(1, static_cast<char>(c))))[0], c);
}

TEST(LinkTexts, EveryResultAndPlcErrorHasItsText)
{
    EXPECT_EQ(linkResultText(LinkResult::NoResponse, "", Language::English),
              "PLC is no response! Please check PLC power, connector or Station Number!");
    EXPECT_EQ(linkResultText(LinkResult::BadChecksum, "", Language::English),
              "Checksum of received data is wrong!");
    EXPECT_EQ(linkResultText(LinkResult::PlcError, "36", Language::English),
              "Sector Number for access to data bank is out of range!");
    // Some PLC error codes have no English text; code "30" in Traditional Chinese falls back to
    // "PLC Echo 30".
    EXPECT_EQ(plcErrorText("28", Language::English), "");
    EXPECT_EQ(plcErrorText("31", Language::English), "");
    EXPECT_EQ(plcErrorText("30", Language::TraditionalChinese), "PLC Echo 30");
    // Every result other than Ok and PlcError has a text in each of the three languages, while Ok
    // has none.
    for (auto r : {LinkResult::NoResponse, LinkResult::WrongLength, LinkResult::NoAck,
                   LinkResult::WrongStation, LinkResult::WrongCommand, LinkResult::NoEtx,
                   LinkResult::BadChecksum})
        for (auto l : {Language::English, Language::TraditionalChinese, Language::SimplifiedChinese})
            EXPECT_FALSE(linkResultText(r, "", l).empty()) << static_cast<int>(r);
    EXPECT_EQ(linkResultText(LinkResult::Ok, "", Language::English), "");
}

} // namespace
