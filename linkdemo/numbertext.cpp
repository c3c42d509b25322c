#include "linkdemo/numbertext.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace linkdemo {

namespace {

// Digits of `base` from the start of `s`; 0 when there are none. Stops taking digits once the
// value passes 32 bits, so a long run of digits cannot overflow.
double radixNumber(const std::string &s, int base)
{
    std::uint64_t v = 0;
    bool big = false;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0 || d >= base)
            break;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFu) {
            big = true;
            break;
        }
    }
    if (big)
        return static_cast<double>(v); // outside every whole-number type: conversions fail
    if (v <= 0xFFFF)
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

template <typename T> std::optional<T> rounded(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double r = std::nearbyint(value); // the default rounding mode: half to even
    if (r < static_cast<double>(std::numeric_limits<T>::min())
        || r > static_cast<double>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(r);
}

} // namespace

double leadingNumber(const QString &text)
{
    std::string s;
    for (QChar c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c.unicode() > 0x7F)
            break; // no digit of ours; the number ends here
        s += static_cast<char>(c.toUpper().toLatin1());
    }
    if (s.size() >= 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'O'))
        return radixNumber(s.substr(2), s[1] == 'H' ? 16 : 8);

    // Sign, digits, point, digits, exponent: the longest such prefix, then strtod on it.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i, ++digits;
    }
    if (digits == 0)
        return 0;
    std::string number = s.substr(0, i);
    if (i < s.size() && (s[i] == 'E' || s[i] == 'D')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            ++j;
        const std::size_t expStart = j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
            ++j;
        if (j > expStart)
            number += 'E' + s.substr(i + 1, j - i - 1);
    }
    return std::strtod(number.c_str(), nullptr);
}

std::optional<int> toInteger(double value)
{
    return rounded<std::int16_t>(value);
}

std::optional<std::int32_t> toLong(double value)
{
    return rounded<std::int32_t>(value);
}

} // namespace linkdemo
