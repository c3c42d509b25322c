// The Modbus translation as tables: request -> link frame or exception, PLC reply -> response,
// the address map, MBAP framing, and the expected reply length of forwarded frames.

#include "netbridge/modbus.h"
#include "netbridge/replylength.h"
#include "protocol/linkframe.h"

#include <gtest/gtest.h>

using namespace netbridge;

namespace {

// Encodes the low 16 bits of v as two bytes, high byte first: be16(0x1234) gives 0x12 then 0x34,
// and be16(0x10000) gives two zero bytes.
std::string be16(int v)
{
    return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// An MBAP request: transaction 0x1234, protocol 0, length, unit, function, address, value.
std::string request(int function, int address, int value, int unit = 1, std::string extra = {})
{
    // The unit byte leads the PDU, so the MBAP length field counts it: request(3, 0, 2) makes a
    // 6-byte PDU with length 6 and a 12-byte request.
    std::string pdu = std::string(1, static_cast<char>(unit)) + static_cast<char>(function) +
                      be16(address) + be16(value) + extra;
    // Transaction and protocol id are fixed, so every expected response and exception below begins
    // 0x12 0x34 0x00 0x00.
    return be16(0x1234) + be16(0) + be16(static_cast<int>(pdu.size())) + pdu;
}

// The quantity goes in request's value slot, and the byte count plus data go in as extra.
// byteCount defaults to data.size(); it is passed only to build a count that disagrees with the
// data, as the length refusals need.
std::string multiWrite(int function, int address, int quantity, const std::string &data,
                       int byteCount = -1)
{
    return request(function, address, quantity, 1,
                   std::string(1, static_cast<char>(byteCount < 0 ? data.size() : byteCount)) +
                       data);
}

// The expected frame is rebuilt with plc::buildRequest from station, command and data text, so
// rows hold no framing bytes or checksum. The last two rows show stationBox at work: unit 5
// becomes station 00 with box 0 and station 05 with box 1.
struct FrameCase {
    const char *name;
    std::string request;
    int stationBox;
    std::string frame; // request frame without STX/ETX/checksum: station + command + data
    // Reads here expect 10 plus two characters per requested byte (count 04 gives 18, count 80
    // hex, which is 128 bytes, gives 266); every write expects 10.
    int expectedReply;
};

// Each read's data ends in the byte count asked of the PLC, rounded up to whole bytes: 8 coils
// give 01, 9 coils give 02, 64 registers give 80 hex.
const FrameCase kFrameCases[] = {
    {"read_coils_Y0", request(1, 0, 8), 0,
     "00500040"
     "01",
     12},
    {"read_coils_9_is_2_bytes", request(1, 512, 9), 0,
     "00500080"
     "02",
     14},
    {"read_coils_M9000", request(1, 7424, 8), 0,
     "005003E0"
     "01",
     12},
    {"read_inputs_X_area", request(2, 16, 16), 0,
     "00500002"
     "02",
     14},
    {"read_registers_D0", request(3, 0, 2), 0,
     "00501C00"
     "04",
     18},
    {"read_registers_64", request(3, 0, 64), 0,
     "00501C00"
     "80",
     266},
    {"read_registers_T", request(3, 8192, 1), 0,
     "00501400"
     "02",
     14},
    {"read_registers_C200", request(3, 8648, 2), 0,
     "00501A00"
     "04",
     18},
    {"read_registers_D9000", request(3, 8760, 1), 0,
     "00501600"
     "02",
     14},
    {"coil_on_3_is_bit_515", request(5, 3, 0xFF00), 0, "00700203", 10},
    {"coil_off_3_is_bit_515", request(5, 3, 0x0000), 0, "00710203", 10},
    {"register_8759_at_6878", request(6, 8759, 0x1234), 0,
     "00601ADE"
     "02"
     "1234",
     10},
    {"coils_at_8_16_coils", multiWrite(15, 8, 16, "\xA5\x5A"), 0,
     "00600041"
     "02"
     "A55A",
     10},
    {"registers_D0_D1", multiWrite(16, 0, 2, std::string("\x01\x02\x03\x04", 4)), 0,
     "00601C00"
     "04"
     "01020304",
     10},
    {"box_0_unit_5_goes_to_00", request(3, 0, 1, 5), 0,
     "00501C00"
     "02",
     14},
    {"box_1_unit_5_goes_to_05", request(3, 0, 1, 5), 1,
     "05501C00"
     "02",
     14},
};

class ModbusFrames : public ::testing::TestWithParam<FrameCase>
{
};

TEST_P(ModbusFrames, TranslateToTheLinkFrame)
{
    const auto &c = GetParam();
    const auto t = ModbusToPlc(c.request, c.stationBox);
    ASSERT_EQ(t.outcome, ModbusOutcome::Frame) << t.message;
    const std::string body(c.frame);
    // The first two characters are the station in hex, so "05" gives 5; the next two are the
    // command and the rest is data.
    EXPECT_EQ(t.frame, plc::buildRequest(std::stoi(body.substr(0, 2), nullptr, 16),
                                         body.substr(2, 2), body.substr(4)));
    EXPECT_EQ(t.context.expectedReplyLength, c.expectedReply);
    // The context must keep the original MBAP request, because the PlcToModbus tests below build
    // responses and exceptions from it.
    EXPECT_EQ(t.context.request, c.request);
}

INSTANTIATE_TEST_SUITE_P(Table, ModbusFrames, ::testing::ValuesIn(kFrameCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A request that must not reach the PLC: exception is the expected Modbus code (0 for Dropped) and
// message the expected log line, empty when nothing is logged.
struct RefusalCase {
    const char *name;
    std::string request;
    int stationBox;
    ModbusOutcome outcome;
    int exception;
    const char *message;
    bool readLimitLine = false; // the "Read up to 64 components" line goes with it
};

// Codes follow one pattern: 1 for an unsupported function, even when the request is too short; 2
// for address faults (write-protected areas, misaligned coil addresses, areas past the map, ranges
// across two areas, a station box outside 0 to 255); 3 for bad quantities, counts and values. A
// wrong protocol id, no function code or no bytes give Dropped.
const RefusalCase kRefusals[] = {
    {"function_4", request(4, 0, 1), 0, ModbusOutcome::Exception, 1, "Wrong Function!"},
    {"function_4_short", request(4, 0, 1).substr(0, 8), 0, ModbusOutcome::Exception, 1,
     "Wrong Function!"},
    {"coil_write_M9000", request(5, 7424, 0xFF00), 0, ModbusOutcome::Exception, 2,
     "SpecM can't write!"},
    {"coils_write_M9000", multiWrite(15, 7424, 8, "\x01"), 0, ModbusOutcome::Exception, 2,
     "SpecM can't write!"},
    {"register_write_8760", request(6, 8760, 1), 0, ModbusOutcome::Exception, 2,
     "SpecD can't write!"},
    {"registers_write_9015", multiWrite(16, 9015, 1, std::string("\0\1", 2)), 0,
     ModbusOutcome::Exception, 2, "SpecD can't write!"},
    {"coils_at_4", multiWrite(15, 4, 16, "\1\2"), 0, ModbusOutcome::Exception, 2,
     "Wrong Address, Multiple of 8!"},
    {"coils_quantity_12", multiWrite(15, 8, 12, "\1\2"), 0, ModbusOutcome::Exception, 3,
     "Wrong Length, Multiple of 8!"},
    {"coils_count_past_data", multiWrite(15, 8, 16, "\1\2", 200), 0, ModbusOutcome::Exception, 3,
     "Wrong Length!"},
    {"coils_count_3_of_2", multiWrite(15, 8, 16, "\1\2", 3), 0, ModbusOutcome::Exception, 3,
     "Wrong Length!"},
    {"coil_above_map", request(1, 7680, 8), 0, ModbusOutcome::Exception, 2, ""},
    {"register_above_map", request(3, 9016, 1), 0, ModbusOutcome::Exception, 2, ""},
    {"address_32768", request(2, 32768, 8), 0, ModbusOutcome::Exception, 2, ""},
    {"address_65535", request(6, 65535, 1), 0, ModbusOutcome::Exception, 2, ""},
    {"station_box_256", request(3, 0, 1), 256, ModbusOutcome::Exception, 2, ""},
    {"station_box_negative", request(3, 0, 1), -1, ModbusOutcome::Exception, 2, ""},
    {"coil_value_1234", request(5, 3, 0x1234), 0, ModbusOutcome::Exception, 3, ""},
    {"read_zero_registers", request(3, 0, 0), 0, ModbusOutcome::Exception, 3, ""},
    {"read_zero_coils", request(1, 0, 0), 0, ModbusOutcome::Exception, 3, ""},
    {"registers_zero_count", multiWrite(16, 0, 0, ""), 0, ModbusOutcome::Exception, 3, ""},
    {"read_65_registers", request(3, 0, 65), 0, ModbusOutcome::Exception, 3, "", true},
    {"read_125_registers", request(3, 0, 125), 0, ModbusOutcome::Exception, 3, "", true},
    {"read_321_registers", request(3, 0, 321), 0, ModbusOutcome::Exception, 3, "", true},
    {"read_coils_129_bytes", request(1, 513, 1024), 0, ModbusOutcome::Exception, 3, ""},
    {"read_coils_2001", request(2, 0, 2001), 0, ModbusOutcome::Exception, 3, ""},
    {"read_coils_across_Y_M", request(1, 504, 16), 0, ModbusOutcome::Exception, 2, ""},
    {"read_registers_across_D_T", request(3, 8191, 2), 0, ModbusOutcome::Exception, 2, ""},
    {"read_registers_past_map", request(3, 9015, 2), 0, ModbusOutcome::Exception, 2, ""},
    {"registers_write_into_D9000", multiWrite(16, 8759, 2, std::string("\1\2\3\4", 4)), 0,
     ModbusOutcome::Exception, 2, "SpecD can't write!"},
    {"coils_write_into_M9000", multiWrite(15, 7416, 16, "\1\2"), 0, ModbusOutcome::Exception,
     2, "SpecM can't write!"},
    {"coils_write_across_Y_M", multiWrite(15, 504, 16, "\1\2"), 0, ModbusOutcome::Exception, 2,
     ""},
    {"registers_odd_count", multiWrite(16, 0, 2, std::string("\1\2\3", 3)), 0,
     ModbusOutcome::Exception, 3, ""},
    {"registers_count_not_quantity", multiWrite(16, 0, 1, std::string("\1\2\3\4", 4)), 0,
     ModbusOutcome::Exception, 3, ""},
    {"registers_124", multiWrite(16, 0, 124, std::string(248, '\1')), 0,
     ModbusOutcome::Exception, 3, ""},
    {"coils_count_1_of_16", multiWrite(15, 8, 16, "\1\2", 1), 0, ModbusOutcome::Exception, 3,
     "Wrong Length!"},
    {"too_short_for_function_3", request(3, 0, 1).substr(0, 11), 0, ModbusOutcome::Exception, 3,
     ""},
    {"too_short_for_function_15", request(15, 0, 8), 0, ModbusOutcome::Exception, 3, ""},
    {"registers_data_missing", multiWrite(16, 0, 2, std::string("\1\2", 2), 4), 0,
     ModbusOutcome::Exception, 3, ""},
    {"protocol_id_ffff", [] {
         // Only the protocol id is spoiled; the rest stays a valid register write, so the drop can
         // come from that field alone.
         std::string r = request(6, 0, 0x1234);
         r[2] = r[3] = '\xFF';
         return r;
     }(), 0, ModbusOutcome::Dropped, 0, ""},
    {"no_function_code", request(3, 0, 1).substr(0, 7), 0, ModbusOutcome::Dropped, 0, ""},
    {"empty", std::string(), 0, ModbusOutcome::Dropped, 0, ""},
};

class ModbusRefusals : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(ModbusRefusals, GiveTheExceptionAndLogLineAndNoFrame)
{
    const auto &c = GetParam();
    const auto t = ModbusToPlc(c.request, c.stationBox);
    EXPECT_EQ(t.outcome, c.outcome);
    EXPECT_EQ(t.exceptionCode, c.exception);
    EXPECT_EQ(t.message, c.message);
    // Set only for register reads above 64 (65, 125 and 321 here); oversized coil reads give code
    // 3 without it.
    EXPECT_EQ(t.readLimitExceeded, c.readLimitLine);
    // Every refusal, dropped or answered, leaves the frame empty, so nothing is written to the PLC
    // link.
    EXPECT_TRUE(t.frame.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ModbusRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ModbusException, IsNineBytesWithTheFunctionBitSet)
{
    // Transaction and unit come from the request, length is 3 and 0x80 is ORed into the function:
    // function 4, unit 7 and code 1 give 0x84 and the nine bytes below.
    const std::string e = ModbusException(request(4, 0, 1, 7), 1);
    EXPECT_EQ(e, std::string("\x12\x34\x00\x00\x00\x03\x07\x84\x01", 9));
}

// Rows bracket each area. Coils map to base + address / 8 and registers to base + 2 * offset: coil
// 511 gives 64 + 63 = 127, register 8191 gives 7168 + 2 * 8191 = 23550, and register 9015 gives
// 5632 + 2 * 255 = 6142.
TEST(ModbusMap, EdgesOfEveryRow)
{
    const struct {
        int kind, address, byte;
    } rows[] = {{0, 0, 64},      {0, 511, 127},    {0, 512, 128},   {0, 5631, 767},
                {0, 5632, 768},  {0, 6656, 896},   {0, 6912, 928},  {0, 7679, 1023},
                {4, 0, 7168},    {4, 8191, 23550}, {4, 8192, 5120}, {4, 8448, 6144},
                {4, 8648, 6656}, {4, 8760, 5632},  {4, 9015, 6142}};
    for (const auto &r : rows)
        EXPECT_EQ(MapModbusAddress(r.kind, r.address), r.byte) << r.kind << ":" << r.address;
    EXPECT_FALSE(MapModbusAddress(0, 7680));
    EXPECT_FALSE(MapModbusAddress(4, 9016));
    EXPECT_FALSE(MapModbusAddress(0, -1));
    EXPECT_FALSE(MapModbusAddress(2, 0));
}

// A good PLC reply to `frame` carrying `data` (hex characters).
std::string goodReply(int station, const std::string &command, const std::string &data)
{
    // The two characters after the command are the PLC error code, 00 for success; the checksum
    // covers the body up to ETX, not the leading ACK.
    std::string body = plc::hexField(station, 2) + command + "00" + data + plc::ETX;
    return std::string(1, plc::ACK) + body + plc::checksum(body);
}

TEST(PlcToModbus, ReadRepliesBecomeResponsesInPlcByteOrder)
{
    const auto t = ModbusToPlc(request(3, 0, 2), 0);
    const auto r = PlcToModbus(goodReply(1, "50", "34127856"), t.context);
    ASSERT_TRUE(r.good);
    // Length 7 counts unit, function, byte count and four data bytes. The data keep the PLC's
    // order, 34 12 78 56, with no swap per register.
    EXPECT_EQ(r.response, std::string("\x12\x34\x00\x00\x00\x07\x01\x03\x04\x34\x12\x78\x56", 13));
    // Bit 7 of the reply is cleared before the checks, as a 7-bit line would.
    EXPECT_EQ(PlcToModbus(plc::addEvenParity(goodReply(1, "50", "34127856")), t.context).response,
              r.response);
}

TEST(PlcToModbus, BigEndianRegistersSwapEachPairBothWays)
{
    // The second member set to true swaps each register's two bytes in both directions; the same
    // PLC data now read back as 12 34 56 78.
    const ModbusOptions big{0, true};
    const auto read = ModbusToPlc(request(3, 0, 2), big);
    const auto r = PlcToModbus(goodReply(1, "50", "34127856"), read.context);
    ASSERT_TRUE(r.good);
    EXPECT_EQ(r.response.substr(9), std::string("\x12\x34\x56\x78", 4));
    // Writes swap too: 0xABCD goes out as CDAB, and the multiple write of 12 34 56 78 goes out as
    // 34127856.
    EXPECT_EQ(ModbusToPlc(request(6, 0, 0xABCD), big).frame, plc::buildRequest(0, "60", "1C0002CDAB"));
    EXPECT_EQ(ModbusToPlc(multiWrite(16, 0, 2, std::string("\x12\x34\x56\x78", 4)), big).frame,
              plc::buildRequest(0, "60", "1C000434127856"));
}

// Bit reads from any address: the master's first bit is bit 0 of the first response byte,
// bits past the quantity are zero.
TEST(PlcToModbus, BitReadsStartAtTheRequestedBit)
{
    // In coils_3_of_byte_a5, A5 is 10100101, so bits 3, 4 and 5 are 0, 0, 1 and the response byte
    // is 0x04. In coils_6_over_two_bytes, the top two bits of C0 and the bottom two of 03 join
    // into 0x0F.
    const struct {
        const char *name;
        int function, address, quantity;
        std::string frameData; // address + count
        std::string plcData;   // the PLC bytes, hex
        std::string bits;      // response data bytes
    } cases[] = {
        // M290..M292 hold 0 0 1; the whole byte would read 1 1 0.
        {"coils_802_3", 1, 802, 3, "00A401", "13", "\x04"},
        {"coils_3_of_byte_a5", 1, 3, 3, "004001", "A5", "\x04"},
        {"coils_6_over_two_bytes", 1, 6, 4, "004002", "C003", "\x0F"},
        {"inputs_13_10", 2, 13, 10, "000102", "E0FF", "\xFF\x03"},
        {"coils_0_8_whole_byte", 1, 0, 8, "004001", "A5", "\xA5"},
    };
    for (const auto &c : cases) {
        const auto t = ModbusToPlc(request(c.function, c.address, c.quantity), 0);
        ASSERT_EQ(t.outcome, ModbusOutcome::Frame) << c.name;
        // The frame asks only for the bytes holding the wanted bits: 3 bits from bit 3 fit in one
        // byte (count 01), while 4 bits from bit 6 span two (count 02).
        EXPECT_EQ(t.frame, plc::buildRequest(0, "50", c.frameData)) << c.name;
        const auto r = PlcToModbus(goodReply(1, "50", c.plcData), t.context);
        ASSERT_TRUE(r.good) << c.name;
        // substr(8) starts at the byte count, which is the quantity rounded up to bytes: 10 inputs
        // give count 2 and data FF 03.
        EXPECT_EQ(r.response.substr(8), std::string(1, static_cast<char>(c.bits.size())) + c.bits)
            << c.name;
    }
}

TEST(PlcToModbus, WriteRepliesEchoTheRequest)
{
    const auto t = ModbusToPlc(multiWrite(16, 0, 2, std::string("\1\2\3\4", 4)), 0);
    // The PLC's write reply has no data, so the echoed address 0 and quantity 2 must come from the
    // context.
    const auto r = PlcToModbus(goodReply(1, "60", ""), t.context);
    ASSERT_TRUE(r.good);
    EXPECT_EQ(r.response, std::string("\x12\x34\x00\x00\x00\x06\x01\x10\x00\x00\x00\x02", 12));
}

TEST(PlcToModbus, SpoiledRepliesGive0BAndPlcErrorsGive4)
{
    // Station box 1 makes unit 5 into station 05, so here the reply's station is checked, unlike
    // with box 0.
    const auto read = ModbusToPlc(request(3, 0, 1, 5), 1).context; // station checked: unit 5
    const std::string good = goodReply(5, "50", "3412");
    ASSERT_TRUE(PlcToModbus(good, read).good);
    std::string badSum = good;
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    std::string nak = good;
    nak[0] = plc::NAK;
    // Each must give the target-no-response exception built from the stored request, never a
    // partial response.
    const std::string spoiled[] = {
        good.substr(0, good.size() - 1), // length
        nak,                             // ACK
        badSum,                          // checksum
        goodReply(6, "50", "3412"),      // station
        goodReply(5, "51", "3412"),      // command
        goodReply(5, "50", ""),          // a good short reply holds no data for the count
        "",
    };
    for (const auto &c : spoiled) {
        const auto r = PlcToModbus(c, read);
        EXPECT_FALSE(r.good) << c;
        EXPECT_EQ(r.response, ModbusException(read.request, kTargetNoResponse)) << c;
    }
    // Station 05, command 50, error code 12, no data: a well-formed refusal, which gives device
    // failure and keeps "12" in plcError.
    std::string errorBody = std::string("055012") + plc::ETX;
    const std::string errorReply = std::string(1, plc::ACK) + errorBody + plc::checksum(errorBody);
    const auto refused = PlcToModbus(errorReply, read);
    EXPECT_EQ(refused.response, ModbusException(read.request, kDeviceFailure));
    EXPECT_EQ(refused.plcError, "12");
    // Station box 0: the reply's station is not checked.
    const auto any = ModbusToPlc(request(3, 0, 1, 5), 0).context;
    EXPECT_TRUE(PlcToModbus(goodReply(1, "50", "3412"), any).good);
}

TEST(PlcToModbus, TwoRequestsKeepTheirOwnContexts)
{
    const auto first = ModbusToPlc(request(3, 0, 1), 0).context;
    const auto second = ModbusToPlc(request(3, 100, 2), 0).context;
    // The first reply converted with its own context, although the second came later.
    EXPECT_TRUE(PlcToModbus(goodReply(1, "50", "3412"), first).good);
    // The second context expects four data bytes, so the same two-byte reply fails there; each
    // conversion uses only the context it is given.
    EXPECT_FALSE(PlcToModbus(goodReply(1, "50", "3412"), second).good);
}

TEST(MbapFramer, SplitsPipelinedAndJoinsSplitRequests)
{
    const std::string a = request(3, 0, 1), b = request(6, 1, 7);
    MbapFramer framer;
    // The trailing five bytes are short of the six-byte MBAP header, so they stay buffered until
    // the next feed completes them.
    auto out = framer.feed(a + b + a.substr(0, 5));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], a);
    EXPECT_EQ(out[1], b);
    out = framer.feed(a.substr(5));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], a);
    EXPECT_EQ(framer.pending(), 0u);
    // A length field no request can have drops what is buffered.
    out = framer.feed(std::string("\0\1\0\0\xFF\xFF\1\3", 8));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(framer.pending(), 0u);
}

TEST(MbapFramer, StalePartialRequestIsDroppedBeforeTheNextArrival)
{
    const std::string a = request(3, 0, 1);
    MbapFramer framer;
    EXPECT_TRUE(framer.feed(a.substr(0, 4), 1000, 500).empty()); // a truncated header
    EXPECT_TRUE(framer.feed(a.substr(0, 3), 1400, 500).empty()); // still young: glued on
    // Arguments are arrival time and age limit in ms. At 2000 the buffered bytes are over 500 ms
    // old, so they are dropped before a is framed alone.
    auto out = framer.feed(a, 2000, 500);                          // too old: dropped first
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], a);
}

