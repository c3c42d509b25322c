/*
 * Finds and checks the private folder for service sockets, turns service names into socket paths
 * inside it, lists the sockets found there, and checks that a connected peer runs as this user.
 * directory() relies on ensurePrivateFolder: it tries mkdir first and then lstat, so a folder that
 * already exists is accepted only after its type, owner and mode pass. socketPath and
 * serviceSockets only build or list paths and create no files.
 */
#include "dde/runtimedir.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace dde::runtime {

namespace {

// Creates `path` with mode 0700 unless it exists, then checks it without following links.
bool ensurePrivateFolder(const QByteArray &path, QString *error)
{
    // EEXIST is not an error here. An existing path falls through to the lstat checks below, so a
    // folder made earlier, by this or another process, is reused only if it passes them.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = QStringLiteral("cannot create %1: %2")
                         .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // lstat is used rather than stat, so a symbolic link standing in place of the folder is seen
    // as a link and fails the S_ISDIR test instead of being followed.
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        if (error)
            *error = QStringLiteral("cannot examine %1").arg(QString::fromLocal8Bit(path));
        return false;
    }
    QString why;
    // The checks run in order and only the first failure is reported. Any group or other bit
    // fails: mode 0755 gives "is open to other users (mode 755)", shown in octal.
    if (!S_ISDIR(st.st_mode))
        why = QStringLiteral("is not a folder");
    else if (st.st_uid != ::geteuid())
        why = QStringLiteral("belongs to another user");
    else if ((st.st_mode & 077) != 0)
        why = QStringLiteral("is open to other users (mode %1)").arg(st.st_mode & 0777, 0, 8);
    if (!why.isEmpty()) {
        if (error)
            *error = QString::fromLocal8Bit(path) + QLatin1Char(' ') + why;
        return false;
    }
    return true;
}

} // namespace

QString directory(QString *error)
{
    const QByteArray base = qgetenv("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR unset or empty, the folder for uid 1000 is /tmp/oltan-dde-1000. With it
    // set to /run/user/1000, the folder is /run/user/1000/oltan-dde.
    const QByteArray path = base.isEmpty()
                                ? QByteArray("/tmp/oltan-dde-") + QByteArray::number(::geteuid())
                                : base + "/oltan-dde";
    if (!ensurePrivateFolder(path, error))
        return {};
    return QString::fromLocal8Bit(path);
}

QString socketPath(const QString &dir, const QByteArray &service)
{
    if (service.isEmpty())
        return {};
    QByteArray name;
    for (char c : service.toLower()) {
        const auto u = uchar(c);
        // Every other byte becomes % and two upper-case hex digits, and the uchar cast keeps high
        // bytes positive. For example, "Excel.Sheet" becomes "excel%2Esheet", and byte 0xE9
        // becomes "%E9", so a dot or slash never reaches the path as itself.
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-') {
            name.append(c);
        } else {
            name.append('%');
            name.append(QByteArray::number(u, 16).rightJustified(2, '0').toUpper());
        }
    }
    const QString path = dir + QLatin1Char('/') + QString::fromLatin1(name) + ".sock";
    // sun_path must hold the path plus a terminating zero, hence >= rather than >. A path that
    // does not fit yields an empty string rather than being cut short.
    if (path.toLocal8Bit().size() >= qsizetype(sizeof(sockaddr_un::sun_path)))
        return {};
    return path;
}

QStringList serviceSockets(const QString &dir)
{
    QStringList out;
    // QDir::System is included because socket files are not regular files, and QDir::Files alone
    // would skip them.
    const QStringList names =
        QDir(dir).entryList({QStringLiteral("*.sock")}, QDir::System | QDir::Files, QDir::Name);
    for (const QString &n : names)
        out.append(dir + QLatin1Char('/') + n);
    return out;
}

bool peerIsSameUser(qintptr socketDescriptor)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the credentials of the peer process. If the query fails, the peer is
    // treated as a different user.
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
}

} // namespace dde::runtime
