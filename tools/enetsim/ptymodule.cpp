/*
 * Runs one module on the master side of a pseudo-terminal from a thread of its own. run gathers
 * bytes until the line has been quiet for kRequestGapMs, then hands the whole batch to the model
 * under m_mutex, the same lock withModel takes, and writes any reply back. The destructor passes
 * the thread, the stop flag and both ends to simpty::stopAndClose. run polls the wake pipe beside
 * the master and leaves once m_stop is set.
 */
#include "ptymodule.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace enetsim {

namespace {

// Bytes that arrive within 15 ms of each other join one request; 15 ms of silence ends it.
constexpr int kRequestGapMs = 15;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void writeAll(int fd, const QByteArray &bytes)
{
    // Keeps going after partial writes. On EAGAIN or EINTR it waits up to 100 ms for room and
    // tries again; any other error, or a write of 0 bytes, drops the rest of the reply.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

} // namespace

PtyModule::PtyModule(const ModuleModel &model) : m_model(model)
{
    m_pty = simpty::open();
    if (m_pty.master < 0) {
        m_error = m_pty.error;
        return;
    }
    // The thread starts only after a successful open, so a module that failed to open has no
    // thread.
    m_thread = std::thread([this] { run(); });
}

PtyModule::~PtyModule()
{
    simpty::stopAndClose(m_thread, m_stop, m_pty);
}

void PtyModule::run()
{
    QByteArray pending;
    char buf[512];
    while (!m_stop) {
        pollfd fds[2] = {{m_pty.master, POLLIN, 0}, {m_pty.wakePipe[0], POLLIN, 0}};
        // With nothing pending, the wait has no limit. While a request is building, a timeout
        // means the quiet gap has passed.
        const int ready = ::poll(fds, 2, pending.isEmpty() ? -1 : kRequestGapMs);
        // A wake from the destructor ends the loop here without answering any pending bytes.
        if (m_stop)
            break;
        if (ready == 0 && !pending.isEmpty()) {
            std::optional<QByteArray> reply;
            {
                std::lock_guard lock(m_mutex);
                reply = m_model.respond(pending, nowMs());
            }
            // Counted whether or not the model answers.
            ++m_requests;
            pending.clear();
            if (reply)
                writeAll(m_pty.master, *reply);
            continue;
        }
        if (ready < 0 || !(fds[0].revents & POLLIN)) {
            // After a hangup, with no slave open, poll returns at once; the short sleep keeps the
            // loop from spinning until a client opens the port again.
            if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR)))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const ssize_t n = ::read(m_pty.master, buf, sizeof buf);
        if (n > 0)
            pending.append(buf, int(n));
    }
}

} // namespace enetsim
