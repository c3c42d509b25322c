// ddeclient as the end of a pipeline whose reader leaves: against ddehost serving one item.

#include "support/testenv.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

QString tool(const char *name)
{
    return testenv::binaryDir() + "/" + name;
}

class DdeclientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_host.start(tool("ddehost"), {"--item", "Line.St:D100=42"});
        ASSERT_TRUE(m_host.waitForStarted(10000));
        QByteArray out;
        while (!out.contains("ready")) {
            ASSERT_TRUE(m_host.waitForReadyRead(10000)) << "ddehost did not start";
            out += m_host.readAllStandardOutput();
        }
    }
    void TearDown() override
    {
        m_host.closeWriteChannel(); // ends the host
        if (!m_host.waitForFinished(10000)) {
            m_host.kill();
            m_host.waitForFinished();
        }
    }

    testenv::TempConfig m_env;
    QProcess m_host;
};

// An advise loop whose value never changes writes nothing more after its first line: it
// still ends once head has left, quietly and with status 0, and the next client is served.
TEST_F(DdeclientTest, AnAdviseWhoseReaderLeftEnds)
{
    for (const char *format : {"", "--json"}) {
        QProcess shell;
        shell.start("bash", {"-c", QStringLiteral("'%1' advise %2 Line.St D100 | head -1; "
                                                  "echo \"status ${PIPESTATUS[0]}\"")
                                       .arg(tool("ddeclient"), QLatin1String(format))});
        ASSERT_TRUE(shell.waitForStarted(10000));
        const bool ended = shell.waitForFinished(15000);
        if (!ended) {
            shell.kill();
            shell.waitForFinished();
        }
        ASSERT_TRUE(ended) << format << ": ddeclient kept running";
        const QString out = QString::fromLocal8Bit(shell.readAllStandardOutput());
        EXPECT_TRUE(out.contains("42")) << out.toStdString();
        EXPECT_TRUE(out.endsWith("status 0\n")) << format << ": " << out.toStdString();
        const QString err = QString::fromLocal8Bit(shell.readAllStandardError());
        EXPECT_FALSE(err.contains("cannot write")) << err.toStdString();

        QProcess request;
        request.start(tool("ddeclient"), {"request", "Line.St", "D100"});
        ASSERT_TRUE(request.waitForFinished(15000));
        EXPECT_EQ(request.exitCode(), 0);
        EXPECT_EQ(request.readAllStandardOutput(), "42\n");
    }
}

} // namespace
