// Direct reads and writes (GetItem with blnWait, SetItem): their frames, and the pause
// handshake that keeps poll frames off the line while they run.

#include "plclinktest.h"

#include <QThread>

namespace {

using namespace plclinktest;

using DirectTest = PlcLinkTest;

struct WriteCase {
    const char *name;
    std::int32_t addr;
    int len;
    std::int32_t value;
    bool contact;
    const char *frame; // command + data
};

TEST_F(DirectTest, WritesSendTheirCommandsAndReachThePlc)
{
    const auto h = connect();
    const WriteCase cases[] = {
        {"bit on", 0x200, 1, 5, true, "700200"},        // Y0, any non-zero value
        {"bit off", 0x200, 1, 0, true, "710200"},
        {"word", 0x1C00, 2, 0x1234, false, "611C00023412"},
        {"negative word", 0x1C02, 2, -1, false, "611C0202FFFF"},
        {"wide value in a word", 0x1C04, 2, 0x12345, false, "611C04024523"},
        {"dword", 0x1A00, 4, 0x12345678, false, "611A000478563412"},
        {"byte keeps its low bits", 0x1C10, 1, 300, false, "611C10012C"},
    };
    for (const auto &c : cases) {
        plc().clearLog();
        EXPECT_TRUE(obj().SetItem(h, c.addr, c.len, c.value, c.contact).value) << c.name;
        const std::string cmd(c.frame, 2);
        EXPECT_EQ(plc().requests(), std::vector{plc::buildRequest(1, cmd, c.frame + 2)}) << c.name;
    }
    plcDo([](auto &m) {
        EXPECT_FALSE(m.bit(0x200));
        EXPECT_EQ(m.value(0x1C00, 2), 0x1234);
        EXPECT_EQ(m.value(0x1C04, 2), 0x2345);
        EXPECT_EQ(m.value(0x1A00, 4), 0x12345678);
        EXPECT_EQ(m.byteAt(0x1C10), 0x2C);
    });
    // A 1-byte write of a value beyond 16 bits is an error of the call, with nothing sent.
    plc().clearLog();
    const auto r = obj().SetItem(h, 0x1C10, 1, 40000, false);
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.error.number, 6);
    EXPECT_TRUE(plc().requests().empty());
}

TEST_F(DirectTest, ReadsWithWaitReadTheBytesAndReduceABitToZeroOrOne)
{
    const auto h = connect();
    plcDo([](auto &m) {
        m.setByte(0x40, 0x02);          // Y1 on
        m.setValue(0x1C00, 2, -2);
        m.setValue(0x1A00, 4, 70000);
        m.setByte(0x1C10, 0xFE);
    });
    const struct {
        std::int32_t addr;
        int len;
        bool contact;
        std::int32_t want;
        const char *data;
    } cases[] = {{0x201, 1, true, 1, "004001"},   {0x200, 1, true, 0, "004001"},
                 {0x1C00, 2, false, -2, "1C0002"}, {0x1A00, 4, false, 70000, "1A0004"},
                 {0x1C10, 1, false, 254, "1C1001"}};
    for (const auto &c : cases) {
        plc().clearLog();
        std::int32_t v = -99;
        EXPECT_TRUE(obj().GetItem(h, c.addr, c.len, v, c.contact, true).value) << c.data;
        EXPECT_EQ(v, c.want) << c.data;
        EXPECT_EQ(plc().requests(), std::vector{plc::buildRequest(1, "51", c.data)});
    }
    // The bytes read went into the image: the value without wait is there, no poll needed.
    std::int32_t v = 0;
    EXPECT_TRUE(obj().GetItem(h, 0x1C00, 2, v, false, false).value);
    EXPECT_EQ(v, -2);
}

