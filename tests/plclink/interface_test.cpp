// commPlcCB as a client sees it: Connect and its presence read, handles, Disconnect, the
// message channel in three languages, GetAddr, and the per-thread shared state.

#include "plclinktest.h"

#include "plclink/plctexts.h"

namespace {

using namespace plclinktest;
using platform::Language;

// A handle packs port*4096 + station*16 + slot, so the station field holds 0..255 and the slot
// 0..15: 3, 1, 0 gives 12288 + 16 + 0 = 12304.
TEST(StationHandle, EncodesPortStationAndSlot)
{
    EXPECT_EQ(plclink::makeStationHandle(3, 1, 0), 12304);
    const struct {
        std::int32_t h;
        int port, station, slot;
    } cases[] = {{12304, 3, 1, 0}, {12305, 3, 1, 1}, {16 * 4096 + 255 * 16 + 15, 16, 255, 15},
                 {20 * 4096, 20, 0, 0}, {0, 0, 0, 0}, {-12304, -3, -1, 0}};
    // Every field comes back, the largest (16, 255, 15) and all-zero included; a negative handle
    // decodes to negative fields, -12304 into -3, -1 and 0.
    for (const auto &c : cases) {
        const auto d = plclink::decodeStationHandle(c.h);
        EXPECT_EQ(d.port, c.port) << c.h;
        EXPECT_EQ(d.station, c.station) << c.h;
        EXPECT_EQ(d.slot, c.slot) << c.h;
    }
}

using ConnectTest = PlcLinkTest;

// A Connect to a closed port opens it and reads two bytes at 0x1602 from the station before
// returning the handle.
TEST_F(ConnectTest, ReadsD9001AsPresenceTestAndReturnsTheHandle)
{
    const auto r = obj().Connect(kPort, 1, 19200);
    EXPECT_EQ(r.value, 12304);
    ASSERT_TRUE(plc().waitForRequests(1, kWaitMs));
    EXPECT_EQ(plc().requests().front(), readFrame(1, 0x1602, 2));
    // The component makes the even parity itself on its 8-bit line.
    EXPECT_EQ(plc().rawReceived(), plc::addEvenParity(readFrame(1, 0x1602, 2)));
    EXPECT_TRUE(m_messages.texts().isEmpty());

    // Another station on the open port: no exchange, even though nobody answers as 2.
    plc().clearLog();
    // Slots are taken per port, not per station: station 2 gets slot 1, 12288 + 32 + 1 = 12833,
    // and station 1 again gets slot 2, 12306.
    EXPECT_EQ(obj().Connect(kPort, 2, 19200).value, 3 * 4096 + 2 * 16 + 1);
    // The same station again takes the next slot.
    EXPECT_EQ(obj().Connect(kPort, 1, 19200).value, 12306);
    EXPECT_TRUE(plc().requests().empty());
}

TEST_F(ConnectTest, PortOutsideOneToSixteenGives101)
{
    for (int port : {0, 17, -1}) {
        m_messages.clear();
        EXPECT_EQ(obj().Connect(port, 1, 19200).value, 0);
        ASSERT_EQ(m_messages.messages().size(), 1);
        const auto &m = m_messages.messages().front();
        EXPECT_EQ(m.text, "COM Port doesn't open or COM Port is 1~16!");
        EXPECT_EQ(m.title, "plclink");
        EXPECT_EQ(m.icon, platform::MessageIcon::Exclamation);
    }
}

// A station that does not answer the presence read fails the Connect with handle 0 and one message
// naming it.
TEST_F(ConnectTest, SilentStationGives104AndLeavesThePortClosed)
{
    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::Silent; });
    EXPECT_EQ(obj().Connect(kPort, 1, 19200).value, 0);
    EXPECT_EQ(m_messages.texts(), QStringList{"No the Station Number!(SN 1)"});
    // The number shows as it was asked on the wire: its low 8 bits.
    m_messages.clear();
    // 263 is 0x107, so only 7 reaches the frame and the message.
    EXPECT_EQ(obj().Connect(kPort, 256 + 7, 19200).value, 0);
    EXPECT_EQ(m_messages.texts(), QStringList{"No the Station Number!(SN 7)"});

    // The failed Connect left the port closed, so even handle 12304 is refused; with message boxes
    // off the text goes to strErrMsg.
    obj().put_blnShowMsgBox(false);
    EXPECT_FALSE(obj().AddItem(12304, 1, 0x1C00, 2, false).value);
    EXPECT_EQ(obj().get_strErrMsg(), "Connect() first!");

    // Closed, so the next Connect asks again.
    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::None; });
    plc().clearLog();
    // The reopened port repeats the presence read, and sends nothing else.
    EXPECT_EQ(obj().Connect(kPort, 1, 19200).value, 12304);
    EXPECT_EQ(plc().requests(), std::vector{readFrame(1, 0x1602, 2)});
}

