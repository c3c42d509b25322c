#include "platform/linkexchange.h"

#include "platform/serialline.h"

#include <QElapsedTimer>

#include <algorithm>

namespace platform {

namespace {

// A whole error reply: ACK, station, command, a status other than "00", ETX, checksum.
bool isErrorReply(const QByteArray &bytes, bool clearParity)
{
    std::string text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (clearParity)
        text = plc::stripParity(text);
    return text.size() == static_cast<std::size_t>(plc::kShortResponseLength) && text[0] == plc::ACK
           && text[7] == plc::ETX && text.substr(5, 2) != "00";
}

// Waits until the expected number of characters is in (counting `held`, those of this reply
// already read) or `timeoutMs` has passed, as every program of the link does; a complete error
// reply, which is shorter than the answer to a read, ends the wait at once instead of at the
// deadline (the reply read is the same).
void waitForReply(SerialLine &line, int expectedLength, const std::string &held, qint64 timeoutMs,
                  const ExchangeTiming &timing)
{
    QElapsedTimer clock;
    clock.start();
    const auto have = static_cast<int>(held.size());
    int want = std::max(1, std::min(expectedLength, plc::kShortResponseLength) - have);
    while (true) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || !line.waitForBytes(want, static_cast<int>(left), timing.pumpEvents))
            return;
        const qint64 waiting = line.bytesWaiting();
        if (have + waiting >= expectedLength)
            return;
        if (have + waiting == plc::kShortResponseLength
            && isErrorReply(QByteArray::fromStdString(held) + line.peek(waiting),
                            timing.clearParityBit))
            return;
        want = static_cast<int>(waiting) + 1;
    }
}

std::string readWaiting(SerialLine &line, const ExchangeTiming &timing)
{
    const QByteArray received = line.readAll();
    std::string text(received.constData(), static_cast<std::size_t>(received.size()));
    return timing.clearParityBit ? plc::stripParity(text) : text;
}

// The length of a whole, intact reply at the front of `got` that answers another request (of
// another command or station), or 0. Such a reply is a late answer to a request given up
// before this one, written after the line was cleared for this request: a poll of a station
// disconnected just before, or a request the PLC answered after its time-out.
std::size_t answerToAnother(const std::string &got, const std::string &stationChars,
                            std::string_view command)
{
    if (got.size() < static_cast<std::size_t>(plc::kShortResponseLength) || got[0] != plc::ACK)
        return 0;
    if (got.compare(1, 2, stationChars) == 0 && got.compare(3, 2, command) == 0)
        return 0;
    const std::size_t etx = got.find(plc::ETX, 7);
    if (etx == std::string::npos || etx + 3 > got.size())
        return 0;
    if (plc::checksum(std::string_view(got).substr(1, etx)) != got.substr(etx + 1, 2))
        return 0;
    return etx + 3;
}

} // namespace

ExchangeResult exchange(SerialLine &line, int station, std::string_view command,
                        std::string_view data, int expectedLength, const ExchangeTiming &timing)
{
    ExchangeResult r;
    const std::string request = plc::buildRequest(station, command, data);
    const std::string onWire = timing.setParityBit ? plc::addEvenParity(request) : request;
    const std::string stationChars = request.substr(1, 2);
    const int attempts = timing.attempts > 0 ? timing.attempts : 1;

    for (int attempt = 0; attempt < attempts; ++attempt) {
        r.attemptsMade = attempt + 1;
        if (!line.isOpen()) {
            r.result = plc::LinkResult::NoResponse;
            return r;
        }
        line.discardInput();
        if (!line.write(QByteArray(onWire.data(), static_cast<qsizetype>(onWire.size())))) {
            r.result = plc::LinkResult::NoResponse;
            r.response.clear();
            continue;
        }
        QElapsedTimer clock;
        clock.start();
        waitForReply(line, expectedLength, {}, timing.timeoutMs, timing);
        r.response = readWaiting(line, timing);
        // Another request's late answer is waited past for this one's in the time that is
        // left. When nothing follows it, it is judged as the reply (wrong command or station).
        while (const std::size_t stale = answerToAnother(r.response, stationChars, command)) {
            std::string rest = r.response.substr(stale);
            waitForReply(line, expectedLength, rest, timing.timeoutMs - clock.elapsed(), timing);
            rest += readWaiting(line, timing);
            if (rest.empty())
                break;
            r.response = std::move(rest);
        }
        const plc::ResponseCheck check =
            plc::checkResponse(r.response, stationChars, command, expectedLength);
        r.result = check.result;
        r.plcError = check.plcError;
        if (r.ok())
            return r;
        if (r.result == plc::LinkResult::PlcError && !timing.repeatAfterPlcError)
            return r;
    }
    return r;
}

} // namespace platform
