/*
 * Converts between QString and bytes in a configurable code page through iconv, using CP1252 when
 * the page is empty or unknown. encode goes through UTF-32LE and decode through UTF-8, and an
 * unconvertible unit becomes "?". The field helpers handle fixed-width, zero-padded byte fields.
 * putFieldText writes only whole characters that fit. getFieldText stops at the first zero byte
 * and keeps double-byte pairs together.
 */
#include "modcfg/textcodec.h"

#include "modcfg/settings.h"

#include <QLocale>

#include <cerrno>
#include <iconv.h>

namespace modcfg {

namespace {

bool codePageKnown(const QByteArray &name)
{
    iconv_t cd = iconv_open("UTF-8", name.constData());
    if (cd == iconv_t(-1))
        return false;
    iconv_close(cd);
    return true;
}

// Converts with iconv; an unconvertible input unit becomes `replacement` and is skipped.
QByteArray convert(const char *to, const char *from, const QByteArray &input, int unit,
                   const QByteArray &replacement)
{
    iconv_t cd = iconv_open(to, from);
    // An unknown conversion pair yields an empty result rather than the input.
    if (cd == iconv_t(-1))
        return {};
    QByteArray out;
    // A copy, since iconv advances a non-const char pointer.
    QByteArray in = input;
    char *inPtr = in.data();
    size_t inLeft = size_t(in.size());
    char buffer[256];
    while (inLeft > 0) {
        char *outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer, int(outPtr - buffer));
        // E2BIG only means the 256-byte buffer filled; its bytes are kept and the loop goes on.
        // Any other failure replaces one unit, skips it and resets the converter's shift state.
        if (r == size_t(-1) && errno != E2BIG) {
            out.append(replacement);
            const size_t skip = std::min<size_t>(size_t(unit), inLeft);
            inPtr += skip;
            inLeft -= skip;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

} // namespace

TextCodec::TextCodec(const QString &codePage) : m_codePage(codePage.trimmed().toUpper())
{
    // Trimmed and upper-cased first, so " cp936" becomes "CP936" and matches the double-byte names
    // below.
    if (m_codePage.isEmpty() || !codePageKnown(m_codePage.toLatin1()))
        m_codePage = QStringLiteral("CP1252");
    static const char *const kDoubleByte[] = {"CP950", "CP936", "CP932", "CP949", "BIG5",
                                              "GBK", "GB2312", "SHIFT_JIS", "EUC-KR"};
    for (const char *name : kDoubleByte)
        if (m_codePage == QLatin1String(name))
            m_doubleByte = true;
}

QByteArray TextCodec::encode(const QString &text) const
{
    // One UTF-32 unit per character, so an unconvertible character is skipped whole.
    QByteArray utf32;
    // Little-endian by hand: U+00E9 becomes E9 00 00 00, four bytes per character, matching the
    // unit of 4 passed to convert.
    for (char32_t c : text.toUcs4()) {
        const quint32 v = c;
        utf32.append(char(v & 0xFF)).append(char(v >> 8 & 0xFF));
        utf32.append(char(v >> 16 & 0xFF)).append(char(v >> 24 & 0xFF));
    }
    return convert(m_codePage.toLatin1().constData(), "UTF-32LE", utf32, 4, "?");
}

QString TextCodec::decode(const QByteArray &bytes) const
{
    return QString::fromUtf8(convert("UTF-8", m_codePage.toLatin1().constData(), bytes, 1, "?"));
}

void TextCodec::putFieldText(QByteArray &buffer, int offset, int width, const QString &text) const
{
    if (offset < 0 || width <= 0)
        return;
    if (buffer.size() < offset + width)
        buffer.resize(offset + width, '\0');
    for (int i = 0; i < width; ++i)
        buffer[offset + i] = '\0';
    int at = 0;
    for (char32_t c : text.toUcs4()) {
        // Each character is encoded alone. A character whose bytes would pass the width ends the
        // text, so no half character is written. Example: at width 16 with 15 bytes used, a
        // two-byte character is dropped and byte 15 stays zero.
        const QByteArray bytes = encode(QString::fromUcs4(&c, 1));
        if (at + bytes.size() > width)
            break;
        for (char b : bytes)
            buffer[offset + at++] = b;
    }
}

QString TextCodec::getFieldText(const QByteArray &buffer, int offset, int width) const
{
    QByteArray bytes;
    // The end is clipped to the buffer, and a negative offset starts at 0, so a short reply reads
    // a shortened field instead of past the end.
    const int end = std::min<qsizetype>(qsizetype(offset) + width, buffer.size());
    for (int i = std::max(offset, 0); i < end; ++i) {
        const char b = buffer[i];
        if (b == '\0')
            break;
        // In a double-byte page a high-bit byte leads a pair, and its trail byte is taken even if
        // it is zero or below 0x80.
        if (m_doubleByte && (quint8(b) & 0x80)) {
            if (i + 1 >= end)
                break; // a lead byte without its trail byte inside the field
            bytes.append(b);
            bytes.append(buffer[++i]);
            continue;
        }
        bytes.append(b);
    }
    return decode(bytes);
}

QString defaultCodePage(const QString &localeName)
{
    const QString name = localeName.toLower();
    // "zh_TW" or "zh_HK" give CP950, "zh_CN" gives CP936, and "en_US" gives CP1252. Any "mo" in
    // the name also selects CP950.
    if (!name.startsWith("zh"))
        return QStringLiteral("CP1252");
    if (name.contains("tw") || name.contains("hk") || name.contains("hant") ||
        name.contains("mo"))
        return QStringLiteral("CP950");
    return QStringLiteral("CP936");
}

TextCodec codecFromSettings()
{
    const QString page = setting(kKeyCodePage, QString());
    return TextCodec(page.isEmpty() ? defaultCodePage(QLocale::system().name()) : page);
}

} // namespace modcfg
