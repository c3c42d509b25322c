/*
 * Cuts STX .. ETX + checksum frames out of a byte stream; between calls, one partial frame is kept
 * in m_buffer with its start time in m_since. isWholeFrame uses no state and predicts whether one
 * arrival is exactly one such frame. hexPairAt and replyAnswers read fields of link frames.
 */
#include "linkframer.h"

#include "protocol/linkvalue.h"

namespace netbridge {

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kAck = 0x06;

char low7(char c)
{
    return static_cast<char>(c & 0x7F);
}

} // namespace

std::vector<std::string> LinkFramer::feed(std::string_view bytes, std::int64_t nowMs,
                                          std::int64_t staleMs)
{
    // Staleness is tested before the new bytes are added, so leftovers never glue to a fresh
    // frame.
    if (!m_buffer.empty() && nowMs - m_since > staleMs)
        m_buffer.clear();
    std::vector<std::string> frames;
    for (char c : bytes) {
        if (low7(c) == kStx) {
            m_buffer.assign(1, c);
            m_since = nowMs;
            continue;
        }
        if (m_buffer.empty())
            continue; // nothing starts before an STX
        m_buffer += c;
        const std::size_t n = m_buffer.size();
        // The end test runs before the length test, so a frame completed by its (kMaxFrame + 1)th
        // character still comes out; isWholeFrame allows that size.
        if (n >= 4 && low7(m_buffer[n - 3]) == kEtx) {
            // Cleared after the move so the buffer is empty again for the next STX.
            frames.push_back(std::move(m_buffer));
            m_buffer.clear();
        } else if (n > kMaxFrame) {
            m_buffer.clear();
        }
    }
    return frames;
}

bool LinkFramer::isWholeFrame(std::string_view bytes)
{
    const std::size_t n = bytes.size();
    // The framer drops a frame only once it has grown past kMaxFrame without ending.
    if (n < 4 || n > kMaxFrame + 1 || low7(bytes[0]) != kStx || low7(bytes[n - 3]) != kEtx)
        return false;
    // An STX restarts a frame; an ETX earlier ends it two characters later.
    for (std::size_t i = 1; i < n; ++i) {
        const char c = low7(bytes[i]);
        if (c == kStx || (c == kEtx && i < n - 3))
            return false;
    }
    return true;
}

int hexPairAt(std::string_view frame, std::size_t at)
{
    if (frame.size() < at + 2)
        return -1;
    const int hi = plc::hexDigit(low7(frame[at])), lo = plc::hexDigit(low7(frame[at + 1]));
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool replyAnswers(std::string_view request, std::string_view reply)
{
    if (request.size() < 5 || low7(request[0]) != kStx)
        return true;
    if (reply.empty() || low7(reply[0]) != kAck)
        return true;
    // A reply that starts with ACK but is too short to hold a station and command cannot answer.
    if (reply.size() < 5)
        return false;
    const auto same = [&](std::size_t at) {
        return low7(request[at]) == low7(reply[at]) && low7(request[at + 1]) == low7(reply[at + 1]);
    };
    const bool anyStation = low7(request[1]) == '0' && low7(request[2]) == '0';
    return (anyStation || same(1)) && same(3);
}

} // namespace netbridge
