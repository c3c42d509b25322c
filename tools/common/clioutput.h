#pragma once

// Standard output of the command-line tools when its reader may go away: `plccli watch D0 |
// head -1` must not leave plccli running, holding its COM port, once head has what it wanted.
// The tools ignore SIGPIPE, so a write to a pipe nobody reads fails instead of killing them
// halfway through their cleanup, and a watching tool asks now and then whether its reader is
// still there, since the next write may be long in coming for a value that does not change.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace clioutput {

// A failed write then reports EPIPE to the writer.
inline void ignoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

// Whether the reader of standard output has gone: the write end of a pipe whose readers all
// closed reports POLLERR, a socket whose peer left POLLHUP. A terminal or a file never does.
// Does not block.
inline bool readerGone()
{
    pollfd p{STDOUT_FILENO, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

enum class Flushed {
    Ok,
    ReaderGone, // EPIPE: nobody reads any more; the tool ends quietly
    Failed,     // any other write error (a full disk); errno says why
};

// Flushes standard output and says how it went.
inline Flushed flush()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return Flushed::Ok;
    return errno == EPIPE ? Flushed::ReaderGone : Flushed::Failed;
}

} // namespace clioutput
