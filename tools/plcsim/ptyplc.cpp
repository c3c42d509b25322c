/*
 * PtyPlc runs a PlcModel on the master side of a pseudo-terminal in its own thread. run polls the
 * master and a wake pipe, feeds what it reads to FrameReader, answers each frame through respond,
 * and writes the replies after pacing and delay. m_mutex guards the model and both request logs,
 * which the accessors and waitForRequests share with the thread. m_arrived wakes waiters after
 * every read.
 */
#include "ptyplc.h"

#include "protocol/linkframe.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace plcsim {

namespace {

using Clock = std::chrono::steady_clock;

void writeAll(int fd, const std::string &bytes)
{
    // Loops until every byte is written. On EAGAIN or EINTR it waits up to 100 ms for the
    // descriptor to become writable; any other error, or a zero write, gives up and drops the
    // rest.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

} // namespace

PtyPlc::PtyPlc(const PtyOptions &options) : m_options(options)
{
    m_model.setStation(options.station);
    m_pty = simpty::open();
    if (m_pty.master < 0) {
        m_error = m_pty.error;
        return;
    }
    // The thread starts only once the pty is open; on failure only m_error is set.
    m_thread = std::thread([this] { run(); });
}

PtyPlc::~PtyPlc()
{
    simpty::stopAndClose(m_thread, m_stop, m_pty);
}

std::vector<std::string> PtyPlc::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::string PtyPlc::rawReceived() const
{
    std::lock_guard lock(m_mutex);
    return m_raw;
}

void PtyPlc::clearLog()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_raw.clear();
}

bool PtyPlc::waitForRequests(std::size_t count, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

void PtyPlc::inject(const std::string &bytes)
{
    // Bytes go straight to the master, bypassing the model, the fault plan and pacing.
    writeAll(m_pty.master, bytes);
}

void PtyPlc::run()
{
    auto nextDemo = Clock::now() + std::chrono::milliseconds(100);
    char buf[512];
    while (!m_stop) {
        int timeout = -1;
        if (m_options.demo) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextDemo - Clock::now());
            // Without the demo, poll waits indefinitely. With it, poll waits the milliseconds left
            // until the next step, and 0 when that step is already late.
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd fds[2] = {{m_pty.master, POLLIN, 0}, {m_pty.wakePipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (m_stop)
            break;
        if (m_options.demo && Clock::now() >= nextDemo) {
            std::lock_guard lock(m_mutex);
            m_model.demoStep();
            // The next step is scheduled from the previous deadline, not from now, so the 100 ms
            // cadence holds; after a stall, one overdue step runs on each pass of the loop.
            nextDemo += std::chrono::milliseconds(100);
        }
        if (ready <= 0 || !(fds[0].revents & POLLIN)) {
            // With no reader on the slave side, poll reports a hang-up at once; the 10 ms sleep
            // keeps the loop from spinning.
            if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR)))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const ssize_t n = ::read(m_pty.master, buf, sizeof buf);
        if (n <= 0)
            continue;
        std::vector<std::pair<std::string, int>> replies; // reply, delay
        std::vector<Clock::time_point> paced;              // earliest time of each reply
        const auto arrived = Clock::now();
        {
            std::lock_guard lock(m_mutex);
            m_raw.append(buf, static_cast<std::size_t>(n));
            m_reader.feed(std::string_view(buf, static_cast<std::size_t>(n)), [&](std::string_view frame) {
                m_requests.emplace_back(frame);
                if (auto reply = m_model.respond(frame)) {
                    const auto characters = static_cast<long long>(frame.size() + reply->size());
                    paced.push_back(arrived + std::chrono::microseconds(
                                        m_options.paceBaud > 0 ? characters * 10'000'000 / m_options.paceBaud : 0));
                    replies.emplace_back(std::move(*reply), m_model.faults().delayMs);
                }
            });
        }
        m_arrived.notify_all();
        // Replies are written after the lock is released, so the sleeps here do not block
        // waitForRequests or the model accessors.
        for (std::size_t i = 0; i < replies.size(); ++i) {
            auto &[reply, delayMs] = replies[i];
            std::this_thread::sleep_until(paced[i]);
            if (delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            // Stamped before the write: the reader may act on the reply before this thread
            // runs again. A short frame goes to the pseudo-terminal in one write.
            m_lastReplyTicks = Clock::now().time_since_epoch().count();
            writeAll(m_pty.master, m_options.parityBit ? plc::addEvenParity(reply) : reply);
        }
    }
}

} // namespace plcsim
