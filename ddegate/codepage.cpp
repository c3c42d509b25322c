/*
 * Picks and applies the text encoding for project files and library names. A locale gives a
 * default name, the setting may override it, and CodePage keeps only a name that Qt can both
 * encode and decode, building a fresh converter from that name on each call.
 */
#include "ddegate/codepage.h"

#include "ddegate/settingskeys.h"

#include "platform/settings.h"

#include <QLocale>
#include <QStringDecoder>
#include <QStringEncoder>

namespace ddegate {

QString defaultCodePage(const QString &localeName)
{
    // The "zh_TW" and "zh_HK" tests must come before the bare "zh" test, because both also start
    // with "zh". For example, "zh_HK" gives Big5, "zh_CN" gives GBK and "de_DE" gives
    // Windows-1252.
    if (localeName.startsWith(QLatin1String("zh_TW")) || localeName.startsWith(QLatin1String("zh_HK")))
        return QStringLiteral("Big5");
    if (localeName.startsWith(QLatin1String("zh")))
        return QStringLiteral("GBK");
    return QStringLiteral("Windows-1252");
}

CodePage::CodePage(const QString &name)
    : m_name(isKnown(name) ? name : QStringLiteral("Windows-1252"))
{
}

bool CodePage::isKnown(const QString &name) const
{
    const QByteArray n = name.toLatin1();
    // A name counts only when both directions can be built. An empty name fails before any
    // converter is made.
    return !n.isEmpty() && QStringEncoder(n.constData()).isValid() &&
           QStringDecoder(n.constData()).isValid();
}

std::optional<QByteArray> CodePage::encode(const QString &text) const
{
    // A new encoder on every call means no conversion state carries over from one text to the
    // next.
    QStringEncoder encoder(m_name.toLatin1().constData());
    QByteArray bytes = encoder.encode(text);
    // One character with no form in the code page rejects the whole text, so no partly encoded
    // bytes are returned.
    if (encoder.hasError())
        return std::nullopt;
    return bytes;
}

QString CodePage::decode(const QByteArray &bytes) const
{
    QStringDecoder decoder(m_name.toLatin1().constData());
    return decoder.decode(bytes);
}

QByteArray CodePage::encodeLossy(const QString &text) const
{
    QStringEncoder encoder(m_name.toLatin1().constData());
    // Unlike encode, the error flag is not read, so whatever the encoder put in place of an
    // unmappable character stays in the bytes.
    return encoder.encode(text);
}

CodePage configuredCodePage()
{
    // The locale default applies only when the setting is absent. A stored name that the
    // converters do not know still ends up as Windows-1252 through the constructor.
    const QString name = platform::getSetting(kAppName, kSectionDde, kKeyCodePage,
                                              defaultCodePage(QLocale::system().name()));
    return CodePage(name);
}

} // namespace ddegate
