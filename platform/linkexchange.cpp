#include "platform/linkexchange.h"

#include "platform/serialline.h"

namespace platform {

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
        line.waitForBytes(expectedLength, timing.timeoutMs, timing.pumpEvents);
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
