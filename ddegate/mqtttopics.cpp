/*
 * Builds and reads the broker's side of an item: topic names from escaped names, the JSON payload
 * of a value, the JSON error record, and the 32-bit value a write message asks for. unescapeLevel
 * undoes escapeLevel, and itemTopic and stationStateTopic join escaped levels under a prefix.
 * valueJson and parseWrite both pick their number form from the item's display format and size
 * through isReal and isWhole32, so a real travels as a float and a word as a signed 16-bit number.
 * Each JSON output is built as text, with jsonString quoting every string part.
 */
#include "ddegate/mqtttopics.h"

#include "ddegate/valueformat.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <bit>
#include <cctype>
#include <cmath>
#include <limits>

namespace ddegate::mqtt {

namespace {

// A real needs both the 'R' format and the 32-bit size; an 'R' item of word size goes the word way
// in valueJson and the whole-number way in parseWrite.
bool isReal(const ItemRecord &item)
{
    return item.displayFormat == 'R' && item.size == 'L';
}

bool isWhole32(const ItemRecord &item)
{
    return item.size == 'L' && (item.displayFormat == 'D' || item.displayFormat == 'H');
}

QByteArray numberText(double d)
{
    return QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
}

constexpr char kHex[] = "0123456789ABCDEF";

} // namespace

QByteArray escapeLevel(const QString &name)
{
    const QByteArray utf8 = name.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        // Works on UTF-8 bytes, so bytes of multibyte characters pass through untouched; "50%"
        // becomes "50%25".
        if (c == '%' || c == '+' || c == '#' || c == '/' || c == '$' || c == '\0') {
            out += '%';
            out += kHex[(uchar(c) >> 4) & 0xF];
            out += kHex[uchar(c) & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<QString> unescapeLevel(const QByteArray &level)
{
    QByteArray out;
    for (qsizetype i = 0; i < level.size(); ++i) {
        if (level[i] != '%') {
            out += level[i];
            continue;
        }
        // Both digits must exist and be hex, so a trailing "%4" or "%G1" gives nullopt; lowercase
        // digits are accepted, so "%2f" decodes like "%2F".
        if (i + 2 >= level.size() || !std::isxdigit(uchar(level[i + 1])) ||
            !std::isxdigit(uchar(level[i + 2])))
            return std::nullopt;
        out += char(level.mid(i + 1, 2).toInt(nullptr, 16));
        i += 2;
    }
    return QString::fromUtf8(out);
}

QByteArray itemTopic(const QByteArray &prefix, const QString &channel, const QString &station,
                     const QString &item)
{
    return prefix + '/' + escapeLevel(channel) + '/' + escapeLevel(station) + '/' +
           escapeLevel(item);
}

QByteArray stationStateTopic(const QByteArray &prefix, const QString &channel,
                             const QString &station)
{
    return prefix + '/' + escapeLevel(channel) + '/' + escapeLevel(station) + "/$state";
}

QByteArray jsonString(const QString &text)
{
    QByteArray out = "\"";
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (uchar(c) < 0x20) {
                out += "\\u00";
                out += kHex[(uchar(c) >> 4) & 0xF];
                out += kHex[uchar(c) & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out + '"';
}

QByteArray valueJson(const ItemRecord &item, std::int32_t value)
{
    if (item.isBit())
        return value != 0 ? "1" : "0";
    if (isReal(item)) {
        const float f = std::bit_cast<float>(value);
        // JSON has no NaN or infinity, so those bit patterns give null.
        return std::isfinite(f) ? shortestFloatText(f).toLatin1() : QByteArray("null");
    }
    if (isWhole32(item))
        return QByteArray::number(value);
    // Words, as the grid shows them: the low 16 bits, signed.
    return QByteArray::number(std::int16_t(std::uint16_t(std::uint32_t(value) & 0xFFFFu)));
}

QByteArray valuePayload(const ItemRecord &item, std::int32_t value, bool good, qint64 utcMs)
{
    const QString ts = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC).toString(Qt::ISODateWithMs);
    return "{\"value\": " + valueJson(item, value) +
           ", \"text\": " + jsonString(formatValue(value, item.displayFormat, item.size)) +
           ", \"quality\": \"" + (good ? "good" : "stale") + "\", \"ts\": " + jsonString(ts) + "}";
}

QByteArray unknownPayload()
{
    return R"({"value": null, "text": "", "quality": "stale", "ts": null})";
}

WriteRequest parseWrite(const ItemRecord &item, const QByteArray &payload)
{
    WriteRequest r;
    // A payload starting with "{" must be an object whose "value" is a JSON number, so {"value":
    // "12"} is refused; anything else is read as number text of at most 64 bytes.
    const QByteArray text = payload.trimmed();
    double number = 0;
    bool ok = false;
    if (text.startsWith('{')) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
        const QJsonValue v = doc.isObject() ? doc.object().value(QLatin1String("value"))
                                            : QJsonValue(QJsonValue::Undefined);
        ok = v.isDouble();
        number = v.toDouble();
    } else if (!text.isEmpty() && text.size() <= 64) {
        number = text.toDouble(&ok);
    }
    // The echo is then the first 200 bytes of the raw payload as a JSON string, which keeps
    // errorPayload valid JSON; value stays empty.
    if (!ok || !std::isfinite(number)) {
        r.valueJson = jsonString(QString::fromUtf8(payload.left(200)));
        r.error = QStringLiteral("not a number, nor {\"value\": number}");
        return r;
    }
    r.valueJson = numberText(number);
    if (isReal(item)) {
        // 1e39 is refused here; an in-range number such as 0.1 is rounded to the nearest float.
        if (std::fabs(number) > double(std::numeric_limits<float>::max())) {
            r.error = QStringLiteral("outside the range of a real");
            return r;
        }
        r.value = std::bit_cast<std::int32_t>(float(number));
        return r;
    }
    // Bits, words and 32-bit items all come here: 1.5 is refused, while 5 passes for a bit and
    // 70000 for a word, as only the 32-bit range is checked.
    if (std::trunc(number) != number) {
        r.error = QStringLiteral("not a whole number");
        return r;
    }
    if (number < double(std::numeric_limits<std::int32_t>::min()) ||
        number > double(std::numeric_limits<std::int32_t>::max())) {
        r.error = QStringLiteral("outside the 32-bit range");
        return r;
    }
    r.value = std::int32_t(number);
    return r;
}

QByteArray errorPayload(const QByteArray &topic, const QByteArray &valueJson, const QString &error)
{
    // valueJson goes in unquoted, so it must already be JSON, as the valueJson of parseWrite is.
    return "{\"topic\": " + jsonString(QString::fromUtf8(topic)) + ", \"value\": " + valueJson +
           ", \"error\": " + jsonString(error) + "}";
}

} // namespace ddegate::mqtt
