#include "plclink/linkengine.h"

#include "plclink/plctexts.h"
#include "platform/messages.h"
#include "platform/serialline.h"
#include "platform/waits.h"
#include "protocol/linkframe.h"
#include "protocol/linkvalue.h"

#include <QTimer>

#include <algorithm>
#include <exception>

namespace plclink {

namespace {

constexpr char kReadCommand[] = "51";
// A scan that would start above this address begins again at 0.
constexpr int kLastScanStart = 23551;
// How long a direct exchange waits for the engine to pause: the engine's longest stretch
// without a free tick is a request sent four times (4 x 1000 ms) plus the tick after it.
constexpr int kPauseDeadlineMs = 10000;
// The bit-area bytes whose bits are reported one by one.
constexpr int kBitAreaEnd = 1024;
constexpr int kValueAreaStart = 2048;
// Error number of a failed write on the line, as the serial control has always raised it.
constexpr int kDeviceIoError = 57;

} // namespace

void StationSlot::reset()
{
    active = false;
    communicating = false;
    station = 0;
    adviseOn = false;
    caller.reset();
    bitMarks.fill(0);
    pollMarks.fill(0);
    joinsPrevious.fill(0);
    image.fill(0);
    bitItems.fill(0);
    wordItems.fill(0);
    silent = false;
    nextProbeMs = 0;
    unansweredSinceMs = -1;
    lastAnswerMs = -1;
}

LinkEngine::LinkEngine(QObject *parent) : QObject(parent)
{
    m_clock.start();
    for (int n = 1; n <= kPortCount; ++n) {
        Port &p = m_ports[static_cast<std::size_t>(n)];
        p.number = n;
        p.line = new platform::SerialLine(this);
        p.timer = new QTimer(this);
        p.timer->setTimerType(Qt::PreciseTimer);
        connect(p.timer, &QTimer::timeout, this, [this, n] { onTick(n); });
        connect(p.line, &platform::SerialLine::receiveThresholdReached, this,
                [this, n] { onReply(n); });
        // Queued: the serial port goes on with its own work after reporting the failure,
        // and closing it under its feet makes it read a closed device (and say so on
        // stderr). A line closed meanwhile (a failed write, a Disconnect) needs nothing more.
        connect(
            p.line, &platform::SerialLine::failed, this,
            [this, n](const QString &why) {
                if (port(n)->line->isOpen())
                    lineBroken(*port(n),
                               QStringLiteral("Device I/O error (COM %1): %2").arg(n).arg(why));
            },
            Qt::QueuedConnection);
    }
}

LinkEngine::~LinkEngine()
{
    for (int n = 1; n <= kPortCount; ++n) {
        Port &p = m_ports[static_cast<std::size_t>(n)];
        p.timer->stop();
        p.line->close();
        p.stationSlots.clear();
    }
}

LinkEngine::Port *LinkEngine::port(int number)
{
    if (number < 1 || number > kPortCount)
        return nullptr;
    return &m_ports[static_cast<std::size_t>(number)];
}

bool LinkEngine::openPort(int number, std::int32_t baud, QString *error)
{
    Port *p = port(number);
    if (!p)
        return false;
    const QString settings = QStringLiteral("%1,N,8,1").arg(baud);
    if (!p->line->open(number, settings)) {
        if (error)
            *error = p->line->errorString();
        return false;
    }
    p->lineSettings = settings;
    p->lineFailed = false;
    p->awaiting = false;
    return true;
}

bool LinkEngine::inUse(const Port &p)
{
    return p.line->isOpen() || !p.lineSettings.isEmpty();
}

bool LinkEngine::reopen(Port &p)
{
    if (p.line->isOpen())
        return true;
    if (p.lineSettings.isEmpty() || !p.line->open(p.number, p.lineSettings))
        return false;
    p.lineFailed = false;
    return true;
}

void LinkEngine::lineBroken(Port &p, const QString &why)
{
    p.line->setReceiveThreshold(0);
    p.line->close();
    if (p.lineFailed)
        return;
    p.lineFailed = true;
    // Shown from the next event, not from inside the serial port's own signal.
    QTimer::singleShot(0, this, [this, why] { tickError(kDeviceIoError, why); });
}

void LinkEngine::closePort(int number)
{
    Port *p = port(number);
    if (!p)
        return;
    p->line->setReceiveThreshold(0);
    p->line->close();
    p->lineSettings.clear();
    p->lineFailed = false;
    p->awaiting = false;
    p->probing = false;
    p->heard = false;
    p->lateReplyWelcome = false;
    p->connected = false;
    p->currentStation.clear();
}

void LinkEngine::resetAll()
{
    for (int n = 1; n <= kPortCount; ++n) {
        Port &p = m_ports[static_cast<std::size_t>(n)];
        closePort(n);
        p.timer->stop();
        p.pauseRequested = false;
        p.engineIdle = false;
        p.lastRequest.clear();
        p.expectedLength = 0;
        p.retriesLeft = 0;
        p.blockStart = 0;
        p.scanPosition = 0;
        p.currentSlot = 0;
        p.requestSlot = 0;
        // A reply being processed keeps its slot alive through its own reference.
        p.stationSlots.clear();
    }
}

void LinkEngine::drop()
{
    resetAll();
    if (m_busy > 0)
        m_dropWhenIdle = true;
    else
        delete this;
}

void LinkEngine::leaveBusy()
{
    // Deferred: the frames that were busy are still on the stack until control returns to
    // the event loop.
    if (--m_busy == 0 && m_dropWhenIdle)
        deleteLater();
}

int LinkEngine::takeSlot(int number, int station)
{
    Port *p = port(number);
    if (!p)
        return -1;
    int index = -1;
    for (std::size_t i = 0; i < p->stationSlots.size(); ++i)
        if (!p->stationSlots[i]->active) {
            index = static_cast<int>(i);
            break;
        }
    if (index < 0) {
        if (static_cast<int>(p->stationSlots.size()) >= kSlotsPerPort)
            return -1;
        p->stationSlots.push_back(std::make_shared<StationSlot>());
        index = static_cast<int>(p->stationSlots.size()) - 1;
    }
    StationSlot &s = *p->stationSlots[static_cast<std::size_t>(index)];
    s.reset();
    s.active = true;
    s.communicating = true;
    s.station = station;
    return index;
}

StationSlot *LinkEngine::slotOf(const StationHandle &h)
{
    Port *p = port(h.port);
    if (!p || h.slot < 0 || h.slot >= static_cast<int>(p->stationSlots.size()))
        return nullptr;
    StationSlot *s = p->stationSlots[static_cast<std::size_t>(h.slot)].get();
    return s->station == h.station ? s : nullptr;
}

StationSlot *LinkEngine::slotWithStation(int number, int station)
{
    Port *p = port(number);
    if (!p)
        return nullptr;
    for (const auto &s : p->stationSlots)
        if (s->station == station)
            return s.get();
    return nullptr;
}

void LinkEngine::startPolling(int number, int intervalMs)
{
    // A poll still waiting for its reply keeps its 1000 ms timeout: restarting the timer then
    // would resend the request while the PLC may be answering it.
    if (Port *p = port(number); p && !p->awaiting)
        p->timer->start(intervalMs);
}

void LinkEngine::answered(StationSlot &s)
{
    s.silent = false;
    s.unansweredSinceMs = -1;
    s.lastAnswerMs = nowMs();
}

void LinkEngine::asked(StationSlot &s)
{
    if (s.unansweredSinceMs < 0)
        s.unansweredSinceMs = nowMs();
}

bool LinkEngine::isStale(const StationSlot &s) const
{
    return s.unansweredSinceMs >= 0 && nowMs() - s.unansweredSinceMs >= kStaleAfterMs;
}

void LinkEngine::addItem(StationSlot &s, std::int32_t hItem, std::int32_t addr, int len,
                         bool contact)
{
    if (contact) {
        const int byte = addr / 8;
        s.bitMarks[static_cast<std::size_t>(byte)] |= static_cast<std::uint8_t>(1u << (addr % 8));
        s.bitItems[static_cast<std::size_t>(addr)] = hItem;
        s.pollMarks[static_cast<std::size_t>(byte)] = 2;
        return;
    }
    s.wordItems[static_cast<std::size_t>(addr / 2)] = hItem;
    for (int a = addr; a < addr + len; ++a) {
        s.pollMarks[static_cast<std::size_t>(a)] = 2;
        if (a > addr && s.joinsPrevious[static_cast<std::size_t>(a)] < 255)
            ++s.joinsPrevious[static_cast<std::size_t>(a)];
    }
}

void LinkEngine::removeItem(StationSlot &s, std::int32_t addr, int len, bool contact)
{
    if (contact) {
        const auto byte = static_cast<std::size_t>(addr / 8);
        s.bitMarks[byte] &= static_cast<std::uint8_t>(~(1u << (addr % 8)));
        s.bitItems[static_cast<std::size_t>(addr)] = 0;
        if (s.bitMarks[byte] == 0)
            s.pollMarks[byte] = 0;
        return;
    }
    s.wordItems[static_cast<std::size_t>(addr / 2)] = 0;
    for (int a = addr; a < addr + len; ++a) {
        s.pollMarks[static_cast<std::size_t>(a)] = 0;
        if (a > addr && s.joinsPrevious[static_cast<std::size_t>(a)] > 0)
            --s.joinsPrevious[static_cast<std::size_t>(a)];
    }
}

platform::ExchangeResult LinkEngine::directExchange(int number, int station,
                                                    std::string_view command,
                                                    std::string_view data, int expectedLength)
{
    platform::ExchangeResult r;
    Port *p = port(number);
    // A second direct exchange from inside the first one's wait would put its frame on the
    // line while the first is still waiting for its answer.
    if (!p || p->directBusy || !reopen(*p))
        return r;
    p->directBusy = true;
    enterBusy();
    // Our own references: a client may disconnect inside the wait.
    std::vector<std::shared_ptr<StationSlot>> asking;
    for (const auto &s : p->stationSlots)
        if (s->active && s->station == station)
            asking.push_back(s);
    p->engineIdle = false;
    p->pauseRequested = true;
    // Called from inside an Advise of this port's reply, the engine has nothing on the line
    // and its timer is stopped until the reply is processed: the pause is there at once.
    const bool paused = platform::waitUntil(
        [p] { return p->engineIdle || !p->line->isOpen() || (p->processing && !p->awaiting); },
        kPauseDeadlineMs, true);
    if (paused && p->line->isOpen()) {
        for (const auto &s : asking)
            asked(*s);
        r = platform::exchange(*p->line, station, command, data, expectedLength,
                               platform::kPlcLinkTiming);
        if (r.ok())
            for (const auto &s : asking)
                answered(*s);
    }
    p->pauseRequested = false;
    p->directBusy = false;
    leaveBusy();
    return r;
}

bool LinkEngine::findBlock(const StationSlot &s, int from, int &start, int &count) const
{
    int a = std::max(from, 0);
    while (a <= kLastByte && s.pollMarks[static_cast<std::size_t>(a)] == 0)
        ++a;
    if (a > kLastByte)
        return false;
    int end = std::min(a + kMaxBlock - 1, kLastByte);
    // A value cut by the window's end is read whole by the next block instead.
    if (end < kLastByte && s.joinsPrevious[static_cast<std::size_t>(end + 1)] != 0) {
        int first = end;
        while (first > a && s.joinsPrevious[static_cast<std::size_t>(first)] != 0)
            --first;
        if (first > a)
            end = first - 1;
    }
    while (s.pollMarks[static_cast<std::size_t>(end)] == 0)
        --end;
    start = a;
    count = end - a + 1;
    return true;
}

void LinkEngine::onTick(int number)
{
    Port *pp = port(number);
    if (!pp)
        return;
    Port &p = *pp;
    try {
        if (p.awaiting) {
            handleTimeout(p);
            return;
        }
        // The late reply's chance ends here: what follows sends anew or pauses for a direct
        // exchange, and neither may see that reply.
        if (p.lateReplyWelcome) {
            p.lateReplyWelcome = false;
            p.line->setReceiveThreshold(0);
        }
        if (p.pauseRequested) {
            p.engineIdle = true;
            return;
        }
        if (!p.connected)
            return;
        if (p.currentStation.empty()) {
            const auto first = std::find_if(p.stationSlots.begin(), p.stationSlots.end(),
                                            [](const auto &s) { return s->active; });
            if (first == p.stationSlots.end())
                return;
            p.currentSlot = static_cast<int>(first - p.stationSlots.begin());
            p.currentStation = plc::hexField((*first)->station, 2);
        }
        if (p.currentSlot >= static_cast<int>(p.stationSlots.size())) {
            p.currentStation.clear();
            return;
        }
        StationSlot &s = *p.stationSlots[static_cast<std::size_t>(p.currentSlot)];
        if (!s.active) {
            p.currentStation.clear();
            return;
        }
        if (s.silent && !probeDue(p, p.currentSlot)) {
            // The line stays with the stations that answer until this one's probe is due.
            p.scanPosition = 0;
            nextSlot(p);
            p.timer->start(kNextPollMs);
            return;
        }
        int start = 0, count = 0;
        if (!findBlock(s, p.scanPosition, start, count)) {
            p.scanPosition = 0;
        } else {
            p.lastRequest = plc::buildRequest(s.station, kReadCommand,
                                              plc::readRequestData(start, count));
            p.expectedLength = plc::responseLength(count);
            // A silent station is asked once, without resends.
            p.probing = s.silent;
            p.retriesLeft = p.probing ? 0 : kResends;
            if (p.probing)
                s.nextProbeMs = nowMs() + kProbeIntervalMs;
            p.heard = false;
            p.requestSlot = p.currentSlot;
            p.blockStart = start;
            // The next block starts after this one: past its window, or at a value the
            // window's end would have cut.
            p.scanPosition = start + count > kLastScanStart ? 0 : start + count;
            sendRequest(p);
        }
        if (p.scanPosition == 0)
            nextSlot(p);
    } catch (const std::exception &e) {
        tickError(kDeviceIoError, QString::fromLocal8Bit(e.what()));
    }
}

void LinkEngine::nextSlot(Port &p)
{
    const int last = static_cast<int>(p.stationSlots.size()) - 1;
    p.currentSlot = p.currentSlot + 1 > last ? 0 : p.currentSlot + 1;
    p.currentStation =
        plc::hexField(p.stationSlots[static_cast<std::size_t>(p.currentSlot)]->station, 2);
}

bool LinkEngine::probeDue(const Port &p, int slotIndex) const
{
    if (nowMs() >= p.stationSlots[static_cast<std::size_t>(slotIndex)]->nextProbeMs)
        return true;
    for (std::size_t i = 0; i < p.stationSlots.size(); ++i) {
        const StationSlot &other = *p.stationSlots[i];
        int start = 0, count = 0;
        if (static_cast<int>(i) != slotIndex && other.active && !other.silent
            && findBlock(other, 0, start, count))
            return false;
    }
    return true;
}

void LinkEngine::sendRequest(Port &p)
{
    p.awaiting = true;
    if (p.requestSlot < static_cast<int>(p.stationSlots.size()))
        asked(*p.stationSlots[static_cast<std::size_t>(p.requestSlot)]);
    p.timer->start(kReplyTimeoutMs);
    // A line closed by a failure is opened again here; while the device is missing the
    // request simply goes unanswered and is retried like any other.
    if (!reopen(p))
        return;
    p.line->setReceiveThreshold(p.expectedLength);
    // Also before a resend: bytes of a late or broken reply must not prefix the next one.
    p.line->discardInput();
    const std::string wire = plc::addEvenParity(p.lastRequest);
    if (!p.line->write(QByteArray(wire.data(), static_cast<qsizetype>(wire.size()))))
        lineBroken(p, QStringLiteral("Device I/O error (COM %1): %2")
                          .arg(p.number)
                          .arg(p.line->errorString()));
}

void LinkEngine::handleTimeout(Port &p)
{
    p.timer->stop();
    p.awaiting = false;
    // Asked before a resend empties the buffer: did the station say anything at all?
    if (p.line->bytesWaiting() > 0)
        p.heard = true;
    if (p.retriesLeft > 0) {
        --p.retriesLeft;
        sendRequest(p);
        return;
    }
    int interval = kReplyTimeoutMs;
    if (p.requestSlot < static_cast<int>(p.stationSlots.size())) {
        StationSlot &s = *p.stationSlots[static_cast<std::size_t>(p.requestSlot)];
        s.communicating = false;
        s.silent = !p.heard;
        if (s.silent) {
            if (!p.probing)
                s.nextProbeMs = nowMs() + kProbeIntervalMs;
            // The rest of its pass waits for a probe that is answered.
            if (p.currentSlot == p.requestSlot) {
                p.scanPosition = 0;
                nextSlot(p);
            }
            // A failed probe holds the line no longer than its own timeout.
            if (p.probing)
                interval = kNextPollMs;
        }
    }
    p.probing = false;
    // The receive threshold stays at the reply's length: a complete reply arriving before
    // the next tick is still checked and stored.
    p.lateReplyWelcome = true;
    p.timer->start(interval);
}

void LinkEngine::onReply(int number)
{
    Port *pp = port(number);
    if (!pp || !(pp->awaiting || pp->lateReplyWelcome))
        return;
    Port &p = *pp;
    const bool late = !p.awaiting;
    try {
        p.lateReplyWelcome = false;
        if (!late)
            p.timer->stop();
        p.awaiting = false;
        p.line->setReceiveThreshold(0);
        const QByteArray raw = p.line->readAll();
        const std::string text =
            plc::stripParity(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())));
        const auto check = plc::checkResponse(text, std::string_view(p.lastRequest).substr(1, 2),
                                              kReadCommand, p.expectedLength);
        std::optional<std::vector<std::uint8_t>> bytes;
        if (check.result == plc::LinkResult::Ok)
            bytes = plc::hexToBytes(plc::responseData(text));
        const bool good = bytes && static_cast<int>(bytes->size()) * 2 + 10 == p.expectedLength
                          && p.requestSlot < static_cast<int>(p.stationSlots.size());
        emit replyChecked(number, good);
        if (!good) {
            // A spoilt late reply changes nothing: the next tick polls as it would have.
            if (!late) {
                p.heard = true;
                handleTimeout(p);
            }
            return;
        }
        p.timer->stop();
        p.probing = false;
        StationSlot &s = *p.stationSlots[static_cast<std::size_t>(p.requestSlot)];
        s.communicating = true;
        answered(s);
        enterBusy();
        p.processing = true;
        processReply(p, p.requestSlot, p.blockStart, *bytes);
        p.processing = false;
        p.timer->start(kNextPollMs);
        leaveBusy();
    } catch (const std::exception &e) {
        tickError(kDeviceIoError, QString::fromLocal8Bit(e.what()));
        p.timer->start(kReplyTimeoutMs);
    }
}

