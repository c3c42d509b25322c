/*
 * Converts a project to indented JSON and back, and checks a project against the limits and
 * uniqueness rules the item key and the clients rely on. Export walks only live records and writes
 * each setting character as a one-letter string. Import builds records through Fields, which reads
 * one object's keys and keeps only the first problem, prefixed with a place such as "channel 2,
 * station 1, item 3". Import then refuses empty names, runs checkProject and hands back a project
 * only when no error was found. Values JSON does not carry, such as spare, reserved, tree keys and
 * handles, come back at their record defaults.
 */
#include "ddegate/projectjson.h"

#include "ddegate/texts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>
#include <QSet>

namespace ddegate {

namespace {

QString charText(char c)
{
    // A NUL character becomes an empty string.
    return c == 0 ? QString() : QString(QLatin1Char(c));
}

QJsonObject itemToJson(const ItemRecord &it)
{
    return {{"name", it.name},
            {"address", it.address},
            {"format", charText(it.displayFormat)},
            {"size", charText(it.size)},
            {"priority", charText(it.priority)}};
}

QJsonObject stationToJson(const StationRecord &st)
{
    QJsonArray items;
    for (const ItemRecord &it : st.items)
        if (it.live())
            items.append(itemToJson(it));
    return {{"name", st.name},
            {"description", st.description},
            {"number", st.stationNumber},
            {"items", items}};
}

QJsonObject channelToJson(const ChannelRecord &ch)
{
    QJsonArray stations;
    for (const StationRecord &st : ch.stations)
        if (st.live())
            stations.append(stationToJson(st));
    return {{"name", ch.name},
            {"description", ch.description},
            {"type", charText(ch.connectionType)},
            {"mode", charText(ch.mode)},
            {"dataBits", charText(ch.dataBits)},
            {"parity", charText(ch.parity)},
            {"stopBits", charText(ch.stopBits)},
            {"baud", ch.baudRate},
            {"connection", ch.connection},
            {"connection2", ch.connection2},
            {"stations", stations}};
}

// Reads one object's keys, remembering the first problem with where it was.
class Fields
{
public:
    Fields(const QJsonObject &o, QString where, QString *error)
        : m_o(o), m_where(std::move(where)), m_error(error)
    {
    }
    QString text(const char *key, bool required = true)
    {
        // A missing optional key gives an empty text, but a present one of another type, such as
        // "description": 5, still fails.
        const QJsonValue v = m_o.value(QLatin1String(key));
        if (v.isUndefined() && !required)
            return {};
        if (!v.isString())
            fail(QStringLiteral("\"%1\" must be a string").arg(key));
        return v.toString();
    }
    char oneOf(const char *key, const char *choices)
    {
        const QString t = text(key);
        // Needs exactly one ASCII character from choices: "RR", "" and "r" all fail against
        // "DHRb".
        if (t.size() != 1 || !QByteArray(choices).contains(t.front().toLatin1()) ||
            t.front().unicode() > 0x7F) {
            QStringList list;
            for (const char *c = choices; *c; ++c)
                list.append(QString(QLatin1Char(*c)));
            // The message lists the choices, as in "format" must be one of D, H, R, b, and the
            // first choice is returned.
            fail(QStringLiteral("\"%1\" must be one of %2").arg(key, list.join(QLatin1String(", "))));
            return choices[0];
        }
        return t.front().toLatin1();
    }
    qint64 number(const char *key, qint64 low, qint64 high)
    {
        const QJsonValue v = m_o.value(QLatin1String(key));
        const double d = v.toDouble();
        // Refuses non-numbers, fractions and values outside low..high: "baud": 0, "number": 256
        // and "address": 1.5 all fail.
        if (!v.isDouble() || d != double(qint64(d)) || d < double(low) || d > double(high)) {
            fail(QStringLiteral("\"%1\" must be a whole number from %2 to %3")
                     .arg(key)
                     .arg(low)
                     .arg(high));
            return 0;
        }
        return qint64(d);
    }
    QJsonArray array(const char *key)
    {
        const QJsonValue v = m_o.value(QLatin1String(key));
        if (!v.isArray())
            fail(QStringLiteral("\"%1\" must be a list").arg(key));
        return v.toArray();
    }
    void fail(const QString &what)
    {
        // Later reads still run and return defaults, so callers check the error once at the end.
        if (m_error->isEmpty())
            *m_error = m_where + QLatin1String(": ") + what;
    }

private:
    const QJsonObject m_o;
    QString m_where;
    QString *m_error;
};

QJsonObject objectAt(const QJsonArray &a, qsizetype i, const QString &where, QString *error)
{
    // A non-object element yields an empty object whose missing keys fail too, but the first
    // error, naming this element, is the one kept.
    if (!a.at(i).isObject() && error->isEmpty())
        *error = where + QLatin1String(": must be an object");
    return a.at(i).toObject();
}

ItemRecord itemFromJson(const QJsonObject &o, const QString &where, QString *error)
{
    Fields f(o, where, error);
    ItemRecord it;
    // Names are upper-cased, so "d100" is stored as "D100".
    it.name = f.text("name").toUpper();
    it.address = std::int32_t(f.number("address", INT32_MIN, INT32_MAX));
    it.displayFormat = f.oneOf("format", "DHRb");
    it.size = f.oneOf("size", "bWL");
    it.priority = f.oneOf("priority", "124");
    // Same length rule as the file reader: 4 for "L", else 0.
    it.length = it.size == 'L' ? 4 : 0;
    return it;
}

StationRecord stationFromJson(const QJsonObject &o, const QString &where, QString *error)
{
    Fields f(o, where, error);
    StationRecord st;
    st.name = f.text("name");
    st.description = f.text("description", false);
    st.stationNumber = int(f.number("number", 0, 255));
    const QJsonArray items = f.array("items");
    // The loop stops at the first error, so the message names the first bad entry.
    for (qsizetype i = 0; i < items.size() && error->isEmpty(); ++i) {
        const QString at = QStringLiteral("%1, item %2").arg(where).arg(i + 1);
        st.items.push_back(itemFromJson(objectAt(items, i, at, error), at, error));
    }
    return st;
}

ChannelRecord channelFromJson(const QJsonObject &o, const QString &where, QString *error)
{
    Fields f(o, where, error);
    ChannelRecord ch;
    ch.name = f.text("name");
    ch.description = f.text("description", false);
    ch.connectionType = f.oneOf("type", "CMN");
    ch.mode = f.oneOf("mode", "AR");
    ch.dataBits = f.oneOf("dataBits", "78");
    ch.parity = f.oneOf("parity", "EON");
    ch.stopBits = f.oneOf("stopBits", "12");
    ch.baudRate = std::int32_t(f.number("baud", 1, INT32_MAX));
    ch.connection = f.text("connection", false);
    ch.connection2 = f.text("connection2", false);
    const QJsonArray stations = f.array("stations");
    for (qsizetype i = 0; i < stations.size() && error->isEmpty(); ++i) {
        const QString at = QStringLiteral("%1, station %2").arg(where).arg(i + 1);
        ch.stations.push_back(stationFromJson(objectAt(stations, i, at, error), at, error));
    }
    return ch;
}

QString located(TextId id, const QString &where)
{
    return text(id) + QLatin1String(" (") + where + QLatin1Char(')');
}

std::optional<QString> checkItems(const StationRecord &st, const QString &where)
{
    if (liveCount(st.items) > kMaxItems)
        return located(kTextTooManyItems, where);
    QSet<QString> names;
    for (const ItemRecord &it : st.items) {
        if (!it.live())
            continue;
        const QString at = QStringLiteral("item %1 of %2").arg(it.name, where);
        // A live item has a nonempty name, so front() exists; an item whose name starts with D or
        // d cannot take the 'b' format.
        if (it.name.front().toUpper() == QLatin1Char('D') && it.displayFormat == 'b')
            return located(kTextNoBitOfD, at);
        // Names are compared upper-cased, so "d100" and "D100" collide.
        if (names.contains(it.name.toUpper()))
            return located(kTextNameUsed, at);
        names.insert(it.name.toUpper());
    }
    return std::nullopt;
}

} // namespace

QByteArray projectToJson(const ProjectRecord &project)
{
    QJsonArray channels;
    for (const ChannelRecord &ch : project.channels)
        if (ch.live())
            channels.append(channelToJson(ch));
    const QJsonObject o{{"name", project.name},
                        {"description", project.description},
                        {"channels", channels}};
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

std::optional<QString> checkProject(const ProjectRecord &project)
{
    if (project.name.isEmpty())
        return located(kTextNameNull, QStringLiteral("project"));
    // More than 15 live channels is refused, the most the item key can carry.
    if (liveCount(project.channels) > kMaxChannels)
        return text(kTextTooManyChannels);
    // Names that differ only in case make one topic for clients, which compare without
    // regard to case; the message names both.
    QHash<QString, QString> channelNames;
    QSet<QString> connections, topics;
    for (const ChannelRecord &ch : project.channels) {
        if (!ch.live())
            continue;
        const QString where = QStringLiteral("channel %1").arg(ch.name);
        // Keyed by the case-folded name with the first spelling as value, so "Line1" then "LINE1"
        // reports channel Line1 and channel LINE1.
        if (const auto first = channelNames.constFind(ch.name.toCaseFolded());
            first != channelNames.constEnd())
            return located(kTextNameUsed, QStringLiteral("channel %1 and channel %2")
                                              .arg(*first, ch.name));
        channelNames.insert(ch.name.toCaseFolded(), ch.name);
        if (!ch.connection.isEmpty()) {
            // Connections compare exactly, case included, and empty ones may repeat; two channels
            // on "COM 3" fail.
            if (connections.contains(ch.connection))
                return located(kTextComPortUsed, where);
            connections.insert(ch.connection);
        }
        if (liveCount(ch.stations) > kMaxStations)
            return located(kTextTooManyStations, where);
        // Station names and numbers are unique per channel, while topics are tracked across the
        // whole project.
        QHash<QString, QString> stationNames;
        QSet<int> numbers;
        for (const StationRecord &st : ch.stations) {
            if (!st.live())
                continue;
            const QString at = QStringLiteral("station %1 of %2").arg(st.name, where);
            if (const auto first = stationNames.constFind(st.name.toCaseFolded());
                first != stationNames.constEnd())
                return located(kTextNameUsed, QStringLiteral("station %1 and station %2 of %3")
                                                  .arg(*first, st.name, where));
            // Channel "A.B" with station "C" and channel "A" with station "B.C" both fold to
            // "a.b.c", so the second is refused.
            if (topics.contains(topicName(ch, st).toCaseFolded()))
                return located(kTextNameUsed, at);
            stationNames.insert(st.name.toCaseFolded(), st.name);
            // Only the low 8 bits of a number reach the line: 257 would talk to station 1.
            if (st.stationNumber < 0 || st.stationNumber > 255)
                return located(kTextStationNumberRange, at);
            topics.insert(topicName(ch, st).toCaseFolded());
            // Two stations numbered 1 on one channel are refused.
            if (numbers.contains(st.stationNumber))
                return located(kTextStationNumberUsed, at);
            numbers.insert(st.stationNumber);
            // The first item problem of a station ends the whole check.
            if (auto e = checkItems(st, at))
                return e;
        }
    }
    return std::nullopt;
}

JsonImport projectFromJson(const QByteArray &json)
{
    JsonImport result;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.error = QStringLiteral("not valid JSON at byte %1: %2")
                           .arg(parseError.offset)
                           .arg(parseError.errorString());
        return result;
    }
    if (!doc.isObject()) {
        result.error = QStringLiteral("the project must be a JSON object");
        return result;
    }
    QString error;
    Fields f(doc.object(), QStringLiteral("project"), &error);
    ProjectRecord pr;
    pr.name = f.text("name");
    pr.description = f.text("description", false);
    const QJsonArray channels = f.array("channels");
    // Stops at the first error, like the nested loops.
    for (qsizetype i = 0; i < channels.size() && error.isEmpty(); ++i) {
        const QString at = QStringLiteral("channel %1").arg(i + 1);
        pr.channels.push_back(channelFromJson(objectAt(channels, i, at, &error), at, &error));
    }
    if (error.isEmpty()) {
        // Empty names are deleted slots in the records; here they are mistakes.
        for (const ChannelRecord &ch : pr.channels) {
            // Each test also checks error.isEmpty(), so only the first empty name is reported, a
            // channel before its stations and items.
            if (ch.name.isEmpty() && error.isEmpty())
                error = located(kTextNameNull, QStringLiteral("a channel"));
            for (const StationRecord &st : ch.stations) {
                if (st.name.isEmpty() && error.isEmpty())
                    error = located(kTextNameNull, QStringLiteral("a station of channel %1").arg(ch.name));
                for (const ItemRecord &it : st.items)
                    if (it.name.isEmpty() && error.isEmpty())
                        error = located(kTextNameNull,
                                        QStringLiteral("an item of station %1").arg(st.name));
            }
        }
    }
    // checkProject runs only on a project read without error; its first finding becomes the error.
    if (error.isEmpty())
        error = checkProject(pr).value_or(QString());
    if (!error.isEmpty()) {
        result.error = error;
        return result;
    }
    // The project is moved into the result only on success, so a failed import leaves
    // result.project at its defaults.
    result.project = std::move(pr);
    return result;
}

bool isJsonProjectPath(const QString &path)
{
    // Case-insensitive: "P.JSON" counts, "p.json.bak" does not.
    return path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
}

} // namespace ddegate
