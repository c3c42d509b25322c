// The poll engine against the simulated PLC: block forming, retries of a silent PLC,
// change detection and Advise calls, and the bounds of the tables.

#include "plclinktest.h"

namespace {

using namespace plclinktest;

// ---------------------------------------------------------------- block forming

struct Registration {
    std::int32_t addr;
    int len;
    bool contact;
};

struct BlockCase {
    const char *name;
    std::vector<Registration> items;
    std::vector<std::string> requestData; // one pass over the image, in order
};

void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

class BlockForming : public PlcLinkTest, public ::testing::WithParamInterface<BlockCase>
{
};

TEST_P(BlockForming, ReadsTheMarkedSpanOfEach24ByteWindow)
{
    const auto h = connect();
    for (const auto &r : GetParam().items)
        ASSERT_TRUE(obj().AddItem(h, 1, r.addr, r.len, r.contact).value);
    const auto &want = GetParam().requestData;
    // Two passes: the second starts again at the lowest block.
    ASSERT_TRUE(waitForFrames(2 * want.size()));
    const auto frames = plc().requests();
    for (std::size_t i = 0; i < 2 * want.size(); ++i)
        EXPECT_EQ(frames[i], plc::buildRequest(1, "51", want[i % want.size()])) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockForming,
    ::testing::Values(
        BlockCase{"first_and_last_byte_of_a_window", {{0x1C00, 1, false}, {0x1C17, 1, false}},
                  {"1C0018"}},
        BlockCase{"one_byte_past_the_window", {{0x1C00, 1, false}, {0x1C18, 1, false}},
                  {"1C0001", "1C1801"}},
        BlockCase{"last_byte_of_the_image", {{0x5C00, 1, false}}, {"5C0001"}},
        BlockCase{"word_and_bits", {{0x1C00, 2, false}, {0x401, 1, true}, {0x40F, 1, true}},
                  {"008002", "1C0002"}},
        BlockCase{"sparse_words_share_a_window",
                  {{0x1C00, 2, false}, {0x1C10, 2, false}, {0x1C30, 4, false}},
                  {"1C0012", "1C3004"}},
        // A value the window's end would cut is read whole by the next block, so its words
        // never come from two replies.
        BlockCase{"double_word_across_the_window",
                  {{0x1C00, 2, false}, {0x1C16, 4, false}}, {"1C0002", "1C1604"}},
        BlockCase{"word_across_the_window", {{0x1C00, 1, false}, {0x1C17, 2, false}},
                  {"1C0001", "1C1702"}},
        BlockCase{"double_word_ending_the_window", {{0x1C00, 2, false}, {0x1C14, 4, false}},
                  {"1C0018"}}),
    [](const auto &info) { return std::string(info.param.name); });

using PollTest = PlcLinkTest;

TEST_F(PollTest, NothingRegisteredSendsNothing)
{
    connect();
    ASSERT_TRUE(waitTicks(5));
    EXPECT_TRUE(plc().requests().empty());

    // Removing the last registration stops the polling of that byte again.
    const auto h = plclink::makeStationHandle(kPort, 1, 0);
    ASSERT_TRUE(obj().AddItem(h, 1, 0x400, 1, true).value);
    ASSERT_TRUE(obj().AddItem(h, 2, 0x401, 1, true).value);
    ASSERT_TRUE(waitForFrames(1));
    ASSERT_TRUE(obj().RemoveItem(h, 0x400, 1, true).value);
    ASSERT_TRUE(obj().RemoveItem(h, 0x401, 1, true).value);
    ASSERT_TRUE(waitTicks(3));
    plc().clearLog();
    ASSERT_TRUE(waitTicks(5));
    EXPECT_TRUE(plc().requests().empty());
}

// ---------------------------------------------------------------- a silent PLC

// A reply that comes complete after the last attempt timed out, before the next tick,
// still counts: it is checked, stored and reported, and the station communicates again.
TEST_F(PollTest, ACompleteReplyAfterTheLastTimeoutIsStillTaken)
{
    const auto h = connect();
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    Recorder &rec = adviseTo(h);
    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::Silent; });
    std::int32_t v = 0;
    ASSERT_TRUE(waitFor([&] { return !obj().GetItem(h, 0x1C00, 2, v, false, false).value; }, 10000));
    const std::size_t sent = plc().requests().size();
    ASSERT_EQ(plc().requests().back(), readFrame(1, 0x1C00, 2));
    plc().inject(plc::buildResponse(1, "51", "00", plc::encodeValue(1234, 2)));
    ASSERT_TRUE(waitFor([&] { return obj().GetItem(h, 0x1C00, 2, v, false, false).value; }));
    EXPECT_EQ(v, 1234);
    EXPECT_EQ(plc().requests().size(), sent); // taken before any new request went out
    EXPECT_EQ(rec.calls, (std::vector<AdviseCall>{{h, 1, 0x1C00, 2, 1234, false}}));
}


