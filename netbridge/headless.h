#pragma once

// netbridge without its window: the saved mode from the same settings, log lines on stdout,
// a clean stop on SIGINT or SIGTERM. Run by systemd (JOURNAL_STREAM set), the lines leave out
// their clock time, which the journal records.

namespace netbridge {

inline constexpr int kBadSettings = 2; // exit status: a setting out of its range

struct HeadlessOptions {
    bool trafficLog = false; // LogBytes/LogText lines as well
};

// Runs until SIGINT or SIGTERM; needs a QCoreApplication. Returns the exit code: 0 after a
// signal, 1 when the saved mode could not start, kBadSettings (with a message naming the key
// and what it accepts) when the settings file holds a value out of range. Never writes the
// settings file.
int runHeadless(const HeadlessOptions &options);

} // namespace netbridge