TEST_F(DirectTest, LengthsOtherThanOneTwoFourSendNothing)
{
    const auto h = connect();
    std::int32_t v = 7;
    for (int len : {8, 5, 3, 0}) {
        EXPECT_FALSE(obj().GetItem(h, 0x1C00, len, v, false, true).value) << len;
        EXPECT_FALSE(obj().SetItem(h, 0x1C00, len, 1, false).value) << len;
    }
    EXPECT_EQ(v, 7);
    // The next frame on the line is this read's: nothing went out before it.
    EXPECT_TRUE(obj().GetItem(h, 0x1C00, 2, v, false, true).value);
    EXPECT_EQ(plc().requests(), std::vector{readFrame(1, 0x1C00, 2)});
}

TEST_F(DirectTest, FailedExchangeIsFalseWithoutAMessage)
{
    const auto h = connect();
    plcDo([](auto &m) { m.faults().errorFor["61"] = "26"; });
    EXPECT_FALSE(obj().SetItem(h, 0x1C00, 2, 1, false).value);
    plcDo([](auto &m) {
        m.faults().errorFor.clear();
        m.faults().fault = plcsim::Fault::WrongStation;
    });
    std::int32_t v = 0;
    EXPECT_FALSE(obj().GetItem(h, 0x1C00, 2, v, false, true).value);
    EXPECT_TRUE(m_messages.texts().isEmpty());
}

TEST_F(DirectTest, NoPollFrameGoesOutWhileADirectExchangeWaitsForItsReply)
{
    const auto h = connect();
    // Busy polling: several blocks, 20 ms apart; and replies that take a while, so the
    // engine's timer ticks many times while a direct exchange waits.
    for (std::int32_t a : {0x1C00, 0x1C40, 0x1C80, 0x1CC0})
        ASSERT_TRUE(obj().AddItem(h, 1, a, 2, false).value);
    plcDo([](auto &m) { m.faults().delayMs = 60; });
    ASSERT_TRUE(waitForFrames(3));
    for (int i = 0; i < 6; ++i) {
        const std::int32_t value = 100 + i;
        ASSERT_TRUE(obj().SetItem(h, 0x1D00, 2, value, false).value) << i;
        // No events run from here on, so the engine cannot send; whatever went out during
        // the write has reached the simulator once it is done with its delayed replies.
        QThread::msleep(200);
        const auto frames = plc().requests();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(),
                  plc::buildRequest(1, "61", plc::writeRequestData(0x1D00, plc::encodeValue(value, 2))))
            << "write " << i << " was followed by another frame";
        // Let the engine poll again before the next write.
        ASSERT_TRUE(waitForFrames(frames.size() + 1));
    }
}

TEST_F(DirectTest, APendingPollIsResentAndAnsweredBeforeTheDirectExchangeGoesOut)
{
    const auto h = connect();
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(waitForFrames(2));
    // The next poll goes unanswered: the engine waits out its timeout and resends it.
    plcDo([](auto &m) {
        m.faults().fault = plcsim::Fault::Silent;
        m.faults().count = 1;
    });
    ASSERT_TRUE(waitFor([&] { return m_plc->withModel([](auto &m) { return m.faults().count == 0; }); }));
    const std::size_t before = plc().requests().size();
    EXPECT_TRUE(obj().SetItem(h, 0x1C02, 2, 5, false).value);
    const auto frames = plc().requests();
    ASSERT_EQ(frames.size(), before + 2);
    EXPECT_EQ(frames[before], readFrame(1, 0x1C00, 2));
    EXPECT_EQ(frames[before + 1], plc::buildRequest(1, "61", "1C02020500"));
}

TEST_F(DirectTest, DirectExchangeFromInsideAdviseUsesTheQuietLine)
{
    const auto h = connect();
    Recorder &rec = adviseTo(h);
    bool written = false;
    rec.onAdvise = [&] {
        if (!written) {
            written = true;
            EXPECT_TRUE(obj().SetItem(h, 0x1C02, 2, 77, false).value);
        }
    };
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    plcDo([](auto &m) { m.setValue(0x1C00, 2, 1); });
    ASSERT_TRUE(waitFor([&] { return written; }));
    plcDo([](auto &m) { EXPECT_EQ(m.value(0x1C02, 2), 77); });
}

} // namespace
