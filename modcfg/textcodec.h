#pragma once

// Text fields of the module and of .CFG files are bytes in an ANSI code page, where a
// double-byte character (Big5, GBK) takes two bytes. The code page is the "CodePage" setting
// of modcfg; its default follows the locale: CP950 for Traditional Chinese, CP936 for
// Simplified Chinese, else CP1252.

#include <QByteArray>
#include <QString>

namespace modcfg {

class TextCodec
{
public:
    // An unknown name falls back to CP1252.
    explicit TextCodec(const QString &codePage = QStringLiteral("CP1252"));

    QString codePage() const { return m_codePage; }
    bool isDoubleByte() const { return m_doubleByte; }

    // The text in the code page; a character the page cannot hold becomes "?".
    QByteArray encode(const QString &text) const;
    QString decode(const QByteArray &bytes) const;

    // Writes a text field: the field is zeroed, then the text stored from its first byte, a
    // double-byte character as lead and trail byte. Never writes past `width` bytes of the
    // field nor splits a double-byte character at its end (the rest of the text is cut).
    void putFieldText(QByteArray &buffer, int offset, int width, const QString &text) const;
    // Reads a text field up to `width` bytes or the first zero byte; a byte with its top bit
    // set starts a double-byte character in a double-byte code page. Never reads past the
    // field or the buffer.
    QString getFieldText(const QByteArray &buffer, int offset, int width) const;

private:
    QString m_codePage;
    bool m_doubleByte = false;
};

// The code page for a locale name ("zh_TW" -> CP950, "zh_CN" -> CP936, else CP1252).
QString defaultCodePage(const QString &localeName);

// The codec of the "CodePage" setting, or the locale's default when it is not set.
TextCodec codecFromSettings();

} // namespace modcfg
