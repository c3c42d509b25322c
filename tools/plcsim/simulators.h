#pragma once

// Which pseudo-terminals belong to running simulators. Each simulator program announces its
// device and link in a per-user runtime folder ("$XDG_RUNTIME_DIR/oltan-plcsim", or
// "/tmp/oltan-plcsim-<uid>"), one file per process id, so a simulator can tell a mapping or
// link of another simulator (which it may stand in for) from a real device (which it leaves
// alone).

#include <QString>

namespace plcsim {

class SimulatorAnnouncement
{
public:
    // Announces this process's `device` and `link` (may be empty). False with `*error` when
    // the folder cannot be used; the simulator then runs unannounced.
    bool announce(const QString &device, const QString &link, QString *error);
    // Withdraws the announcement.
    ~SimulatorAnnouncement();

private:
    QString m_file;
};

// Whether `path`, or what it points to, is the device or link of a simulator process other
// than this one that is still running. Announcements of ended processes are cleared here.
bool isOtherLiveSimulator(const QString &path);

} // namespace plcsim