TEST_F(PollTest, SilentPlcGetsEachRequestFourTimesThenTheStationIsNotCommunicating)
{
    const auto h = connect();
    // Two blocks, so the frames show where one request's attempts end.
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(obj().AddItem(h, 2, 0x5C00, 1, false).value);
    plcDo([](auto &m) { m.setValue(0x1C00, 2, 42); });
    std::int32_t v = 0;
    ASSERT_TRUE(waitFor([&] { return obj().GetItem(h, 0x1C00, 2, v, false, false).value && v == 42; }));

    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::Silent; });
    ASSERT_TRUE(waitFor([&] { return !obj().GetItem(h, 0x1C00, 2, v, false, false).value; }, 10000));
    // The station turned not communicating at the 4th timeout of one request; the next
    // request is a second away.
    const auto frames = plc().requests();
    ASSERT_GE(frames.size(), 5u);
    const std::string silent = frames.back();
    EXPECT_TRUE(silent == readFrame(1, 0x1C00, 2) || silent == readFrame(1, 0x5C00, 1)) << silent;
    for (std::size_t i = frames.size() - 4; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], silent) << "attempt " << i;
    EXPECT_NE(frames[frames.size() - 5], silent);
    EXPECT_EQ(v, 42); // the image keeps the last value read
    EXPECT_TRUE(m_messages.texts().isEmpty());

    plcDo([](auto &m) {
        m.faults().fault = plcsim::Fault::None;
        m.setValue(0x1C00, 2, 43);
    });
    EXPECT_TRUE(waitFor([&] { return obj().GetItem(h, 0x1C00, 2, v, false, false).value && v == 43; }));
}

