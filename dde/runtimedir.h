#pragma once

// Where service sockets live: a folder of mode 0700 owned by the user, so only the same user
// can reach a service, as DDE reaches only the programs of one desktop session.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace dde::runtime {

// The socket folder: "$XDG_RUNTIME_DIR/oltan-dde", or "/tmp/oltan-dde-<uid>" when
// XDG_RUNTIME_DIR is not set. Created with mode 0700 when missing. Empty, with the reason in
// *error, when it cannot be created or is not a real folder owned by the user with no access
// for group and others (it is never loosened or taken over). Lets no events run.
QString directory(QString *error = nullptr);

// Socket path of a service name inside `dir`: the name in lower case with every byte outside
// [a-z0-9_-] written as %XX, plus ".sock", so no name can leave the folder. Empty when the
// name is empty or the path would not fit a Unix socket address.
QString socketPath(const QString &dir, const QByteArray &service);

// Socket paths of all services in `dir`, sorted by name.
QStringList serviceSockets(const QString &dir);

// Whether the peer of a connected Unix socket runs as the same user as this process.
bool peerIsSameUser(qintptr socketDescriptor);

} // namespace dde::runtime
