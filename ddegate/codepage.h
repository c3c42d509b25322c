#pragma once

// The code page of the texts in project files and of the names handed to the data-exchange
// library: a setting (section "DDE", key "CodePage") whose default follows the locale, Big5
// for Traditional Chinese, GBK for Simplified Chinese and Windows-1252 otherwise. Qt's
// converters (ICU) do the work.

#include <QByteArray>
#include <QString>

#include <optional>

namespace ddegate {

// Big5 for zh_TW / zh_HK, GBK for other zh, else Windows-1252.
QString defaultCodePage(const QString &localeName);

class CodePage
{
public:
    // Falls back to Windows-1252 when `name` is not a code page the converters know.
    explicit CodePage(const QString &name = QStringLiteral("Windows-1252"));

    QString name() const { return m_name; }
    bool isKnown(const QString &name) const;

    // nullopt when a character has no form in this code page.
    std::optional<QByteArray> encode(const QString &text) const;
    // Never fails; bytes without a character become U+FFFD.
    QString decode(const QByteArray &bytes) const;
    // For names handed to the library: characters without a form become '?'.
    QByteArray encodeLossy(const QString &text) const;

private:
    QString m_name;
};

// The code page the settings name (the locale's default when unset).
CodePage configuredCodePage();

} // namespace ddegate
