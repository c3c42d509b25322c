// The serial side of the gateway engine: the queue, the write, the reply collected and
// checked, the retry, the quiet line after a request given up, and a failing device.

#include "gatewayengine.h"

#include "linkcheck.h"
#include "replylength.h"
#include "texts.h"

#include "platform/messages.h"


#include <algorithm>

namespace netbridge {

// --- requests ----------------------------------------------------------------------------------

int GatewayEngine::queuedCount() const
{
    return m_queue.size();
}

void GatewayEngine::SubmitRequest(GatewayRequest request)
{
    if (m_state != LineState::Idle) {
        if (!m_queue.push(request)) {
            show2(timeOfDay() + " Warnning! Queue Full. Discard packet.");
            // A master is owed an answer; "busy" tells it to try again later.
            if (request.source == Source::Modbus && request.modbus)
                sendModbus(request.peer,
                           QByteArray::fromStdString(
                               ModbusException(request.modbus->request, kDeviceBusy)));
        }
        return;
    }
    m_current = std::move(request);
    ++m_requestSerial;
    m_retry = kRetries;
    m_writes = 0;
    if (!SendToPlc(m_current.frame))
        finishRequest({}, false);
}

void GatewayEngine::warnCom()
{
    platform::showMessage(m_line.errorString() + "(COM " + QString::number(m_comPort) + ")",
                          text(kTextCaption));
}

// A box runs events until it is closed, and a request that arrives meanwhile finds the line
// idle and takes it. Then the request whose write failed is answered here as unanswered (a
// Modbus master gets its exception), and its caller leaves the line to the newer request
// instead of ending that one in the old one's name.
bool GatewayEngine::boxTookTheLine(const std::function<void()> &box)
{
    const quint64 serial = m_requestSerial;
    GatewayRequest asked = m_current;
    box();
    if (m_requestSerial == serial)
        return false;
    std::swap(m_current, asked);
    RouteReply({});
    std::swap(m_current, asked);
    return true;
}

bool GatewayEngine::SendToPlc(const QByteArray &frame)
{
    if (!m_line.isOpen() && !m_line.open(m_comPort, kLineSettings)) {
        // A missing device stays missing for a while: one box, then log lines (summarised).
        if (!m_lineWarned) {
            m_lineWarned = true;
            if (boxTookTheLine([this] { warnCom(); }))
                return true;
        } else {
            show2(timeOfDay() + " " + m_line.errorString() + "(COM " + QString::number(m_comPort) +
                  ")");
        }
        return false;
    }
    m_expectedLen = ExpectedReplyLength(
        std::string_view(frame.constData(), static_cast<std::size_t>(frame.size())));
    // A frame made from a Modbus request knows its reply length from its context, so the
    // reply ends as soon as it is in. An error reply, shorter, still ends at the gap.
    if (m_current.modbus && frame == m_current.frame)
        m_expectedLen = m_current.modbus->expectedReplyLength;
    restartIdleClose();
    m_state = LineState::Waiting;
    m_line.discardInput();
    m_line.setReceiveThreshold(1);
    m_writing = true;
    const bool written = m_line.write(frame) && m_line.isOpen();
    m_writing = false;
    if (!written) {
        const QString why = m_line.errorString();
        m_line.close(); // the next request opens the device anew
        m_state = LineState::Idle;
        if (!m_lineWarned) {
            m_lineWarned = true;
            if (boxTookTheLine([&] {
                    platform::showMessage(why + "(COM " + QString::number(m_comPort) + ")",
                                          text(kTextCaption));
                }))
                return true;
        }
        return false;
    }
    m_lineWarned = false;
    if (m_writes++ == 0)
        m_firstWriteAt = now();
    m_lastWriteAt = now();
    markActivity(Channel::Com, true);
    LogBytes("cT: ", frame);
    armReplyTimer(replyWait());
    return true;
}

void GatewayEngine::onSerialReceive()
{
    switch (m_state) {
    case LineState::Waiting:
        markActivity(Channel::Com, false);
        disarmReplyTimer();
        m_state = LineState::Collecting;
        m_firstByteAt = now();
        m_lastCount = 0;
        collectReply();
        return;
    case LineState::Collecting:
        collectReply();
        return;
    case LineState::Settling:
    case LineState::Idle: {
        // Nobody asked for these bytes: an answer to a request already given up. They reach
        // no one, and the line must go quiet again before the next request.
        const QByteArray late = m_line.readAll();
        markActivity(Channel::Com, false);
        LogBytes("cR: ", late);
        if (m_state == LineState::Settling) {
            if (!m_settleShort) {
                m_slowestReplyMs = std::max(m_slowestReplyMs, now() - m_firstWriteAt);
                learnFromLateAnswer(late);
            }
            settle();
        }
        return;
    }
    }
}

// One look at the line while a reply comes in: done when the expected length is in or no
// byte came during the last gap; otherwise another gap. Events run between the looks, so
// arrivals meanwhile are queued (the engine is busy), never written mid-reply. Of the bytes
// read only the frame that answers the request goes on: a doubled reply or noise after it
// is dropped, a spoiled reply reaches nobody, a late answer to another request is waited past.
void GatewayEngine::collectReply()
{
    if (m_state != LineState::Collecting)
        return;
    const qint64 waiting = m_line.bytesWaiting();
    const bool complete = m_expectedLen > 0 && waiting >= m_expectedLen;
    if (!complete && waiting > m_lastCount && m_line.isOpen()) {
        m_lastCount = waiting;
        // A known length ends the collection as soon as it is in, not at the next gap.
        m_line.setReceiveThreshold(m_expectedLen > 0 ? m_expectedLen : 0);
        m_gapTimer.start(m_timing.quietGapMs);
        return;
    }
    m_gapTimer.stop();
    m_line.setReceiveThreshold(0);
    const QByteArray received = m_line.isOpen() ? m_line.readAll() : QByteArray();
    if (received.isEmpty()) {
        finishRequest({}, false);
        return;
    }
    LogBytes("cR: ", received);
    const qint64 took = now() - m_firstWriteAt;
    const ReplyCut cut =
        cutReply(std::string_view(m_current.frame.constData(),
                                  static_cast<std::size_t>(m_current.frame.size())),
                 std::string_view(received.constData(), static_cast<std::size_t>(received.size())));
    if (!cut.found() && cut.otherFrame) {
        // Another request's late answer: wait on for this one's in the time that is left.
        m_slowestReplyMs = std::max(m_slowestReplyMs, took);
        m_state = LineState::Waiting;
        m_line.setReceiveThreshold(1);
        armReplyTimer(std::max<qint64>(1, replyWait() - (now() - m_lastWriteAt)));
        return;
    }
    if (!cut.found()) {
        // The PLC answered, but nothing in it can be trusted: the client's own time-out and
        // retry take over, as with a silent PLC.
        show2(timeOfDay() + " Warnning! PLC reply spoiled, not forwarded.");
        finishRequest({}, true);
        return;
    }
    learnReplyTime(m_firstByteAt - m_firstWriteAt);
    // A slow answer stretches the quiet wait after a resend; prompt ones let it shrink again.
    m_slowestReplyMs = m_writes > 1 ? std::max(m_slowestReplyMs, took) : m_slowestReplyMs / 2;
    const bool extra = cut.length != static_cast<std::size_t>(received.size());
    if (extra)
        show2(timeOfDay() + " Warnning! Bytes besides the PLC reply dropped.");
    finishRequest(
        extra ? received.mid(static_cast<qsizetype>(cut.offset), static_cast<qsizetype>(cut.length))
              : received,
        true, extra);
}

void GatewayEngine::RouteReply(const QByteArray &reply)
{
    StreamSocket *peer = m_current.peer;
    const bool peerThere = peer && peer->isConnected();
    switch (m_current.source) {
    case Source::Udp:
        if (!reply.isEmpty() && m_udp->isBound()) {
            // The address text is read once per sender, not once per reply.
            if (m_current.host != m_replyHostText) {
                m_replyHostText = m_current.host;
                m_replyHost = QHostAddress(m_current.host);
            }
            m_udp->send(reply, m_replyHost, m_current.port);
            markActivity(Channel::Udp, true);
        }
        break;
    case Source::Tcp:
        if (!reply.isEmpty() && peerThere) {
            peer->write(reply);
            markActivity(Channel::Tcp, true);
            dropIfDeaf(Channel::Tcp, peer);
        }
        break;
    case Source::Modbus: {
        if (!m_current.modbus)
            break;
        ModbusAnswer answer;
        if (reply.isEmpty()) {
            answer.response = ModbusException(m_current.modbus->request, kTargetNoResponse);
        } else {
            answer = PlcToModbus(
                std::string_view(reply.constData(), static_cast<std::size_t>(reply.size())),
                *m_current.modbus);
            if (!answer.plcError.empty())
                show2(timeOfDay() + " PLC error " + QString::fromStdString(answer.plcError));
        }
        const QByteArray bytes = QByteArray::fromStdString(answer.response);
        if (peerThere)
            sendModbus(peer, bytes);
        LogBytes("mT: ", bytes);
        break;
    }
    case Source::None:
        break;
    }
}

// The current request is done: its reply (empty when none came) goes to its peer, then the
// line settles when an answer may still be on its way (no answer came, or the frame went out
// twice) or the PLC sent more than its answer; else the next request goes out.
void GatewayEngine::finishRequest(const QByteArray &reply, bool answered, bool babbled)
{
    disarmReplyTimer();
    m_gapTimer.stop();
    RouteReply(reply);
    const bool mayStillAnswer = m_writes > 1 || (!answered && m_writes > 0);
    if (mayStillAnswer) {
        m_givenUpFrame = m_current.frame;
        m_lateBytes.clear();
    }
    m_current.frame.clear();
    if ((mayStillAnswer || babbled) && m_line.isOpen()) {
        m_settleStart = now();
        m_settleShort = !mayStillAnswer;
        settle();
        return;
    }
    m_state = LineState::Idle;
    sendNext();
}

// The line must be quiet before the next request: after a babbling answer for one quiet gap,
// after a request that may still be answered for the reply timer plus the slowest answer.
void GatewayEngine::settle()
{
    m_state = LineState::Settling;
    m_line.setReceiveThreshold(1);
    const qint64 quiet =
        m_settleShort ? m_timing.quietGapMs
                      : m_timing.replyMs + std::min<qint64>(m_slowestReplyMs, m_timing.settleMaxMs);
    // A line that never stops talking may not hold up every request for ever.
    const qint64 left = m_timing.settleMaxMs - (now() - m_settleStart);
    m_settleTimer.start(static_cast<int>(std::clamp<qint64>(std::min(quiet, left), 1, quiet)));
}

// The PLC's own pace: the slowest good answer of the last few, from the request's first write
// to the answer's first byte. The reply timer waits that long (and a quarter more) before it
// writes the request again, so a steady slow PLC is not asked twice for every answer.
void GatewayEngine::learnReplyTime(qint64 ms)
{
    m_replyTimes[m_replyTimeNext] = std::clamp<qint64>(ms, 0, kMaxLearnedReplyMs);
    m_replyTimeNext = (m_replyTimeNext + 1) % m_replyTimes.size();
    m_learnedReplyMs = *std::max_element(m_replyTimes.begin(), m_replyTimes.end());
}

// The answer to a request given up, coming in while the line settles: a PLC slower than the
// reply timer and its one resend is learnt from that answer, or it would never be waited for.
void GatewayEngine::learnFromLateAnswer(const QByteArray &late)
{
    if (m_lateBytes.isEmpty())
        m_lateFirstAt = now();
    if (static_cast<std::size_t>(m_lateBytes.size() + late.size()) > LinkFramer::kMaxFrame)
        m_lateBytes.clear(); // babble, not an answer
    m_lateBytes += late;
    const ReplyCut cut = cutReply(
        std::string_view(m_givenUpFrame.constData(),
                         static_cast<std::size_t>(m_givenUpFrame.size())),
        std::string_view(m_lateBytes.constData(), static_cast<std::size_t>(m_lateBytes.size())));
    if (!cut.found())
        return;
    learnReplyTime(m_lateFirstAt - m_firstWriteAt);
    m_lateBytes.clear();
}

qint64 GatewayEngine::replyWait() const
{
    return std::max<qint64>(
        m_timing.replyMs,
        std::min<qint64>(m_learnedReplyMs + m_learnedReplyMs / 4, kMaxLearnedReplyMs));
}

void GatewayEngine::onSettled()
{
    if (m_state != LineState::Settling)
        return;
    m_line.discardInput();
    m_line.setReceiveThreshold(0);
    m_state = LineState::Idle;
    sendNext();
}

// Writes the next waiting request; a request whose write fails is answered as unanswered and
// the next one tried, so a dead port empties the queue instead of stalling it.
void GatewayEngine::sendNext()
{
    while (m_state == LineState::Idle) {
        auto next = m_queue.pop();
        if (!next)
            return;
        m_current = std::move(*next);
        ++m_requestSerial;
        m_retry = kRetries;
        m_writes = 0;
        if (SendToPlc(m_current.frame))
            return;
        RouteReply({});
        m_current.frame.clear();
    }
}

// The reply timer and the idle close are not restarted for every request, which would cost
// more than the request's own handling: each keeps its deadline here, and a timer that fires
// before its deadline (it was armed for an earlier one) is armed again for the rest.
void GatewayEngine::armReplyTimer(qint64 ms)
{
    m_replyDueAt = now() + ms;
    if (!m_txTimer.isActive() || m_txTimerAt > m_replyDueAt) {
        m_txTimer.start(static_cast<int>(ms));
        m_txTimerAt = m_replyDueAt;
    }
}

void GatewayEngine::disarmReplyTimer()
{
    m_replyDueAt = 0;
}

void GatewayEngine::restartIdleClose()
{
    m_idleCloseAt = now() + m_timing.idleCloseMs;
    if (!m_closeTimer.isActive())
        m_closeTimer.start(m_timing.idleCloseMs);
}

void GatewayEngine::onReplyTimeout()
{
    if (m_replyDueAt == 0)
        return; // armed for a request that has its answer
    if (const qint64 left = m_replyDueAt - now(); left > 0) {
        m_txTimer.start(static_cast<int>(left));
        m_txTimerAt = m_replyDueAt;
        return;
    }
    m_replyDueAt = 0;
    if (m_state != LineState::Waiting)
        return;
    if (m_retry >= 1) {
        --m_retry;
        if (!SendToPlc(m_current.frame))
            finishRequest({}, false);
        return;
    }
    show2(timeOfDay() + " Warnning! PLC no Response.");
    finishRequest({}, false);
}

// The device went away under an open port (adapter unplugged, I/O error): the port closes, the
// request in hand is answered as unanswered, and the next request opens the device anew.
void GatewayEngine::lineFailed(const QString &why)
{
    if (m_writing) {
        m_line.close(); // the failed write answers for the request
        return;
    }
    const bool wasOpen = m_line.isOpen();
    m_line.close();
    if (wasOpen)
        show2(timeOfDay() + " " + why + "(COM " + QString::number(m_comPort) + ")");
    // The failure may be reported from inside a read of the reply; the request is finished
    // once that read has returned, unless it has finished itself by then.
    const quint64 request = m_requestSerial;
    QTimer::singleShot(0, this, [this, request] {
        if (request != m_requestSerial)
            return;
        if (m_state == LineState::Waiting || m_state == LineState::Collecting) {
            show2(timeOfDay() + " Warnning! PLC no Response.");
            finishRequest({}, false);
        } else if (m_state == LineState::Settling) {
            m_settleTimer.stop();
            m_state = LineState::Idle;
            sendNext();
        }
    });
}

void GatewayEngine::onIdleClose()
{
    m_closeTimer.stop();
    if (const qint64 left = m_idleCloseAt - now(); left > 0 && m_line.isOpen()) {
        m_closeTimer.start(static_cast<int>(left)); // written to since the timer was armed
        return;
    }
    if (m_line.isOpen() && m_state == LineState::Idle)
        m_line.close();
    else if (m_line.isOpen())
        restartIdleClose();
}

} // namespace netbridge