TEST_F(ConnectTest, UnmappedPortThatDoesNotOpenGives103)
{
    platform::setSerialDevice(4, m_config.path() + "/no-such-device");
    EXPECT_EQ(obj().Connect(4, 1, 19200).value, 0);
    EXPECT_EQ(m_messages.texts(), QStringList{"Open COM Port fail! (COM 4)"});
}

TEST_F(ConnectTest, StationNumbersAboveFFKeepTheirLowByteAndCannotSpillIntoThePort)
{
    plcDo([](auto &m) { m.setStation(0x01); });
    // Unmasked, 257 would add 257*16 = 4112, more than one port step of 4096, and the handle would
    // decode as port 4.
    const auto h = obj().Connect(kPort, 257, 19200).value;
    EXPECT_EQ(plclink::decodeStationHandle(h).port, kPort);
    EXPECT_EQ(h, 12304);
}

TEST_F(ConnectTest, SeventeenthStationOnAPortIsAnErrorOfTheCall)
{
    // connect() takes slot 0 and the loop fills every remaining slot, so the next Connect finds
    // none free.
    connect();
    for (int i = 1; i < plclink::kSlotsPerPort; ++i)
        ASSERT_NE(obj().Connect(kPort, 1, 19200).value, 0);
    const auto r = obj().Connect(kPort, 1, 19200);
    // This failure is an error of the call, number 9 with handle 0, not a message.
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.error.number, 9);
}

TEST_F(ConnectTest, DisconnectOfTheLastStationClosesThePort)
{
    const auto h1 = connect();
    const auto h2 = obj().Connect(kPort, 1, 19200).value;
    obj().put_blnShowMsgBox(false);

    EXPECT_TRUE(obj().Disconnect(h1).value);
    EXPECT_TRUE(obj().AddItem(h2, 1, 0x1C00, 2, false).value); // still open for h2
    // A handle whose slot no longer holds it is still True.
    EXPECT_TRUE(obj().Disconnect(h1).value);
    EXPECT_TRUE(obj().Disconnect(h2).value);
    // With its last slot freed the port is closed, so h2 is refused as if never connected and
    // GetItem from the image fails too.
    EXPECT_FALSE(obj().AddItem(h2, 1, 0x1C00, 2, false).value);
    EXPECT_EQ(obj().get_strErrMsg(), "Connect() first!");
    std::int32_t v = 0;
    EXPECT_FALSE(obj().GetItem(h2, 0x1C00, 2, v, false, false).value);

    // Handles of port 20 and handle 0 are refused; with message boxes off nothing reaches the
    // message list.
    EXPECT_FALSE(obj().Disconnect(20 * 4096 + 16).value);
    EXPECT_FALSE(obj().Disconnect(0).value);
    EXPECT_TRUE(m_messages.texts().isEmpty());
}

