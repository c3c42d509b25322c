// Settings files, the serial port map and string tables.

#include "platform/portmap.h"
#include "platform/serialline.h"
#include "platform/settings.h"
#include "platform/stringtable.h"
#include "support/testenv.h"

#include <QFile>
#include <QDateTime>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

TEST(Settings, ValuesLiveInOneIniFilePerApplicationUnderTheOrganisationFolder)
{
    testenv::TempConfig config;
    EXPECT_EQ(platform::getSetting("netbridge", "Settings", "ComPort", "1"), "1");
    platform::saveSetting("netbridge", "Settings", "ComPort", "3");
    EXPECT_EQ(platform::getSetting("netbridge", "Settings", "ComPort", "1"), "3");
    EXPECT_TRUE(QFile::exists(config.configHome() + "/Oltan/netbridge.conf"));
    // Another application reads the same folder, so progload can read Rungsmith's settings.
    platform::saveSetting("Rungsmith", "Comm", "Station", "02");
    EXPECT_EQ(platform::getSetting("Rungsmith", "Comm", "Station"), "02");
}

TEST(PortMap, MappedNumbersGoToTheirDeviceOthersToTtyS)
{
    testenv::TempConfig config;
    EXPECT_EQ(platform::serialDevice(3), "/dev/ttyS2");
    EXPECT_TRUE(platform::setSerialDevice(3, "/tmp/plc3"));
    EXPECT_EQ(platform::serialDevice(3), "/tmp/plc3");
    EXPECT_TRUE(platform::setSerialDevice(3, {}));
    EXPECT_EQ(platform::serialDevice(3), "/dev/ttyS2");
    EXPECT_EQ(platform::serialDevice(0), "");
    EXPECT_EQ(platform::serialDevice(17), "");
    EXPECT_FALSE(platform::setSerialDevice(17, "/tmp/x"));
}

// Other programs read the map again only when its size or time stamp changed, and the time
// stamp moves once a clock tick: a change made within the tick of the one before (here: the
// one before stamped a second ahead) must still move it on, or a program that read the map in
// between keeps the old device for good.
TEST(PortMap, EveryChangeMovesTheTimeStampOnWithinOneClockTick)
{
    testenv::TempConfig config;
    ASSERT_TRUE(platform::setSerialDevice(6, "/dev/pts/1"));
    const QString file = config.configHome() + "/Oltan/ports.conf";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(1),
                                  QFileDevice::FileModificationTime));
    }
    const QDateTime before = QFileInfo(file).lastModified();
    for (const char *device : {"/dev/pts/2", "/dev/pts/1"}) {
        const QDateTime previous = QFileInfo(file).lastModified();
        ASSERT_TRUE(platform::setSerialDevice(6, device));
        EXPECT_GT(QFileInfo(file).lastModified(), previous) << device;
        EXPECT_EQ(platform::mappedSerialDevice(6), device);
    }
    EXPECT_GT(QFileInfo(file).lastModified(), before);
}

TEST(SerialLine, OpeningAnUnmappedOrMissingPortFailsWithAReason)
{
    testenv::TempConfig config;
    platform::setSerialDevice(5, config.path() + "/no-such-device");
    platform::SerialLine line;
    EXPECT_FALSE(line.open(5, "19200,e,7,1"));
    EXPECT_FALSE(line.errorString().isEmpty());
    EXPECT_FALSE(line.open(17, "19200,e,7,1"));
    EXPECT_FALSE(line.isOpen());
}

TEST(SerialLine, SettingsStrings)
{
    struct Case {
        const char *text;
        bool ok;
        int baud;
        char parity;
        int dataBits;
    } const cases[] = {
        {"19200,e,7,1", true, 19200, 'e', 7}, {"9600,N,8,1", true, 9600, 'n', 8},
        {"19200,x,7,1", false, 0, 0, 0},      {"19200,e,7", false, 0, 0, 0},
        {"fast,e,7,1", false, 0, 0, 0},       {"19200,e,9,1", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        platform::LineSettings s;
        EXPECT_EQ(platform::parseLineSettings(c.text, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s.baudRate, c.baud) << c.text;
            EXPECT_EQ(s.parity, c.parity) << c.text;
            EXPECT_EQ(s.dataBits, c.dataBits) << c.text;
        }
    }
}

TEST(StringTable, LanguageFollowsTheLocaleAndFallsBackToEnglish)
{
    EXPECT_EQ(platform::languageOfLocale("zh_TW"), plc::Language::TraditionalChinese);
    EXPECT_EQ(platform::languageOfLocale("zh_HK"), plc::Language::TraditionalChinese);
    EXPECT_EQ(platform::languageOfLocale("zh_CN"), plc::Language::SimplifiedChinese);
    EXPECT_EQ(platform::languageOfLocale("de_DE"), plc::Language::English);

    const platform::StringTable table{{102, "Connect() first!", "未下 Connect() 命令!", "未下 Connect() 命令!"},
                                      {7, "Only English", nullptr, nullptr}};
    EXPECT_EQ(table.text(102, plc::Language::TraditionalChinese), QString::fromUtf8("未下 Connect() 命令!"));
    EXPECT_EQ(table.text(7, plc::Language::SimplifiedChinese), "Only English");
    EXPECT_EQ(table.text(8, plc::Language::English), "");
}

} // namespace
