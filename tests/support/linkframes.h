#pragma once

// Frames written out by hand in tests: `first` (STX, ACK or anything else), the body as the
// characters stand, ETX, and the checksum of body and ETX.

#include "protocol/linkframe.h"

#include <string>
#include <string_view>

namespace testenv {

inline std::string summedFrame(char first, std::string_view body)
{
    std::string f(1, first);
    f += body;
    f += plc::ETX;
    f += plc::checksum(std::string_view(f).substr(1));
    return f;
}

} // namespace testenv
