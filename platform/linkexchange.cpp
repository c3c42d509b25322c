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

// Waits until the expected number of characters is in or the timeout has passed, as every
// program of the link does; a complete error reply, which is shorter than the answer to a
// read, ends the wait at once instead of at the deadline (the reply read is the same).
void waitForReply(SerialLine &line, int expectedLength, const ExchangeTiming &timing)
{
    QElapsedTimer clock;
    clock.start();
    int want = std::min(expectedLength, plc::kShortResponseLength);
    while (true) {
        const qint64 left = timing.timeoutMs - clock.elapsed();
        if (left <= 0 || !line.waitForBytes(want, static_cast<int>(left), timing.pumpEvents))
            return;
        const qint64 waiting = line.bytesWaiting();
        if (waiting >= expectedLength)
            return;
        if (waiting == plc::kShortResponseLength
            && isErrorReply(line.peek(plc::kShortResponseLength), timing.clearParityBit))
            return;
        want = static_cast<int>(waiting) + 1;
    }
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
        waitForReply(line, expectedLength, timing);
        const QByteArray received = line.readAll();
        r.response.assign(received.constData(), static_cast<std::size_t>(received.size()));
        if (timing.clearParityBit)
            r.response = plc::stripParity(r.response);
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
