#pragma once

// The host-name query (NetBIOS name service, RFC 1001/1002): asks the network whether a name
// is in use before a module gets it.

#include <QByteArray>
#include <QString>

namespace modcfg {

// A 50-byte name query request: transaction 0, flags 0x0110, one question, the name padded
// to 16 characters and first-level encoded, type NB, class IN. Empty for an empty name.
QByteArray buildNameQuery(const QString &name);
// The name in a positive answer (byte 12 = 32, data length 6 at bytes 54-55): 15 characters
// decoded from bytes 13..42, trailing spaces removed. Empty for anything else.
QString parseNameAnswer(const QByteArray &datagram);
// A positive answer for `name` at `ip` (the simulator's side).
QByteArray buildNameAnswer(const QByteArray &query, quint32 ip);
// The name a query asks for (the simulator's side), trailing spaces removed.
QString queriedName(const QByteArray &query);

// Asks up to `attempts` times (1 s each, events served) and returns the first name answered;
// empty when nobody answered. The query goes to the "NameQueryAddress" setting, else to the
// local address's first three numbers + ".255", port "NameQueryPort" (137).
QString queryHostName(const QString &name, int attempts = 3, int waitMs = 1000);

} // namespace modcfg
