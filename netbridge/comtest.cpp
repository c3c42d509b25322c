/*
 * Runs the serial test behind the Test button over the engine's own serial line. Every request
 * goes through exchange(), which opens the port if needed, drops stale input, writes one framed
 * command, waits without running events for the expected reply length and returns the reply with
 * bit 7 of each byte cleared. run() tests with command "03" and, when the answer is wrong or
 * missing, probes station 0 with "15" to report which station replies. availableComPorts() lists
 * the ports that open.
 */
#include "comtest.h"

#include "gatewayengine.h"
#include "linkframer.h"
#include "texts.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/serialline.h"
#include "protocol/linkframe.h"

namespace netbridge {

namespace {

constexpr int kTestReplyLength = 14;  // "03": ACK, station, command, status, 4 hex, ETX, sum
constexpr int kProbeReplyLength = 12; // "15": ... station hh ...

// Clearing bit 7 before the Latin-1 decode keeps each byte as one character, so the reply's size
// equals the byte count compared with the expected lengths.
QString latin1(const QByteArray &bytes)
{
    QByteArray masked = bytes;
    for (char &c : masked)
        c = static_cast<char>(c & 0x7F);
    return QString::fromLatin1(masked);
}

} // namespace

ComTest::ComTest(GatewayEngine &engine, QObject *parent) : QObject(parent), m_engine(engine) {}

bool ComTest::run(int station)
{
    const std::optional<QString> reply = exchange(station, "03", kTestReplyLength);
    const bool passed = reply && reply->size() == kTestReplyLength;
    // A port that would not open or take the frame has said so in its box; probing it would
    // only say it again.
    if (reply && !passed)
        ProbeStation();
    m_engine.log(text(passed ? kTextComTestOk : kTextComTestFail));
    return passed;
}

bool ComTest::TestComPort(int station)
{
    const std::optional<QString> reply = exchange(station, "03", kTestReplyLength);
    return reply && reply->size() == kTestReplyLength;
}

int ComTest::ProbeStation()
{
    const std::optional<QString> reply = exchange(0, "15", kProbeReplyLength);
    if (!reply || reply->size() != kProbeReplyLength)
        return -1;
    // The station number is the hex pair starting at offset 7 of the 12-character reply; a
    // negative result from hexPairAt means no number could be read there.
    const int station = hexPairAt(reply->toStdString(), 7);
    if (station < 0)
        return -1;
    emit stationFound(station);
    return station;
}

void ComTest::warn(const QString &why) const
{
    platform::showMessage(why + " (COM" + QString::number(m_engine.comPort()) + ")",
                          text(kTextCaption));
}

std::optional<QString> ComTest::exchange(int station, const char *command, int replyLength)
{
    QString error;
    if (!m_engine.openComPort(&error)) {
        warn(error);
        return std::nullopt;
    }
    platform::SerialLine &line = m_engine.serialLine();
    line.discardInput();
    line.setReceiveThreshold(0);
    const QByteArray frame =
        QByteArray::fromStdString(plc::buildRequest(station & 0xFFFF, command));
    if (!line.write(frame)) {
        warn(line.errorString());
        return std::nullopt;
    }
    m_engine.markActivity(Channel::Com, true);
    m_engine.LogText("cT: ", QString::fromLatin1(frame));
    line.waitForBytes(replyLength, m_engine.timing().comTestMs, false);
    // Nothing arrived within comTestMs: an empty string rather than nullopt, so run() counts it as
    // a failed answer and goes on to probe.
    if (line.bytesWaiting() == 0)
        return QString();
    m_engine.markActivity(Channel::Com, false);
    const QString reply = latin1(line.readAll());
    m_engine.LogText("cR: ", reply);
    return reply;
}

QList<int> availableComPorts()
{
    QList<int> found;
    platform::SerialLine trial;
    for (int n = platform::kFirstComPort; n <= platform::kLastComPort; ++n) {
        // One SerialLine is reused for every number; a port that opens is closed again before the
        // next one is tried.
        if (trial.open(n, GatewayEngine::kLineSettings)) {
            trial.close();
            found.append(n);
        }
    }
    return found;
}

} // namespace netbridge
