// The error log record and message: exact labels, a file that grows one record per error, and
// a file that cannot be written still giving the message.

#include "netbridge/errorlog.h"

#include "platform/messages.h"
#include "platform/stringtable.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace netbridge;

namespace {

class ErrorLogTest : public ::testing::Test
{
  protected:
    void SetUp() override { platform::setLanguageOverride(plc::Language::English); }
    void TearDown() override { platform::setLanguageOverride(std::nullopt); }

    QTemporaryDir dir;
    platform::CapturedMessages messages;
};

TEST_F(ErrorLogTest, RecordHasEveryLabelAndLeavesOutEmptyLines)
{
    // Each test constructs its own log in the fixture's fresh temporary folder, so the file always
    // starts absent.
    ErrorLog log(dir.filePath("Error.log"));
    // The module and procedure become the position. ErrorInfo's third field is left out here: the
    // message omits it, while the record's Position line shows it as ".0".
    log.setPosition("pc2plc", "chkServer_Click");
    const ErrorInfo error{10048, "Address in use"};
    // An empty detail adds no line. The message is the "ERROR code: description" line, a fixed
    // line, the version line and the position, each ending in LF.
    const QString message = log.messageText(error, {});
    EXPECT_EQ(message, "ERROR 10048: Address in use\nUnpredictable Error!\nVer " +
                           programVersion() + "\npc2plc.chkServer_Click\n");
    // A fixed timestamp lets the Time line be compared literally. The message passed in becomes
    // the Parameter field.
    const QString record =
        log.record(error, message, {}, QDateTime(QDate(2024, 3, 5), QTime(13, 4, 5)));
    // Every record line ends in CRLF, and the message's own LF breaks are turned into CRLF. The
    // closing extra CRLF leaves the empty line that ends each record.
    EXPECT_EQ(record,
              "Time      : 2024-03-05 13:04:05\r\n"
              "Version   : " +
                  programVersion() +
                  "\r\n"
                  "Position  : pc2plc.chkServer_Click.0\r\n"
                  "Error Code : 10048\r\n"
                  "Description: Address in use\r\n"
                  "Parameter : ERROR 10048: Address in use\r\nUnpredictable Error!\r\nVer " +
                  programVersion() +
                  "\r\npc2plc.chkServer_Click\r\n\r\n"
                  "\r\n");
    // An empty message leaves out the whole Parameter line rather than writing an empty one.
    EXPECT_FALSE(log.record(error, {}, {}, QDateTime::currentDateTime()).contains("Parameter"));
    // The third argument is the extra information. When it is empty, no Information line appears.
    EXPECT_FALSE(log.record(error, {}, {}, QDateTime::currentDateTime()).contains("Information"));
}

TEST_F(ErrorLogTest, MessageCarriesLineDetailModbusSummaryAndInformation)
{
    ErrorLog log(dir.filePath("Error.log"));
    log.setPosition("modModbus", "ModbusToPlc");
    // The summary adds an "Addr=…,bLen=…" line after the detail, here "Addr=8760,bLen=2".
    log.setModbusSummary(8760, 2);
    // A third field of 42 gives the position ".42", and the detail follows the position line.
    EXPECT_EQ(log.messageText({5, "Bad", 42}, "detail"),
              "ERROR 5: Bad\nUnpredictable Error!\nVer " + programVersion() +
                  "\nmodModbus.ModbusToPlc.42\ndetail\nAddr=8760,bLen=2\n");
    // report both writes the record and shows the message. It returns true here because the file
    // could be appended to.
    ASSERT_TRUE(log.report({5, "Bad", 42}, "detail", "extra"));
    ASSERT_EQ(messages.messages().size(), 1);
    // The shown text goes on past the messageText form: the extra text, then a line naming the log
    // file.
    EXPECT_TRUE(messages.messages()[0].text.endsWith("Addr=8760,bLen=2\nextra\n(Error.Log)\n"));
    EXPECT_EQ(messages.messages()[0].icon, platform::MessageIcon::Critical);
}

TEST_F(ErrorLogTest, FileIsCreatedAndGrowsOneRecordPerError)
{
    // The "sub" folder does not exist yet, so report has to create it before appending.
    const QString path = dir.filePath("sub/Error.log");
    ErrorLog log(path);
    log.setPosition("pc2plc", "chkServer_Click");
    ASSERT_TRUE(log.report({1, "first"}));
    ASSERT_TRUE(log.report({2, "second"}));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(file.readAll());
    // Two reports give two records, counted by their Time labels.
    EXPECT_EQ(text.count("Time      : "), 2);
    // report builds the message itself, so the Parameter line is filled even though no detail was
    // given.
    EXPECT_TRUE(text.contains("Description: first\r\nParameter : "));
    // Records are separated by an empty line.
    EXPECT_TRUE(text.contains("(Error.Log)") == false);
    // The empty line ending the first record is directly followed by the second record's Time
    // line.
    EXPECT_TRUE(text.contains("\r\n\r\nTime      : "));
    // Each report shows one message, whether or not this is its first write.
    EXPECT_EQ(messages.messages().size(), 2);
}

TEST_F(ErrorLogTest, UnwritableFileStillGivesTheMessage)
{
    // A folder where the file should be cannot be opened for appending.
    const QString path = dir.filePath("Error.log");
    // A directory occupies the file's path, so opening it for appending fails.
    ASSERT_TRUE(QDir().mkpath(path));
    ErrorLog log(path);
    // A failed write makes report return false, yet the message is still shown below.
    EXPECT_FALSE(log.report({3, "disk"}));
    ASSERT_EQ(messages.messages().size(), 1);
    EXPECT_TRUE(messages.messages()[0].text.startsWith("ERROR 3: disk\n"));
}

TEST_F(ErrorLogTest, DefaultFileIsInThePerUserDataFolder)
{
    // The previous value is kept so it can be put back after the check.
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
    // The default path is built from XDG_DATA_HOME with the organisation and application folders
    // and "Error.log" appended.
    EXPECT_EQ(ErrorLog::defaultPath(), dir.path() + "/Oltan/netbridge/Error.log");
    qputenv("XDG_DATA_HOME", old);
}

} // namespace
