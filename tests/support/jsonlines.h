#pragma once

// The suite's --json output: one compact JSON object per line. Reads it back, and says which
// line is not an object on a line of its own.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace testenv {

// The objects of `out`, one per line. `*bad` gets the first line that is not one JSON object
// (left unchanged when every line is one).
inline QJsonArray jsonLines(const QString &out, QString *bad = nullptr)
{
    QJsonArray objects;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            if (bad && bad->isEmpty())
                *bad = line;
            continue;
        }
        objects.append(doc.object());
    }
    return objects;
}

} // namespace testenv
