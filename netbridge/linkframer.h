#pragma once

// Link frames that arrive over UDP or TCP, cut out of each sender's byte stream before they
// are queued: STX .. ETX and two checksum characters, bit 7 of each byte ignored for the
// control characters (senders may make their own parity). Plain C++ for the fuzzers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netbridge {

class LinkFramer
{
  public:
    // Longer than any request of the link (a 128-byte block write is under 300 characters).
    static constexpr std::size_t kMaxFrame = 1024;
    // Appends `bytes` arriving at `nowMs` (a monotonic clock) and returns every frame they
    // complete, bytes as received. Bytes before an STX are dropped; an STX inside a frame
    // starts it anew; an overlong frame is dropped; a partial frame older than `staleMs`
    // is dropped before the new bytes are added, so a slow or broken sender holds up
    // nobody and never glues its leftovers to its next frame.
    std::vector<std::string> feed(std::string_view bytes, std::int64_t nowMs,
                                  std::int64_t staleMs);
    std::size_t pending() const { return m_buffer.size(); }
    // Whether `bytes`, fed to a framer holding nothing, would come out whole as its one
    // frame with nothing left over: such an arrival needs no framer.
    static bool isWholeFrame(std::string_view bytes);
    std::int64_t since() const { return m_since; }

  private:
    std::string m_buffer;
    std::int64_t m_since = 0;
};

// Whether `reply` can be the answer to `request`: a reply that begins with ACK must name the
// request's command and, unless the request went to station 00 (which any PLC answers), its
// station. Replies that do not begin with ACK, and requests that are no STX frame, are not
// judged here.
bool replyAnswers(std::string_view request, std::string_view reply);

// Two characters of a link frame at `at`, bit 7 cleared, as a hex number; -1 when the frame
// ends before them or either is no hex digit.
int hexPairAt(std::string_view frame, std::size_t at);

} // namespace netbridge
