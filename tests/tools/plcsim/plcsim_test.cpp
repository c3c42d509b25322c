// The simulated PLC answers as a PLC does, and garbage never stops it.

#include "platform/linkexchange.h"
#include "platform/serialline.h"
#include "plcmodel.h"
#include "ptyplc.h"
#include "protocol/linkframe.h"
#include "support/testenv.h"

#include "support/linkframes.h"

#include <gtest/gtest.h>

using namespace plc;

namespace {

// A nullopt reply means the model must not answer at all.
struct SimCase {
    const char *name;
    std::string request;
    std::optional<std::string> reply;
};

// Changes the last character to '1' if it was '0' and otherwise to '0', so the frame no longer
// matches its sum and draws error 11.
std::string withBadChecksum(std::string f)
{
    f.back() = f.back() == '0' ? '1' : '0';
    return f;
}

// The 2-byte value 0x1234 at 0x1C00 comes back low byte first as "3412"; requests to station 0 are
// answered with "00" in the reply, and station 2 gets none. A 2-byte read at 0x5C00 is refused
// with 10 while a 1-byte read there succeeds, so 0x5C00 is the image's last byte.
TEST(PlcModel, AnswersEveryLinkCommand)
{
    plcsim::PlcModel m;
    m.setStation(1);
    m.setStatusWord(0x0031);
    m.setValue(0x1C00, 2, 0x1234);
    const SimCase cases[] = {
        {"status", buildRequest(1, "03"), testenv::summedFrame(ACK, "01030000" "31")},
        {"station", buildRequest(1, "15"), testenv::summedFrame(ACK, "01150001")},
        {"station_to_00", buildRequest(0, "15"), testenv::summedFrame(ACK, "00150001")},
        {"read_50", buildRequest(1, "50", "1C0002"), testenv::summedFrame(ACK, "0150003412")},
        {"read_51", buildRequest(1, "51", "1C0002"), testenv::summedFrame(ACK, "0151003412")},
        {"read_from_00", buildRequest(0, "50", "1C0002"), testenv::summedFrame(ACK, "0050003412")},
        {"other_station", buildRequest(2, "51", "1C0002"), std::nullopt},
        {"unknown_command", buildRequest(1, "99"), testenv::summedFrame(ACK, "019912")},
        {"bad_checksum", withBadChecksum(buildRequest(1, "51", "1C0002")), testenv::summedFrame(ACK, "015111")},
        {"read_past_image", buildRequest(1, "51", "5C0002"), testenv::summedFrame(ACK, "015110")},
        {"last_byte", buildRequest(1, "51", "5C0001"), testenv::summedFrame(ACK, "01510000")},
    };
    for (const SimCase &c : cases)
        EXPECT_EQ(m.respond(c.request), c.reply) << c.name;
}

TEST(PlcModel, WritesReachMemory)
{
    plcsim::PlcModel m;
    // Data goes low byte first: D204 is 0x04D2 = 1234, and 78563412 is 0x12345678.
    EXPECT_EQ(m.respond(buildRequest(1, "61", "52B002D204")), testenv::summedFrame(ACK, "016100"));
    EXPECT_EQ(m.value(0x52B0, 2), 1234);
    EXPECT_EQ(m.respond(buildRequest(1, "60", "1A000478563412")), testenv::summedFrame(ACK, "016000"));
    EXPECT_EQ(m.value(0x1A00, 4), 0x12345678);
    // Bit 0x201 lives in byte 0x201 / 8 = 0x40 as bit 1, so that byte reads 0x02.
    EXPECT_EQ(m.respond(buildRequest(1, "70", "0201")), testenv::summedFrame(ACK, "017000"));
    EXPECT_TRUE(m.bit(0x201));
    EXPECT_EQ(m.byteAt(0x40), 0x02);
    EXPECT_EQ(m.respond(buildRequest(1, "71", "0201")), testenv::summedFrame(ACK, "017100"));
    EXPECT_FALSE(m.bit(0x201));
    // A count that disagrees with the data is refused and nothing is written.
    EXPECT_EQ(m.respond(buildRequest(1, "61", "1C000301")), testenv::summedFrame(ACK, "016110"));
    EXPECT_EQ(m.value(0x1C00, 2), 0);
}

TEST(PlcModel, InjectedFaultsSpoilOnlyAsManyRepliesAsAsked)
{
    plcsim::PlcModel m;
    // With count 2, only the first two requests go unanswered and the third is served normally.
    m.faults().fault = plcsim::Fault::Silent;
    m.faults().count = 2;
    EXPECT_FALSE(m.respond(buildRequest(1, "15")));
    EXPECT_FALSE(m.respond(buildRequest(1, "15")));
    EXPECT_TRUE(m.respond(buildRequest(1, "15")));
}

TEST(FrameReader, GarbageAndBrokenFramesNeverHideTheNextGoodFrame)
{
    // Of all the input, only two frames come out: the one that restarts after the cut-off STX and
    // the one split over two feeds. The noise, the 5000 A's and the overlong B frame are dropped,
    // and the frame arrives without the parity bits added on the wire.
    plcsim::FrameReader reader;
    std::vector<std::string> frames;
    const auto collect = [&](std::string_view f) { frames.emplace_back(f); };
    const std::string good = buildRequest(1, "15");
    reader.feed("noise\x03\x06", collect);
    reader.feed("\x02" "01", collect);           // a frame cut off ...
    reader.feed(addEvenParity(good), collect);   // ... and a new STX starts over
    reader.feed(std::string(5000, 'A'), collect);
    reader.feed("\x02" + std::string(2000, 'B'), collect); // overlong frame dropped
    reader.feed(good.substr(0, 4), collect);     // split over two reads
    reader.feed(good.substr(4), collect);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], good);
    EXPECT_EQ(frames[1], good);
}

TEST(PtyPlc, KeepsAnsweringAfterGarbageOnTheLine)
{
    testenv::TempConfig config;
    plcsim::PtyPlc plc;
    ASSERT_TRUE(plc.isValid()) << plc.error();
    platform::SerialLine line;
    ASSERT_TRUE(line.openDevice(QString::fromStdString(plc.devicePath()), "19200,e,7,1"));
    // The length of 15 is given so that the embedded zero byte is written too; the exchange that
    // follows must still get station "01".
    ASSERT_TRUE(line.write(QByteArray("\x02\xff\x00garbage\x03zz\x02\x02", 15)));
    const auto r = platform::exchange(line, 1, "15", {}, 12, {5000, 1, false, false, false, false});
    EXPECT_EQ(r.result, LinkResult::Ok);
    EXPECT_EQ(r.data(), "01");
}

} // namespace
