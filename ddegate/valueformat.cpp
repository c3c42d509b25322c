/*
 * Turns a raw 32-bit item value into its display text, and maps between the item dialog's format
 * choices and an item's stored format and size letters. formatValue picks a case from the format
 * and size pair. formatFromChoice and choiceOf convert in each direction, and choicesForLetter
 * limits the choices by device letter.
 */
#include "ddegate/valueformat.h"

#include "linkdemo/numbertext.h"

#include <bit>
#include <charconv>

namespace ddegate {

namespace {

QString hexText(std::uint32_t value, int digits)
{
    return QStringLiteral("H%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

std::int16_t low16(std::int32_t value)
{
    // Keeps the low 16 bits as a signed word: 0x0001FFFF gives -1, and 0x00001234 gives 4660.
    return std::int16_t(std::uint16_t(std::uint32_t(value) & 0xFFFFu));
}

} // namespace

QString shortestFloatText(float value)
{
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same number.
    // The text is not null-terminated, so its length comes from r.ptr.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, r.ptr - buffer);
}

QString formatValue(std::int32_t value, char format, char size)
{
    // Bit sizes are checked first, so a bit item shows its raw number whatever its format. Any
    // pair not matched below, H + W included, ends in the 4-digit hex text: 70000 as H + W shows
    // H1170, and as D + W shows 4464.
    if (size == 'b' && (format == 'b' || format == 'D' || format == 'H'))
        return QString::number(value);
    if (format == 'D' && size == 'W')
        return QString::number(low16(value));
    if (format == 'D' && size == 'L')
        return QString::number(value);
    if (format == 'H' && size == 'L')
        return hexText(std::uint32_t(value), 8);
    if (format == 'R' && size == 'L')
        return shortestFloatText(std::bit_cast<float>(value));
    return hexText(std::uint16_t(low16(value)), 4);
}

FormatAndSize formatFromChoice(char choice, const QString &deviceName)
{
    switch (choice) {
    case 'd':
        return {'D', 'L'};
    case 'h':
        return {'H', 'L'};
    case 'R':
        return {'R', 'L'};
    default:
        break;
    }
    const QChar letter = deviceName.isEmpty() ? QChar() : deviceName.front().toUpper();
    char size = 'W';
    // A bit choice, or an X, Y, M or S device, makes a bit item. A C device whose leading number
    // after the letter is 200 or more is 32-bit (C200 gives L, C199 gives W). Everything else is a
    // word.
    if (choice == 'b' || QStringLiteral("XYMS").contains(letter))
        size = 'b';
    else if (letter == QLatin1Char('C') &&
             linkdemo::leadingNumber(deviceName.mid(1)) >= 200)
        size = 'L';
    return {choice, size};
}

char choiceOf(char format, char size)
{
    if (size == 'L' && format == 'D')
        return 'd';
    if (size == 'L' && format == 'H')
        return 'h';
    return format;
}

QString choicesForLetter(QChar letter)
{
    switch (letter.toUpper().unicode()) {
    case 'T':
    case 'C':
        return QStringLiteral("DH");
    case 'D':
        return QStringLiteral("DHdhR");
    default:
        return QStringLiteral("b");
    }
}

} // namespace ddegate