TEST_F(PollTest, BadRepliesAreResentAndAGoodOneEndsTheRetries)
{
    const auto h = connect();
    plcDo([](auto &m) {
        m.setValue(0x1C00, 2, 7);
        m.faults().fault = plcsim::Fault::BadChecksum;
        m.faults().count = 2;
    });
    Recorder &rec = adviseTo(h);
    ASSERT_TRUE(obj().AddItem(h, 5, 0x1C00, 2, false).value);
    ASSERT_TRUE(waitFor([&] { return !rec.calls.empty(); }));
    EXPECT_EQ(rec.calls.front(), (AdviseCall{h, 5, 0x1C00, 2, 7, false}));
    const auto frames = plc().requests();
    ASSERT_GE(frames.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(frames[static_cast<std::size_t>(i)], readFrame(1, 0x1C00, 2));
}

// ---------------------------------------------------------------- Advise

TEST_F(PollTest, FirstPollReportsNonZeroRegisteredValuesOnceAndBitsLowestFirst)
{
    const auto h = connect();
    plcDo([](auto &m) {
        m.setByte(0x80, 0x07);          // M0, M1, M2 on; only M0 and M1 are registered
        m.setByte(0x00, 0x01);          // X0 on, X1 off
        m.setValue(0x1C00, 2, 5);       // D0
        m.setValue(0x1C02, 2, 0);       // D1 stays zero
        m.setValue(0x1A00, 4, -100000); // C200
    });
    Recorder &rec = adviseTo(h);
    const Registration regs[] = {{0x400, 1, true}, {0x401, 1, true}, {0, 1, true},
                                 {1, 1, true},     {0x1C00, 2, false}, {0x1C02, 2, false},
                                 {0x1A00, 4, false}};
    std::int32_t item = 10;
    for (const auto &r : regs)
        ASSERT_TRUE(obj().AddItem(h, item++, r.addr, r.len, r.contact).value);
    // Two full passes over the image.
    ASSERT_TRUE(waitForFrames(8));
    // The upper half of a 32-bit counter starts at an even address of the counter area, so
    // its change is also reported there, as a 4-byte value nobody registered (item 0).
    const std::vector<AdviseCall> want{
        {h, 12, 0, 1, 1, true},           {h, 10, 0x400, 1, 1, true},
        {h, 11, 0x401, 1, 1, true},       {h, 0, 0x1A02, 4, 0xFFFE, false},
        {h, 16, 0x1A00, 4, -100000, false}, {h, 14, 0x1C00, 2, 5, false}};
    EXPECT_EQ(rec.calls, want);
}

TEST_F(PollTest, ChangeInTheHighByteIsOneCallAtTheWordWithTheWholeValue)
{
    const auto h = connect();
    plcDo([](auto &m) { m.setValue(0x1C00, 2, 0x00FF); });
    Recorder &rec = adviseTo(h);
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(waitFor([&] { return rec.calls.size() == 1; }));
    plcDo([](auto &m) { m.setValue(0x1C00, 2, 0x0100); });
    ASSERT_TRUE(waitFor([&] { return rec.calls.size() >= 2; }));
    plcDo([](auto &m) { m.setValue(0x1C00, 2, -2); });
    ASSERT_TRUE(waitFor([&] { return rec.calls.size() >= 3; }));
    ASSERT_TRUE(waitForFrames(plc().requests().size() + 2)); // no further calls follow
    const std::vector<AdviseCall> want{{h, 1, 0x1C00, 2, 255, false},
                                       {h, 1, 0x1C00, 2, 256, false},
                                       {h, 1, 0x1C00, 2, -2, false}};
    EXPECT_EQ(rec.calls, want);
}

TEST_F(PollTest, UnregisteredBitsAndBytesOfAPolledBlock)
{
    const auto h = connect();
    Recorder &rec = adviseTo(h);
    ASSERT_TRUE(obj().AddItem(h, 1, 0x400, 1, true).value);   // M0
    ASSERT_TRUE(obj().AddItem(h, 2, 0x1C00, 2, false).value); // D0
    ASSERT_TRUE(obj().AddItem(h, 3, 0x1C04, 2, false).value); // D2; D1 between is read too
    ASSERT_TRUE(waitForFrames(2));
    plcDo([](auto &m) {
        m.setByte(0x80, 0xFE);    // every bit but the registered M0
        m.setValue(0x1C02, 2, 9); // D1
    });
    const std::size_t seen = plc().requests().size();
    ASSERT_TRUE(waitForFrames(seen + 4));
    // Bytes between two registered values are reported with item 0; unmarked bits never.
    EXPECT_EQ(rec.calls, (std::vector<AdviseCall>{{h, 0, 0x1C02, 2, 9, false}}));
}

TEST_F(PollTest, SecondRegistrationAtAnAddressReplacesTheItemHandle)
{
    const auto h = connect();
    Recorder &rec = adviseTo(h);
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(obj().AddItem(h, 2, 0x1C00, 2, false).value);
    plcDo([](auto &m) { m.setValue(0x1C00, 2, 3); });
    ASSERT_TRUE(waitFor([&] { return !rec.calls.empty(); }));
    EXPECT_EQ(rec.calls.front().hItem, 2);
}

TEST_F(PollTest, AdviseOffOrUnregisteredMeansNoCalls)
{
    const auto h = connect();
    Recorder &rec = adviseTo(h);
    ASSERT_TRUE(obj().RegAdivse(h, "test", &rec, false).value);
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    plcDo([](auto &m) { m.setValue(0x1C00, 2, 3); });
    ASSERT_TRUE(waitForFrames(3));
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(PollTest, EachSlotGetsTheRepliesToItsOwnRequests)
{
    // The same station connected twice. A block at the end of the image is the last of its
    // pass: the engine moves on to the next slot as soon as it is sent, before its reply.
    const auto h0 = connect();
    const auto h1 = obj().Connect(kPort, 1, 19200).value;
    ASSERT_EQ(h1, h0 + 1);
    Recorder &rec0 = adviseTo(h0);
    Recorder &rec1 = adviseTo(h1);
    ASSERT_TRUE(obj().AddItem(h0, 7, 0x5C00, 1, false).value);
    ASSERT_TRUE(obj().AddItem(h1, 8, 0x1C00, 2, false).value);
    plcDo([](auto &m) {
        m.setByte(0x5C00, 5);
        m.setValue(0x1C00, 2, 6);
    });
    ASSERT_TRUE(waitFor([&] { return !rec0.calls.empty() && !rec1.calls.empty(); }));
    ASSERT_TRUE(waitForFrames(plc().requests().size() + 4));
    // An even address from 0x800 reports two bytes; the one past the image reads as zero.
    EXPECT_EQ(rec0.calls, (std::vector<AdviseCall>{{h0, 7, 0x5C00, 2, 5, false}}));
    EXPECT_EQ(rec1.calls, (std::vector<AdviseCall>{{h1, 8, 0x1C00, 2, 6, false}}));
}

TEST_F(PollTest, AThrowingAdviseEndsThatReplyOnlyAndPollingGoesOn)
{
    const auto h = connect();
    Recorder &rec = adviseTo(h);
    bool thrown = false;
    rec.onAdvise = [&] {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("client failure");
        }
    };
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(obj().AddItem(h, 2, 0x1C02, 2, false).value);
    plcDo([](auto &m) {
        m.setValue(0x1C00, 2, 1);
        m.setValue(0x1C02, 2, 2);
    });
    // D1 comes first (highest address first) and throws; the rest of that reply is dropped,
    // so D0 is taken and reported by the next poll.
    ASSERT_TRUE(waitFor([&] { return rec.calls.size() >= 2; }));
    plcDo([](auto &m) { m.setValue(0x1C00, 2, 11); });
    ASSERT_TRUE(waitFor([&] { return rec.calls.size() >= 3; }));
    EXPECT_EQ(rec.calls, (std::vector<AdviseCall>{{h, 2, 0x1C02, 2, 2, false},
                                                  {h, 1, 0x1C00, 2, 1, false},
                                                  {h, 1, 0x1C00, 2, 11, false}}));
}

// ---------------------------------------------------------------- bounds of the tables

using BoundsTest = PlcLinkTest;

TEST_F(BoundsTest, AddressesOutsideTheTablesFailWithAMessageAndTouchNothing)
{
    const auto h = connect();
    obj().put_blnShowMsgBox(false);
    const struct {
        const char *what;
        std::int32_t addr;
        int len;
        bool contact;
    } cases[] = {
        {"D8999", 0x624E, 2, false},      {"M8999 bit", 0x2727, 1, true},
        {"word at the last byte", 0x5C00, 2, false}, {"negative byte", -2, 2, false},
        {"negative bit", -1, 1, true},    {"bit past the area", 0x2001, 1, true},
    };
    const QString outside = "The address is outside the PLC memory image!";
    for (const auto &c : cases) {
        EXPECT_FALSE(obj().AddItem(h, 1, c.addr, c.len, c.contact).value) << c.what;
        EXPECT_EQ(obj().get_strErrMsg(), outside) << c.what;
        EXPECT_FALSE(obj().RemoveItem(h, c.addr, c.len, c.contact).value) << c.what;
        std::int32_t v = 0;
        EXPECT_FALSE(obj().GetItem(h, c.addr, c.len, v, c.contact, false).value) << c.what;
        EXPECT_FALSE(obj().GetItem(h, c.addr, c.len, v, c.contact, true).value) << c.what;
        EXPECT_FALSE(obj().SetItem(h, c.addr, c.len, 1, c.contact).value) << c.what;
    }
    ASSERT_TRUE(waitTicks(3));
    EXPECT_TRUE(plc().requests().empty());

    // The edges themselves are inside.
    EXPECT_TRUE(obj().AddItem(h, 1, 0x5C00, 1, false).value);
    EXPECT_TRUE(obj().AddItem(h, 2, 0x2000, 1, true).value);
    EXPECT_TRUE(obj().AddItem(h, 3, 0x5BFF, 2, false).value);
}

TEST_F(BoundsTest, HandlesOfPortSeventeenAndAboveFailCleanly)
{
    connect();
    for (std::int32_t h : {17 * 4096 + 16, 20 * 4096 + 16, 0x7FFF0000}) {
        m_messages.clear();
        std::int32_t v = 0;
        EXPECT_FALSE(obj().GetItem(h, 0x1C00, 2, v, false, true).value);
        EXPECT_FALSE(obj().GetItem(h, 0x1C00, 2, v, false, false).value);
        EXPECT_FALSE(obj().SetItem(h, 0x1C00, 2, 1, false).value);
        EXPECT_FALSE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
        EXPECT_FALSE(obj().RemoveItem(h, 0x1C00, 2, false).value);
        EXPECT_FALSE(obj().RegAdivse(h, "x", nullptr, true).value);
        EXPECT_FALSE(obj().Disconnect(h).value);
        EXPECT_EQ(m_messages.texts(),
                  QStringList(6, "COM Port doesn't open or COM Port is 1~16!"));
    }
    EXPECT_TRUE(plc().requests().empty());
}

} // namespace

