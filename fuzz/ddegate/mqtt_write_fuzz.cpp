// Messages on ITEM/set and topic levels come from anyone who may publish to the broker: the
// write parser must hold for any bytes, give a value or a reason (never both), and its echo of
// the value must be JSON; a level must read back as the name it was made from.
// Byte 0 chooses the item's format and size.

#include "ddegate/mqtttopics.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const struct {
        char format, size;
    } shapes[] = {{'D', 'W'}, {'H', 'W'}, {'b', 'b'}, {'D', 'L'}, {'H', 'L'}, {'R', 'L'}};
    ddegate::ItemRecord item;
    item.name = QStringLiteral("D100");
    item.displayFormat = shapes[data[0] % 6].format;
    item.size = shapes[data[0] % 6].size;
    const QByteArray payload(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    const ddegate::mqtt::WriteRequest w = ddegate::mqtt::parseWrite(item, payload);
    if (w.value.has_value() == !w.error.isEmpty())
        std::abort();
    // The echo sits inside the $errors object, which must stay JSON.
    const QByteArray error = ddegate::mqtt::errorPayload("t", w.valueJson, w.error);
    if (!QJsonDocument::fromJson(error).isObject())
        std::abort();

    const QString name = QString::fromUtf8(payload);
    const QByteArray level = ddegate::mqtt::escapeLevel(name);
    if (level.contains('/') || level.contains('+') || level.contains('#') || level.contains('\0') ||
        level.contains('$') || ddegate::mqtt::unescapeLevel(level) != name)
        std::abort();
    ddegate::mqtt::unescapeLevel(payload); // any bytes: a name or nothing, never a crash
    return 0;
}
