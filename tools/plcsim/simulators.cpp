/*
 * Records which pseudo-terminals running simulators own, as one file per process in a private
 * per-user folder, named by process id. announce writes the device and the absolute link path one
 * per line, and the destructor removes that file. isOtherLiveSimulator scans the folder, skips
 * this process, deletes files of ended processes, and matches each listed line against the given
 * path's absolute and resolved names.
 */
#include "simulators.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace plcsim {

namespace {

// The folder of announcements, made private to the user when missing; empty when it cannot
// be made or is not the user's own.
QString announcementDir()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString dir = runtime.isEmpty()
                            ? QStringLiteral("/tmp/oltan-plcsim-%1").arg(::getuid())
                            : QString::fromLocal8Bit(runtime) + "/oltan-plcsim";
    ::mkdir(QFile::encodeName(dir).constData(), 0700);
    // lstat does not follow a link planted at this path, and the owner check rejects a folder
    // another user made first under /tmp; an already existing folder passes, so mkdir's result can
    // be ignored.
    struct stat st{};
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode)
        || st.st_uid != ::getuid())
        return {};
    return dir;
}

bool processRuns(qint64 pid)
{
    // Signal 0 only probes; EPERM means the process exists under another user.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The path itself and, when it is a link, what it finally points to.
QStringList namesOf(const QString &path)
{
    // Missing paths give an empty canonical name, leaving only the absolute one.
    QStringList names{QDir::cleanPath(QFileInfo(path).absoluteFilePath())};
    const QString target = QFileInfo(path).canonicalFilePath();
    if (!target.isEmpty() && !names.contains(target))
        names << target;
    return names;
}

} // namespace

bool SimulatorAnnouncement::announce(const QString &device, const QString &link, QString *error)
{
    const QString dir = announcementDir();
    if (dir.isEmpty()) {
        *error = QStringLiteral("no private runtime folder for the simulators' announcements");
        return false;
    }
    QFile file(dir + '/' + QString::number(::getpid()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = file.errorString();
        return false;
    }
    QStringList lines{device};
    if (!link.isEmpty())
        lines << QDir::cleanPath(QFileInfo(link).absoluteFilePath());
    file.write((lines.join('\n') + '\n').toLocal8Bit());
    m_file = file.fileName();
    return true;
}

SimulatorAnnouncement::~SimulatorAnnouncement()
{
    if (!m_file.isEmpty())
        QFile::remove(m_file);
}

bool isOtherLiveSimulator(const QString &path)
{
    const QString dir = announcementDir();
    if (dir.isEmpty())
        return false;
    const QStringList names = namesOf(path);
    for (const QString &entry : QDir(dir).entryList(QDir::Files)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid == ::getpid())
            continue;
        QFile file(dir + '/' + entry);
        if (!processRuns(pid)) {
            file.remove();
            continue;
        }
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // The trailing newline yields an empty last piece, skipped here.
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty() && names.contains(QString::fromLocal8Bit(line)))
                return true;
    }
    return false;
}

} // namespace plcsim