namespace {

using namespace plclinktest;

TEST_F(PollTest, AFailedWriteInsideATickIsShownAsErrorNumberAndDescription)
{
    const auto h = connect();
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(waitForFrames(1));
    m_plc.reset(); // the line is gone: writes on it fail
    ASSERT_TRUE(waitFor([&] { return !m_messages.messages().isEmpty(); }, 10000));
    const auto &m = m_messages.messages().front();
    EXPECT_TRUE(m.text.startsWith("Error 57: ")) << m.text.toStdString();
    EXPECT_EQ(m.title, "plclink");
    EXPECT_EQ(m.icon, platform::MessageIcon::Critical);
}

// The simulator stops and starts again on a new device under the same COM number, as a
// replugged adapter would: polling comes back on its own, and the failure is shown once.
TEST_F(PollTest, ALineThatFailsIsReopenedByTheNextRequest)
{
    const auto h = connect();
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    auto &advised = adviseTo(h);
    ASSERT_TRUE(waitForFrames(1));
    m_plc.reset();
    ASSERT_TRUE(waitFor([&] { return !m_messages.messages().isEmpty(); }, 10000));
    m_plc = std::make_unique<plcsim::PtyPlc>(
        plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true});
    ASSERT_TRUE(platform::setSerialDevice(kPort, QString::fromStdString(m_plc->devicePath())));
    plcDo([](auto &m) { m.setValue(0x1C00, 2, 4321); });
    ASSERT_TRUE(waitFor([&] {
        return std::any_of(advised.calls.begin(), advised.calls.end(),
                           [](const auto &c) { return c.lngVal == 4321; });
    }, 20000));
    std::int32_t v = 0;
    EXPECT_TRUE(obj().GetItem(h, 0x1C00, 2, v, false, true).value);
    EXPECT_EQ(v, 4321);
    EXPECT_EQ(m_messages.messages().size(), 1);
}

} // namespace

