/*
 * Builds menu and button captions, dialog labels and file-dialog filters from the string table's
 * texts.
 */
#include "captions.h"

#include <QStringList>

namespace ddegate {

QString caption(TextId id, QChar key, bool dots)
{
    QString t = text(id);
    if (!key.isNull()) {
        // The capital first ("Save &As"), else any ("E&xit").
        qsizetype at = t.indexOf(key.toUpper());
        if (at < 0)
            at = t.indexOf(key, 0, Qt::CaseInsensitive);
        // Only a text starting with an ASCII character gets the inline mark. Other texts, and
        // ASCII texts lacking the letter, get the key appended. For example, Exit with key X has
        // no capital X, so the case-insensitive search finds x and gives E&xit.
        const bool latin = t.front().unicode() < 0x80;
        if (latin && at >= 0)
            t.insert(at, QLatin1Char('&'));
        else
            t += QStringLiteral("(&%1)").arg(key.toUpper());
    }
    if (dots)
        t += QStringLiteral("...");
    return t;
}

QString label(TextId id)
{
    return text(id) + QLatin1Char(':');
}

QString fileDialogFilter(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('|'));
    QStringList filters;
    // Parts are read in description and pattern pairs, and a trailing part without a pattern is
    // dropped. The text before a '(' becomes the description, so the file filter of 1030 gives DDE
    // File (*.DDE *.dde);;All File (*).
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i];
        const qsizetype paren = description.indexOf(QLatin1Char('('));
        if (paren > 0)
            description = description.left(paren).trimmed();
        QStringList patterns;
        for (const QString &pattern : parts[i + 1].split(QLatin1Char(';'))) {
            if (pattern == QLatin1String("*.*")) {
                patterns.append(QStringLiteral("*"));
                continue;
            }
            patterns.append(pattern);
            // Adds the lowercase twin so that lowercase names such as a.dde are listed too.
            if (pattern.toLower() != pattern)
                patterns.append(pattern.toLower());
        }
        filters.append(description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')'));
    }
    return filters.join(QStringLiteral(";;"));
}

} // namespace ddegate
