#pragma once

// The simulators' own end of a pseudo-terminal: they sit on the master side while the program
// under test opens the slave side as its COM port, and serve it from a thread of their own that
// a pipe wakes when it is time to stop.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace simpty {

struct Ends {
    int master = -1;
    int slaveKeep = -1; // kept open so the master never sees a hang-up between the client's opens
    int wakePipe[2] = {-1, -1};
    std::string slavePath;
    std::string error; // why nothing was opened; the descriptors are then all -1
};

// Opens a pseudo-terminal, raw on both ends (no echo, no line editing, all eight bits
// through), the master non-blocking, every descriptor closed on exec, and the wake pipe.
inline Ends open()
{
    Ends ends;
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        ends.error = std::string("openpty: ") + std::strerror(errno);
        return ends;
    }
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (::pipe(ends.wakePipe) != 0) {
        ends.error = std::string("pipe: ") + std::strerror(errno);
        ends.wakePipe[0] = ends.wakePipe[1] = -1;
        ::close(master);
        ::close(slave);
        return ends;
    }
    ends.master = master;
    ends.slaveKeep = slave;
    ends.slavePath = name;
    return ends;
}

// Stops the serving thread (it watches `stop` and the wake pipe) and closes every descriptor.
inline void stopAndClose(std::thread &thread, std::atomic<bool> &stop, const Ends &ends)
{
    if (thread.joinable()) {
        stop = true;
        const char wake = 1;
        [[maybe_unused]] auto n = ::write(ends.wakePipe[1], &wake, 1);
        thread.join();
    }
    for (int fd : {ends.master, ends.slaveKeep, ends.wakePipe[0], ends.wakePipe[1]})
        if (fd >= 0)
            ::close(fd);
}

} // namespace simpty
