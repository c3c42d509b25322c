#pragma once

// The broker side of ddegate's names and values, free of the network: topic names, the JSON
// of an item's value, and what a write message on ITEM/set asks for.
//
// Topics:
//   PREFIX/$state                      "online" / "offline" (the last will), retained
//   PREFIX/$errors                     refused writes, not retained
//   PREFIX/CHANNEL/STATION/$state      "online" / "offline", retained
//   PREFIX/CHANNEL/STATION/ITEM        the item's value, retained
//   PREFIX/CHANNEL/STATION/ITEM/set    writes (subscribed only with Writes=true)
// A name is one topic level: the characters a level cannot carry, or that would make it read
// as something else, are written as "%" and two uppercase hex digits of their byte:
//   %  -> %25   +  -> %2B   #  -> %23   /  -> %2F   $  -> %24   NUL -> %00
// Everything else stays as UTF-8, so "Line1" stays Line1 and "A/B" becomes A%2FB.

#include "ddegate/project.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace ddegate::mqtt {

// One name as one topic level (above).
QByteArray escapeLevel(const QString &name);
// The inverse; nullopt for a "%" without two hex digits after it.
std::optional<QString> unescapeLevel(const QByteArray &level);

QByteArray itemTopic(const QByteArray &prefix, const QString &channel, const QString &station,
                     const QString &item);
QByteArray stationStateTopic(const QByteArray &prefix, const QString &channel,
                             const QString &station);

// An item's value as the broker carries it:
//   {"value": V, "text": "T", "quality": "good", "ts": "2026-12-13T08:00:00.000Z"}
// V is 0 or 1 for a bit, the signed number for a word or a 32-bit item, the single-precision
// number for a real ("R"), null for a real that is not a finite number; T is the grid's text.
// `good` false gives "stale". `utcMs` is the time the value was learnt, in ms since the epoch.
QByteArray valuePayload(const ItemRecord &item, std::int32_t value, bool good, qint64 utcMs);
// An item whose value was never read: {"value": null, "text": "", "quality": "stale",
// "ts": null}, so a retained value of an earlier run is not taken as current.
QByteArray unknownPayload();

// The JSON number of a value: the same V as in valuePayload.
QByteArray valueJson(const ItemRecord &item, std::int32_t value);

// A write: the payload of ITEM/set, a JSON number ("12", "-3", "1.5") or an object with a
// number under "value" ({"value": 12}). The result is the 32-bit value a data-exchange
// client would poke: the number itself for bits, words and 32-bit items (a whole number),
// the single-precision bit pattern for a real item. `error` says why there is none.
struct WriteRequest {
    std::optional<std::int32_t> value;
    QByteArray valueJson; // the number as sent, or the payload as a JSON string
    QString error;
};
WriteRequest parseWrite(const ItemRecord &item, const QByteArray &payload);

// {"topic": "T", "value": V, "error": "E"} for PREFIX/$errors.
QByteArray errorPayload(const QByteArray &topic, const QByteArray &valueJson, const QString &error);

// A JSON string literal of `text`, quotes included.
QByteArray jsonString(const QString &text);

} // namespace ddegate::mqtt