// Each command must give the same length with and without even parity.
TEST(ExpectedReplyLength, ByCommandWithOrWithoutParity)
{
    const struct {
        std::string command, data;
        int length;
    } rows[] = {{"03", "", 14},         {"05", "", 27},       {"07", "", 11},
                {"10", "", 202},        {"12", "", 202},      {"13", "", 24},
                {"15", "", 12},         {"20", "", 25},       {"22", "", 266},
                {"31", "", 266},        {"50", "1C0004", 18}, {"51", "1C0002", 14},
                {"60", "1C000100", 10}, {"70", "0203", 10}};
    for (const auto &r : rows) {
        const std::string plain = plc::buildRequest(1, r.command, r.data);
        EXPECT_EQ(ExpectedReplyLength(plc::addEvenParity(plain)), r.length) << r.command;
        EXPECT_EQ(ExpectedReplyLength(plain), r.length) << r.command;
    }
    EXPECT_EQ(ExpectedReplyLength(std::string("\x10\x30\x31\x35\x30", 5)), 0);
    EXPECT_EQ(ExpectedReplyLength(""), 0);
    // A lone byte 0x82 gives 10, as the write commands do, while the five-byte input and the empty
    // string give 0.
    EXPECT_EQ(ExpectedReplyLength("\x82"), 10);
}

} // namespace