TEST_F(ConnectTest, WithoutMessageBoxesTheTextGoesToStrErrMsgUntilTheNextCall)
{
    obj().put_blnShowMsgBox(false);
    EXPECT_FALSE(obj().get_blnShowMsgBox());
    EXPECT_FALSE(obj().AddItem(12304, 1, 0x1C00, 2, false).value);
    EXPECT_EQ(obj().get_strErrMsg(), "Connect() first!");
    EXPECT_TRUE(m_messages.texts().isEmpty());

    const auto h = connect();
    EXPECT_TRUE(obj().get_strErrMsg().isEmpty());
    // Slot 1 of port 3 was never connected; this text carries no "(SN n)" suffix, unlike the
    // Connect failure.
    EXPECT_FALSE(obj().AddItem(h + 1, 1, 0x1C00, 2, false).value); // slot 1 not taken
    EXPECT_EQ(obj().get_strErrMsg(), "No the Station Number!");
    EXPECT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    EXPECT_TRUE(obj().get_strErrMsg().isEmpty());
}

struct LanguageCase {
    Language language;
    const char *badPort;
    const char *noStation;
};

class MessageLanguages : public PlcLinkTest, public ::testing::WithParamInterface<LanguageCase>
{
};

TEST_P(MessageLanguages, MessagesFollowTheLanguage)
{
    platform::setLanguageOverride(GetParam().language);
    // Port 0 fails first, then the silent station 7, so the two messages arrive in that order.
    obj().Connect(0, 1, 19200);
    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::Silent; });
    obj().Connect(kPort, 7, 19200);
    EXPECT_EQ(m_messages.texts(), (QStringList{QString::fromUtf8(GetParam().badPort),
                                               QString::fromUtf8(GetParam().noStation) + "(SN 7)"}));
}

// Each case sets its own override; TearDown clears it again.
INSTANTIATE_TEST_SUITE_P(
    ThreeLanguages, MessageLanguages,
    ::testing::Values(
        LanguageCase{Language::English, "COM Port doesn't open or COM Port is 1~16!",
                     "No the Station Number!"},
        LanguageCase{Language::TraditionalChinese, "通訊埠未開啟或通訊埠範圍為: 1 ~ 16", "無此站號!"},
        LanguageCase{Language::SimplifiedChinese, "通讯端口未开启或通讯端口范围为: 1 ~ 16",
                     "无此站号!"}));

TEST(ComponentTexts, ConnectFirstAndOpenFailInEveryLanguage)
{
    const auto &t = plclink::componentTexts();
    EXPECT_EQ(t.text(102, Language::TraditionalChinese), "未下 Connect() 命令!");
    EXPECT_EQ(t.text(102, Language::SimplifiedChinese), "未下 Connect() 命令!");
    EXPECT_EQ(t.text(103, Language::English), "Open COM Port fail!");
    EXPECT_EQ(t.text(103, Language::TraditionalChinese), "通訊埠無法開啟!");
    EXPECT_EQ(t.text(103, Language::SimplifiedChinese), "通讯端口无法开启!");
}

using GetAddrTest = PlcLinkTest;

TEST_F(GetAddrTest, MapsNamesAndReportsWhatCannotBeMapped)
{
    const struct {
        const char *name;
        bool contact;
        std::int32_t addr;
        int len;
        int error;
    } cases[] = {
        {"X10", true, 8, 1, 0},       {"X10", false, 0x01, 1, 0},   {"M9001", true, 0x1F01, 1, 0},
        {"D100", false, 0x1CC8, 2, 0}, {"C200", false, 0x1A00, 4, 0}, {"K4M16", false, 0x82, 2, 0},
        {"T5", true, 0x1C05, 1, 0},   {"D40000", false, -1, -1, 6}, {"M40000", true, -1, -1, 6},
        {"D5", true, -1, -1, 5},      {"K4M0", true, -1, -1, 5},
    };
    // A name maps to a bit address as a contact or a byte address otherwise: X10 gives bit 8 or
    // byte 0x01.
    for (const auto &c : cases) {
        std::int32_t addr = -1;
        int len = -1;
        const plclink::CallError e = obj().GetAddr(c.name, addr, len, c.contact);
        // Errors 5 and 6 leave addr and len at the -1 they were given, and show no message.
        EXPECT_EQ(e.number, c.error) << c.name;
        EXPECT_EQ(addr, c.addr) << c.name;
        EXPECT_EQ(len, c.len) << c.name;
    }
    EXPECT_TRUE(m_messages.texts().isEmpty());

    // A letter outside the map: the message, address 0, and strErrMsg is not cleared first.
    obj().put_blnShowMsgBox(false);
    std::int32_t addr = -1;
    int len = -1;
    // An unknown letter differs: the result converts to false, addr and len are still set, to 0
    // and 1, and the text holds the whole name.
    EXPECT_FALSE(obj().GetAddr("Q5", addr, len, false));
    EXPECT_EQ(addr, 0);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(obj().get_strErrMsg(), "Error : no Q5");
}

