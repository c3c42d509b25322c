// The loader against a PLC whose answers a test writes: the long wait of "32" and "33" and
// their resends, and good frames whose data is not what the command answers with.

#include "downloadsupport.h"

using namespace progload;
using namespace dltest;

namespace {

class ScriptedDownload : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(plc.isValid());
        ASSERT_TRUE(platform::setSerialDevice(kPort, QString::fromStdString(plc.devicePath())));
    }
    DownloadOutcome download(const testpkg::PackageContent &content, int timeoutMs,
                             int longTimeoutMs)
    {
        const ProgramPackage p = packageOf(content);
        Downloader d(p, defaultItems(p), settings, host);
        d.setTimeoutMs(timeoutMs);
        d.setLongTimeoutMs(longTimeoutMs);
        return d.run();
    }
    std::vector<std::string> commands() const { return commandsOf(plc.requests()); }

    testenv::TempConfig config;
    platform::CapturedMessages messages;
    ScriptedPlc plc;
    LinkSettings settings{kPort, 19200, 1};
    ScriptedHost host;
};

// A silent "32" goes three times, each after the whole long wait, and nothing follows it.
TEST_F(ScriptedDownload, ASilent32GoesThreeTimesAndEndsTheDownload)
{
    plc.script("32", ScriptedPlc::silence());
    EXPECT_EQ(download(smallProgram(), 100, 400), DownloadOutcome::NoResponse);
    const std::vector<std::string> sent = commands();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
              (std::vector<std::string>{"32", "32", "32"}));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "32"), 3);
    const QString noResponse =
        "PLC is no response! Please check PLC power, connector or Station Number!";
    EXPECT_EQ(messages.texts(), (QStringList{noResponse, noResponse}));
}

// The spacing of "32" and "33": an answer that comes after the ordinary timeout but within
// the long one is taken, so the command goes once. With the ordinary timeout it would be sent
// again before its answer came.
TEST_F(ScriptedDownload, ThirtyTwoAndThirtyThreeWaitTheirLongTimeout)
{
    for (const char *command : {"32", "33"})
        plc.script(command, ScriptedPlc::late(600));
    testpkg::PackageContent s = smallProgram();
    s.initialise = true;
    EXPECT_EQ(download(s, 150, 5000), DownloadOutcome::Completed)
        << messages.texts().join("|").toStdString();
    const std::vector<std::string> sent = commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "32"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "33"), 1);
    EXPECT_TRUE(messages.texts().isEmpty());
}

TEST_F(ScriptedDownload, ReplyDataThatIsNotHexadecimalIsNamed)
{
    struct Case {
        const char *request, *data;
        std::vector<std::string> sent;
        QString message;
    } cases[] = {
        {"03", "00G0", {"03"},
         "The PLC's answer to \"03\" holds \"00G0\" where 4 hexadecimal digits belong!"},
        {"50160202", "16G2", {"03", "50"},
         "The PLC's answer to \"50 160202\" holds \"16G2\" where 4 hexadecimal digits belong!"},
        {"50160402", "0\x01" "10", {"03", "50", "50", "50"},
         "The PLC's answer to \"50 160402\" holds \"0\\x0110\" where 4 hexadecimal digits "
         "belong!"},
        // A good 10-character reply to a read passes the link's checks (no resend) and holds
        // nothing.
        {"50160202", "", {"03", "50"},
         "The PLC's answer to \"50 160202\" holds \"\" where 4 hexadecimal digits belong!"},
    };
    for (const Case &c : cases) {
        ScriptedPlc fresh;
        ASSERT_TRUE(platform::setSerialDevice(kPort, QString::fromStdString(fresh.devicePath())));
        fresh.script(c.request, ScriptedPlc::answer(c.data));
        messages.clear();
        host = ScriptedHost();
        const ProgramPackage p = packageOf(smallProgram());
        Downloader d(p, defaultItems(p), settings, host);
        d.setTimeoutMs(150);
        EXPECT_EQ(d.run(), DownloadOutcome::NoResponse) << c.request;
        EXPECT_EQ(commandsOf(fresh.requests()), c.sent) << c.request;
        EXPECT_EQ(messages.texts(), QStringList{c.message}) << c.request;
        if (!messages.messages().isEmpty()) {
            EXPECT_EQ(messages.messages()[0].title, "Communication Error");
        }
        EXPECT_TRUE(host.asked.empty()) << c.request;
    }
}

} // namespace
