// Link frames reach the gateway from any UDP sender or TCP peer, cut and interleaved as the
// network pleases, and wait in the per-source queue while the PLC answers one at a time. The
// input is a script of arrivals, replies, time-outs, closed sources and time passing; the
// framing, the queue and the reply check must keep their promises for any script.
//
// Each step starts with one byte: the low three bits pick the event, the rest its detail.
//   0 arrival   source byte, length byte, that many bytes (time moves by detail ms)
//   1 reply     length byte, that many bytes: checked against the current request
//   2 answer    the current request's own good reply, which must be taken as its answer
//   3 time-out  the current request is given up
//   4 close     source byte: that source's waiting requests and partial frame go
//   5 time      detail * 64 ms pass (partial frames go stale)

#include "netbridge/linkframer.h"
#include "netbridge/replylength.h"
#include "netbridge/sourcequeue.h"
#include "protocol/linkframe.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

constexpr std::int64_t kStaleMs = 500;

struct Request {
    int source;
    std::uint64_t serial; // order of arrival
    std::string frame;
};

class Input
{
  public:
    Input(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::string_view bytes(std::size_t n)
    {
        n = std::min(n, m_size - m_at);
        const std::string_view s(reinterpret_cast<const char *>(m_data + m_at), n);
        m_at += n;
        return s;
    }

  private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

char low7(char c)
{
    return static_cast<char>(c & 0x7F);
}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The gateway's forwarding as far as it is no socket: framers per source, the queue, the one
// request on the line, and a plain model of what the queue must hold.
class Gateway
{
  public:
    void arrive(int source, std::string_view bytes)
    {
        {
            // An arrival the gateway takes as one whole frame without a framer.
            netbridge::LinkFramer fresh;
            const auto frames = fresh.feed(bytes, m_now, kStaleMs);
            check(netbridge::LinkFramer::isWholeFrame(bytes) ==
                  (frames.size() == 1 && frames.front() == bytes && fresh.pending() == 0));
        }
        for (std::string &frame : m_framers[source].feed(bytes, m_now, kStaleMs)) {
            const std::size_t n = frame.size();
            check(n >= 4 && n <= netbridge::LinkFramer::kMaxFrame + 1);
            check(low7(frame[0]) == plc::STX && low7(frame[n - 3]) == plc::ETX);
            const int expected = netbridge::ExpectedReplyLength(frame);
            check(expected >= 10 && expected <= 10 + 2 * 255);
            submit({source, m_serial++, std::move(frame)});
        }
    }

    void reply(std::string_view bytes)
    {
        if (!m_current)
            return;
        if (!bytes.empty() && netbridge::replyAnswers(m_current->frame, bytes))
            next();
    }

    void answer()
    {
        if (!m_current)
            return;
        const std::string &f = m_current->frame;
        // What a PLC at the frame's station sends for its command.
        std::string body = f.substr(1, 4) + "00" + plc::ETX;
        const std::string good = std::string(1, plc::ACK) + body + plc::checksum(body);
        check(netbridge::replyAnswers(f, good));
        if (f.size() >= 5) {
            std::string other = good;
            other[3] = low7(other[3]) == '9' ? '8' : '9'; // another command
            check(!netbridge::replyAnswers(f, other));
        }
        next();
    }

    void timeout()
    {
        if (m_current)
            next();
    }

    void close(int source)
    {
        m_queue.dropSource(key(source));
        m_model.erase(source);
        m_framers.erase(source);
        for (auto &[s, owed] : m_owed)
            owed.erase(source);
    }

    void pass(std::int64_t ms) { m_now += ms; }

    void finish()
    {
        while (m_current)
            next();
        check(m_queue.isEmpty() && m_queue.size() == 0 && waitingInModel() == 0);
    }

  private:
    static std::string key(int source) { return "s" + std::to_string(source); }

    int waitingInModel() const
    {
        int n = 0;
        for (const auto &[s, list] : m_model)
            n += static_cast<int>(list.size());
        return n;
    }

    void submit(Request request)
    {
        if (!m_current) {
            check(m_queue.isEmpty());
            m_current = std::move(request);
            return;
        }
        const int source = request.source;
        auto &list = m_model[source];
        const bool room = static_cast<int>(list.size()) < netbridge::SourceQueue<Request>::kPerSource &&
                          waitingInModel() < netbridge::SourceQueue<Request>::kTotal;
        const std::uint64_t serial = request.serial;
        check(m_queue.push(key(source), std::move(request)) == room);
        if (room)
            list.push_back(serial);
        if (list.empty())
            m_model.erase(source);
        check(m_queue.size() == waitingInModel());
    }

    // The current request is done; the next source in turn gets the line.
    void next()
    {
        m_current = m_queue.pop();
        if (!m_current) {
            check(waitingInModel() == 0);
            return;
        }
        const int source = m_current->source;
        auto it = m_model.find(source);
        // Each source's requests go out in their order of arrival...
        check(it != m_model.end() && it->second.front() == m_current->serial);
        it->second.pop_front();
        if (it->second.empty())
            m_model.erase(it);
        // ...and no source goes twice while another had requests waiting all along.
        check(m_owed[source].empty());
        for (auto &[s, owed] : m_owed)
            owed.erase(source);
        std::set<int> ahead;
        for (const auto &[s, list] : m_model)
            if (s != source)
                ahead.insert(s);
        m_owed[source] = std::move(ahead);
        check(m_queue.size() == waitingInModel());
    }

    std::map<int, netbridge::LinkFramer> m_framers;
    netbridge::SourceQueue<Request> m_queue;
    std::optional<Request> m_current;
    std::map<int, std::deque<std::uint64_t>> m_model; // serials waiting, per source
    std::map<int, std::set<int>> m_owed; // sources that must go before this one goes again
    std::int64_t m_now = 0;
    std::uint64_t m_serial = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in(data, size);
    Gateway gateway;
    while (!in.empty()) {
        const std::uint8_t step = in.byte();
        const int detail = step >> 3;
        switch (step & 7) {
        case 0: {
            const int source = in.byte();
            const std::size_t length = in.byte();
            gateway.pass(detail);
            gateway.arrive(source, in.bytes(length));
            break;
        }
        case 1:
            gateway.reply(in.bytes(in.byte()));
            break;
        case 2:
            gateway.answer();
            break;
        case 3:
            gateway.timeout();
            break;
        case 4:
            gateway.close(in.byte());
            break;
        case 5:
            gateway.pass(static_cast<std::int64_t>(detail) * 64);
            break;
        default:
            break;
        }
    }
    gateway.finish();
    return 0;
}
