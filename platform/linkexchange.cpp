#include "platform/linkexchange.h"

#include "platform/serialline.h"

#include <QElapsedTimer>

#include <algorithm>

namespace platform {

namespace {

// A whole error reply: ACK, station, command, a status other than "00", ETX, checksum.
bool isErrorReply(std::string_view text)
{
    return text.size() == static_cast<std::size_t>(plc::kShortResponseLength) && text[0] == plc::ACK
           && text[7] == plc::ETX && text.substr(5, 2) != "00";
}

std::string readWaiting(SerialLine &line, const ExchangeTiming &timing)
{
    const QByteArray received = line.readAll();
    std::string text(received.constData(), static_cast<std::size_t>(received.size()));
    return timing.clearParityBit ? plc::stripParity(text) : text;
}

// An answer to another request (of another command or station) at the front of `got`: a late
// answer to a request given up before this one, written after the line was cleared for this
// request (a poll of a station disconnected just before, or a request the PLC answered after
// its time-out). `length` is its length once it is whole and intact; `coming` says its ETX and
// checksum are not in yet, so that a longer one whose first characters fill this request's
// expected length is not taken for the reply (a line delivers a few characters at a time).
struct OtherAnswer {
    std::size_t length = 0;
    bool coming = false;
};

OtherAnswer answerToAnother(std::string_view got, const std::string &stationChars,
                            std::string_view command)
{
    if (got.size() < 5 || got[0] != plc::ACK)
        return {};
    if (got.substr(1, 2) == stationChars && got.substr(3, 2) == command)
        return {};
    const std::size_t etx = got.size() > 7 ? got.find(plc::ETX, 7) : std::string_view::npos;
    if (etx == std::string_view::npos || etx + 3 > got.size())
        return {0, true};
    if (plc::checksum(got.substr(1, etx)) != got.substr(etx + 1, 2))
        return {};
    return {etx + 3, false};
}

// Reads the reply until the expected number of characters is in or the time-out has passed,
// as every program of the link does; a complete error reply, which is shorter than the answer
// to a read, ends the wait at once instead of at the deadline. Other requests' late answers at
// the front are waited past in the same time, and the counting starts after them; when nothing
// follows them, the last one is judged as the reply (wrong command or station).
std::string receiveReply(SerialLine &line, const std::string &stationChars,
                         std::string_view command, int expectedLength, const ExchangeTiming &timing)
{
    QElapsedTimer clock;
    clock.start();
    std::string got;
    std::size_t start = 0; // where this request's own reply begins in `got`
    std::size_t lastOther = std::string::npos;
    bool timedOut = false;
    while (true) {
        OtherAnswer other;
        while ((other = answerToAnother(std::string_view(got).substr(start), stationChars, command))
                   .length > 0) {
            lastOther = start;
            start += other.length;
        }
        const std::string_view reply = std::string_view(got).substr(start);
        const auto have = static_cast<int>(reply.size());
        if (timedOut || isErrorReply(reply))
            break;
        if (have >= expectedLength && !other.coming)
            break;
        const int want = std::max(1, std::min(expectedLength, plc::kShortResponseLength) - have);
        const qint64 left = timing.timeoutMs - clock.elapsed();
        timedOut = left <= 0 || !line.waitForBytes(want, static_cast<int>(left), timing.pumpEvents);
        got += readWaiting(line, timing);
    }
    if (start == got.size() && lastOther != std::string::npos)
        return got.substr(lastOther);
    return got.substr(start);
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
        r.response = receiveReply(line, stationChars, command, expectedLength, timing);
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