bool LinkEngine::processReply(Port &p, int slotIndex, int start,
                              const std::vector<std::uint8_t> &bytes)
{
    // Our own reference: a client may disconnect or re-create everything inside Advise.
    const std::shared_ptr<StationSlot> keep = p.stationSlots[static_cast<std::size_t>(slotIndex)];
    StationSlot &s = *keep;
    bool pending = false;
    for (int i = static_cast<int>(bytes.size()) - 1; i >= 0; --i) {
        const int a = start + i;
        const std::uint8_t v = bytes[static_cast<std::size_t>(i)];
        std::uint8_t &old = s.image[static_cast<std::size_t>(a)];
        std::uint8_t mask = 0;
        if (v != old) {
            pending = true;
            mask = static_cast<std::uint8_t>(v ^ old);
            old = v;
        }
        if (!pending)
            continue;
        // A change in the high byte of a word is reported at the word's even address.
        const int length = plc::valueLengthAt(a);
        if (length == 0)
            continue;
        pending = false;
        try {
            report(p, slotIndex, s, a, length, mask);
        } catch (...) {
            return false;
        }
    }
    return true;
}

void LinkEngine::report(Port &p, int slotIndex, StationSlot &s, int address, int length,
                        std::uint8_t changeMask)
{
    if (!s.adviseOn || !s.caller)
        return;
    if (address >= kBitAreaEnd && address < kValueAreaStart)
        return;
    // Holds the callback object through the call: Advise may unregister it.
    const platform::ComPtr<AdviseSink> caller = s.caller;
    std::int32_t hStation = makeStationHandle(p.number, s.station, slotIndex);
    if (address < kBitAreaEnd) {
        const std::uint8_t byte = s.image[static_cast<std::size_t>(address)];
        const std::uint8_t marks = s.bitMarks[static_cast<std::size_t>(address)];
        for (int k = 0; k < 8; ++k) {
            if (!(changeMask & marks & (1u << k)))
                continue;
            std::int32_t h = hStation;
            std::int32_t hItem = s.bitItems[static_cast<std::size_t>(address * 8 + k)];
            std::int32_t lngAddr = address * 8 + k;
            int intLen = 1;
            std::int32_t lngVal = (byte >> k) & 1;
            bool blnContact = true;
            caller->Advise(h, hItem, lngAddr, intLen, lngVal, blnContact);
        }
        return;
    }
    std::int32_t hItem = s.wordItems[static_cast<std::size_t>(address / 2)];
    std::int32_t lngAddr = address;
    int intLen = length;
    std::int32_t lngVal = plc::valueFromBytes(&s.image[static_cast<std::size_t>(address)], length);
    bool blnContact = false;
    caller->Advise(hStation, hItem, lngAddr, intLen, lngVal, blnContact);
}

void LinkEngine::tickError(int errorNumber, const QString &description)
{
    platform::showMessage(QStringLiteral("Error %1: %2").arg(errorNumber).arg(description),
                          componentTitle(), platform::MessageIcon::Critical);
}

} // namespace plclink
