#pragma once

// Numbers typed into the window's boxes, read the way the window has always read them: the
// longest leading part of the text that is a number counts, the rest is ignored, and text
// without any number is 0. Conversions to whole numbers round to the nearest integer (a half
// goes to the even neighbour) and fail, instead of wrapping, outside the target's range.

#include <QString>

#include <cstdint>
#include <optional>

namespace linkdemo {

// The leading number of `text`. Blanks and tabs anywhere are skipped; a sign, decimal digits,
// one decimal point and an exponent ("E" or "D", with an optional sign) are read; "&H" or
// "&O" start a hexadecimal or octal number, which is a signed 16-bit value when it fits in 16
// bits and a signed 32-bit value when it fits in 32 ("&HFFFF" is -1). Returns 0 when the text
// starts with no number; an exponent beyond the range of double gives infinity.
double leadingNumber(const QString &text);

// `value` rounded to the nearest integer (half to even); nullopt when the result lies outside
// -32768..32767 (a 16-bit Integer) or is not finite.
std::optional<int> toInteger(double value);

// As toInteger, for -2147483648..2147483647 (a 32-bit Long).
std::optional<std::int32_t> toLong(double value);

} // namespace linkdemo
