// What the window reads from the engine library: the log ring and the saved settings.

#include "netbridge/gatewayengine.h"
#include "netbridge/gatewaysettings.h"
#include "netbridge/logring.h"
#include "netbridge/wanlookup.h"

#include "platform/settings.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

using namespace netbridge;

TEST(LogRing, AfterTwentyOneLinesShowsTheNewestThenTwoToTwenty)
{
    LogRing ring;
    // Twenty-one lines are appended, one more than the slots in use, so the ring wraps once.
    for (int i = 1; i <= 21; ++i)
        ring.append(QString("line %1").arg(i));
    QStringList expected{"line 21", ""};
    for (int i = 3; i <= 20; ++i)
        expected << QString("line %1").arg(i);
    expected << "";
    // Every slot, the last one included, ends in CRLF.
    EXPECT_EQ(ring.text(), expected.join("\r\n") + "\r\n");
    ring.clear();
    // After clear, the text is kSlots empty lines.
    EXPECT_EQ(ring.text(), QString("\r\n").repeated(LogRing::kSlots));
}

TEST(GatewaySettings, DefaultsAndComPortOutOfRange)
{
    // TempConfig gives the test its own settings store, so load sees only the defaults.
    testenv::TempConfig config;
    GatewaySettings s = GatewaySettings::load();
    EXPECT_EQ(s.comPort, 1);
    EXPECT_EQ(s.remoteIp, "192.168.11.2");
    EXPECT_EQ(s.remotePort, 1000);
    EXPECT_EQ(s.udpPort, 1000);
    EXPECT_EQ(s.tcpPort, 1000);
    EXPECT_EQ(s.modbusPort, 502);
    EXPECT_TRUE(s.server);
    EXPECT_EQ(s.stationNum, "0");
    // A value below 1, above 16 or not a number falls back to COM 1.
    for (const char *bad : {"0", "17", "x"}) {
        platform::saveSetting("netbridge", "Settings", "ComPort", bad);
        EXPECT_EQ(GatewaySettings::load().comPort, 1) << bad;
    }
    // 16 is the highest port kept, and Server "0" switches server mode off.
    platform::saveSetting("netbridge", "Settings", "ComPort", "16");
    platform::saveSetting("netbridge", "Settings", "Server", "0");
    s = GatewaySettings::load();
    EXPECT_EQ(s.comPort, 16);
    EXPECT_FALSE(s.server);
    // portNumber reads the leading digits, giving 502 for "502abc". Anything above 65535, and
    // empty text, give 0.
    EXPECT_EQ(portNumber("502abc"), 502);
    EXPECT_EQ(portNumber("70000"), 0);
    EXPECT_EQ(portNumber(""), 0);
}

TEST(GatewaySettings, TheComTestReadsTheStationBoxAsANumberRoundedTo16Bits)
{
    const struct {
        const char *box;
        int station;
    } cases[] = {
        {"", 0},       {"  ", 0},      {"abc", 0},     {"7", 7},         {" 12abc", 12},
        {"1.6", 2},    {"1.4", 1},     {"2.5", 3},     {".7", 1},        {"-1", -1},
        {"+5", 5},     {"70000", 4464}, {"32768", -32768},
    };
    for (const auto &c : cases)
        EXPECT_EQ(comTestStation(c.box), c.station) << '"' << c.box << '"';
}

TEST(WanPage, AddressAfterTheOneColonBeforeTheMarkup)
{
    // The address is the trimmed text after the page's only colon, ending where markup starts.
    EXPECT_EQ(parseWanPage("<html><body>Current IP Address: 203.0.113.7</body></html>"),
              "203.0.113.7");
    EXPECT_EQ(parseWanPage("Address: 203.0.113.7"), "203.0.113.7");
    // Two colons make the page ambiguous, so nothing is returned.
    EXPECT_EQ(parseWanPage("a: b: 203.0.113.7"), "");
    EXPECT_EQ(parseWanPage("no colon"), "");
}