TEST_F(ConnectTest, CreatingAnObjectReinitialisesTheThreadsSharedState)
{
    const auto h = connect();
    EXPECT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    // The new object resets the state every object of this thread shares, so the first object's
    // connection and registration are gone.
    auto second = plclink::createComponent();
    obj().put_blnShowMsgBox(false);
    EXPECT_FALSE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    EXPECT_EQ(obj().get_strErrMsg(), "Connect() first!");
    // Both objects share the new state.
    const auto h2 = second->Connect(kPort, 1, 19200).value;
    // The slots are empty again, so station 1 gets slot 0 and the same handle 12304.
    EXPECT_EQ(h2, h);
    EXPECT_TRUE(obj().AddItem(h2, 1, 0x1C00, 2, false).value);
}

// The PollState extension says when a registered device was read, so a client can give it a
// value also when that value is 0 (which no change report brings).
TEST_F(ConnectTest, PollStateSaysWhenARegisteredDeviceWasRead)
{
    void *asked = obj().queryInterface(plclink::PollState::kInterfaceId);
    ASSERT_TRUE(asked);
    // adopt takes over the reference queryInterface returned instead of adding one, so it is
    // released once when poll goes.
    const auto poll =
        platform::ComPtr<plclink::PollState>::adopt(static_cast<plclink::PollState *>(asked));
    const auto h = connect();
    // A zero equals the starting image, so no change report would show that this word was read.
    plcDo([](auto &m) { m.setValue(0x1C00, 2, 0); });
    EXPECT_FALSE(poll->ValueRead(h, 0x1C00, 2, false)); // registered, not polled yet
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    ASSERT_TRUE(obj().AddItem(h, 2, 0x401, 1, true).value);
    EXPECT_FALSE(poll->ValueRead(h, 0x1C00, 2, false));
    ASSERT_TRUE(waitFor([&] {
        return poll->ValueRead(h, 0x1C00, 2, false) && poll->ValueRead(h, 0x401, 1, true);
    }));
    std::int32_t v = -1;
    EXPECT_TRUE(obj().GetItem(h, 0x1C00, 2, v, false, false).value);
    EXPECT_EQ(v, 0);
    // Registered again, it counts as read only after its next read; a direct read counts.
    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::Silent; });
    // Registering again clears the word's mark, and while the station is silent no poll sets it;
    // the bit keeps its own.
    ASSERT_TRUE(obj().AddItem(h, 1, 0x1C00, 2, false).value);
    EXPECT_FALSE(poll->ValueRead(h, 0x1C00, 2, false));
    EXPECT_TRUE(poll->ValueRead(h, 0x401, 1, true));
    plcDo([](auto &m) { m.faults().fault = plcsim::Fault::None; });
    // The last argument true reads from the station directly, and that answer marks the device
    // read.
    EXPECT_TRUE(obj().GetItem(h, 0x1C00, 2, v, false, true).value);
    EXPECT_TRUE(poll->ValueRead(h, 0x1C00, 2, false));
    // Never polled, outside the image, another slot: nothing was read there.
    EXPECT_FALSE(poll->ValueRead(h, 0x1C10, 2, false));
    EXPECT_FALSE(poll->ValueRead(h, 0x5C00, 2, false));
    EXPECT_FALSE(poll->ValueRead(h + 1, 0x1C00, 2, false));
    // A new connection of the slot starts with nothing read.
    ASSERT_TRUE(obj().Disconnect(h).value);
    // The freed slot 0 is given out again under the same handle, with its read marks starting
    // empty.
    const auto again = connect();
    EXPECT_EQ(again, h);
    EXPECT_FALSE(poll->ValueRead(again, 0x1C00, 2, false));
}

} // namespace