TEST_F(PollTest, ConnectingAnotherStationDoesNotResendAPollAwaitingItsReply)
{
    const auto h = connect();
    // Two blocks, so a resend shows as the same frame twice in a row.
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(obj().AddItem(h, 2, 0x1C40, 2, false).value);
    plcDo([](auto &m) { m.faults().delayMs = 400; });
    ASSERT_TRUE(waitForFrames(1));
    // The second station takes a slot on the open port while the poll waits for its reply.
    const auto second = obj().Connect(kPort, 2, 19200);
    ASSERT_FALSE(second.failed());
    ASSERT_NE(second.value, 0);
    ASSERT_TRUE(waitForFrames(4));
    const auto frames = plc().requests();
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_NE(frames[i], frames[i - 1]) << "frame " << i << " was resent";
}

namespace {

// One length rule for every method that takes a length: 1, 2 or 4, and a message that names
// the length (not the address) for any other, with nothing sent.
TEST_F(BoundsTest, LengthsOtherThanOneTwoOrFourAreRefusedWithALengthMessage)
{
    const auto h = connect();
    obj().put_blnShowMsgBox(false);
    for (const int len : {0, 3, 5, 8, -1}) {
        for (const bool contact : {false, true}) {
            const QString says = QStringLiteral("The length must be 1, 2 or 4 bytes! (%1)").arg(len);
            EXPECT_FALSE(obj().AddItem(h, 1, 0x1C00, len, contact).value) << len;
            EXPECT_EQ(obj().get_strErrMsg(), says);
            EXPECT_FALSE(obj().RemoveItem(h, 0x1C00, len, contact).value) << len;
            EXPECT_EQ(obj().get_strErrMsg(), says);
            std::int32_t v = 0;
            for (const bool wait : {false, true}) {
                EXPECT_FALSE(obj().GetItem(h, 0x1C00, len, v, contact, wait).value) << len;
                EXPECT_EQ(obj().get_strErrMsg(), says);
            }
            EXPECT_FALSE(obj().SetItem(h, 0x1C00, len, 1, contact).value) << len;
            EXPECT_EQ(obj().get_strErrMsg(), says);
        }
    }
    ASSERT_TRUE(waitTicks(3));
    EXPECT_TRUE(plc().requests().empty());
}

} // namespace
