// The COM port side of the engine that is no part of forwarding: the "Test" button's port
// test and station probe, the list of ports that open, and the start check of the headless
// mode. They block without letting events run, as the port test always has.

#include "gatewayengine.h"

#include "texts.h"

#include "platform/portmap.h"
#include "protocol/linkframe.h"

namespace netbridge {

namespace {

constexpr int kTestReplyLength = 14;  // "03": ACK, station, command, status, 4 hex, ETX, sum
constexpr int kProbeReplyLength = 12; // "15": ... station hh ...

QString latin1(const QByteArray &bytes)
{
    QByteArray masked = bytes;
    for (char &c : masked)
        c = static_cast<char>(c & 0x7F);
    return QString::fromLatin1(masked);
}

} // namespace

QList<int> GatewayEngine::availableComPorts()
{
    if (m_line.isOpen())
        m_line.close();
    QList<int> found;
    platform::SerialLine trial;
    for (int n = platform::kFirstComPort; n <= platform::kLastComPort; ++n) {
        if (trial.open(n, kLineSettings)) {
            trial.close();
            found.append(n);
        }
    }
    return found;
}

bool GatewayEngine::openComPort(QString *error)
{
    if (m_line.isOpen() || m_line.open(m_comPort, kLineSettings)) {
        m_closeTimer.start();
        return true;
    }
    if (error)
        *error = m_line.errorString();
    return false;
}

bool GatewayEngine::runComTest(int station)
{
    const std::optional<QString> reply = comExchange(station, "03", kTestReplyLength);
    const bool passed = reply && reply->size() == kTestReplyLength;
    // A port that would not open or take the frame has said so in its box; probing it would
    // only say it again.
    if (reply && !passed)
        ProbeStation();
    show2(text(passed ? kTextComTestOk : kTextComTestFail));
    return passed;
}

bool GatewayEngine::TestComPort(int station)
{
    const std::optional<QString> reply = comExchange(station, "03", kTestReplyLength);
    return reply && reply->size() == kTestReplyLength;
}

std::optional<QString> GatewayEngine::comExchange(int station, const char *command,
                                                  int replyLength)
{
    if (!m_line.isOpen() && !m_line.open(m_comPort, kLineSettings)) {
        warnCom(" (COM");
        return std::nullopt;
    }
    m_closeTimer.start();
    m_line.discardInput();
    m_line.setReceiveThreshold(0);
    const QByteArray frame = QByteArray::fromStdString(plc::buildRequest(station & 0xFFFF, command));
    if (!m_line.write(frame)) {
        warnCom(" (COM");
        return std::nullopt;
    }
    mark(Channel::Com, true);
    LogText("cT: ", QString::fromLatin1(frame));
    m_line.waitForBytes(replyLength, m_timing.comTestMs, false);
    if (m_line.bytesWaiting() == 0)
        return QString();
    mark(Channel::Com, false);
    const QString reply = latin1(m_line.readAll());
    LogText("cR: ", reply);
    return reply;
}

int GatewayEngine::ProbeStation()
{
    const std::optional<QString> reply = comExchange(0, "15", kProbeReplyLength);
    if (!reply || reply->size() != kProbeReplyLength)
        return -1;
    bool ok = false;
    const int station = reply->mid(7, 2).toInt(&ok, 16);
    if (!ok)
        return -1;
    m_station = station;
    emit stationFound(station);
    return station;
}

} // namespace netbridge
