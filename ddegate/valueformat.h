#pragma once

// How item values are shown (the grid, the item record's value text, the item dialog) and
// how the dialog's format choice becomes an item's display format and size.

#include <QString>

#include <cstdint>

namespace ddegate {

// The text of `value` for an item of display format `format` and size `size`:
//   bit items                 decimal (0 or 1)
//   D + W                     decimal of the low 16 bits taken as signed
//   D + L                     decimal
//   H + W (and other pairs)   "H" and 4 uppercase hex digits of the low 16 bits
//   H + L                     "H" and 8 uppercase hex digits
//   R + L                     the 32 bits as a single-precision number, shortest text
// A value beyond 16 bits shown as a word shows its low 16 bits.
QString formatValue(std::int32_t value, char format, char size);

// The shortest text that reads back as the same single-precision number ("1.5", "1e+20").
QString shortestFloatText(float value);

// The dialog's choices: 'D' Decimal, 'H' Hexadecimal, 'b' Bit, 'd' 32-bit Decimal,
// 'h' 32-bit Hexadecimal, 'R' Real Number.
struct FormatAndSize {
    char format;
    char size;
    bool operator==(const FormatAndSize &) const = default;
};
FormatAndSize formatFromChoice(char choice, const QString &deviceName);

// The choice that shows an item of this display format and size (the inverse of the above).
char choiceOf(char format, char size);

// The choices offered for a device letter: T and C: D H; D: D H d h R; others: b.
QString choicesForLetter(QChar letter);

} // namespace ddegate
