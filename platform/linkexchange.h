#pragma once

// One checked exchange of the PLC link on a serial line: empty the receive buffer, write
// the request in one write, wait for the expected number of characters or the timeout,
// read everything waiting in one read, check it, and repeat on failure as the caller's
// timing says. plclink, netbridge and progload share it with their own timing.

#include <string>
#include <string_view>

#include "protocol/linkframe.h"

namespace platform {

class SerialLine;

struct ExchangeTiming {
    int timeoutMs = 1000;
    int attempts = 1;            // the request and its resends
    bool pumpEvents = false;     // let the thread's events run while waiting
    bool setParityBit = false;   // make the even parity in bit 7 before sending
    bool clearParityBit = false; // clear bit 7 of received bytes
    bool repeatAfterPlcError = false; // an error response is a valid answer: normally final
};

// plclink's direct reads and writes: 1.0 s, once, events run, own parity both ways.
inline constexpr ExchangeTiming kPlcLinkTiming{1000, 1, true, true, true, false};

struct ExchangeResult {
    plc::LinkResult result = plc::LinkResult::NoResponse;
    std::string plcError;  // the PLC's error code when result is PlcError
    std::string response;  // what was read, bit 7 cleared when the timing says so
    int attemptsMade = 0;

    bool ok() const { return result == plc::LinkResult::Ok; }
    // The response data (between status and ETX) of a good response.
    std::string_view data() const { return plc::responseData(response); }
};

// Performs the exchange. A port that is not open gives NoResponse without writing.
ExchangeResult exchange(SerialLine &line, int station, std::string_view command,
                        std::string_view data, int expectedLength, const ExchangeTiming &timing);

} // namespace platform
