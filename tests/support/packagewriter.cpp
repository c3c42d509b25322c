/*
 * Turns a PackageContent into a package's bytes, little-endian, in one of two layouts chosen by
 * the format number. older() and newer() each write their own header, then share programWords,
 * fileRegister, tail and ioModules for the body. Out only collects bytes. Each optional section is
 * preceded by a two-byte flag, 1 or 0. Counts are taken from fields or vector sizes and are
 * written even when they disagree with the data. patternWords and patternBytes give repeatable
 * filler for tests.
 */
#include "support/packagewriter.h"

namespace testpkg {

namespace {

class Out
{
  public:
    void u8(std::uint8_t v) { bytes.push_back(v); }
    // Writes the low two bytes, low byte first; wider values are cut, so 0x12345 gives 45 23.
    void i16(std::int32_t v)
    {
        u8(static_cast<std::uint8_t>(v & 0xFF));
        u8(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    // Four bytes, low first: -2 gives FE FF FF FF.
    void i32(std::int64_t v)
    {
        for (int i = 0; i < 4; ++i)
            u8(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
    }
    void flag(bool on) { i16(on ? 1 : 0); }
    void raw(const std::vector<std::uint8_t> &b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    void text(const std::string &t) { bytes.insert(bytes.end(), t.begin(), t.end()); }
    std::vector<std::uint8_t> bytes;
};

// "abc" becomes abc followed by five zero bytes; longer passwords lose everything past the eighth
// character.
std::string padded(const std::string &password)
{
    std::string p = password.substr(0, 8);
    p.resize(8, '\0');
    return p;
}

// Older layout password: the complement of four characters, the first in the top byte.
std::uint32_t olderPasswordPart(const std::string &chars)
{
    std::uint32_t v = 0;
    for (char c : chars)
        v = (v << 8) | static_cast<std::uint8_t>(c);
    return ~v;
}

void programWords(Out &o, const PackageContent &s)
{
    // Without an override the count is the index of the last word: 20 words give 19, none gives 0.
    // The words follow only when the written count is 1 or more, so a single word, or an override
    // below 1, writes the count alone.
    const std::int16_t n =
        s.wordCountField ? *s.wordCountField
                         : static_cast<std::int16_t>(s.words.empty() ? 0 : s.words.size() - 1);
    o.i16(n);
    if (n >= 1)
        for (std::uint16_t w : s.words)
            o.i16(w);
}

void fileRegister(Out &o, const PackageContent &s)
{
    o.i16(s.fileRegisterPages);
    // With zero or negative pages neither the words nor the attributes are written, whatever those
    // vectors hold.
    if (s.fileRegisterPages >= 1) {
        for (std::uint16_t w : s.fileRegisterWords)
            o.i16(w);
        o.raw(s.fileRegisterAttributes);
    }
}

void tail(Out &o, const PackageContent &s)
{
    o.flag(s.fixedHoldArea || s.holdRanges);
    // When both are set, the fixed hold area wins and the ranges are dropped; one flag covers
    // either form.
    if (s.fixedHoldArea) {
        o.raw(*s.fixedHoldArea);
    } else if (s.holdRanges) {
        o.i16(static_cast<std::int32_t>(s.holdRanges->size()));
        for (const HoldRange &r : *s.holdRanges) {
            o.i32(r.first);
            o.i32(r.last);
            o.raw(r.bytes);
        }
    }
    o.flag(s.dataBank.has_value());
    if (s.dataBank) {
        o.i32(s.dataBank->firstPage);
        o.i32(s.dataBank->lastPage);
        o.raw(s.dataBank->bytes);
    }
    o.flag(s.nicknameCount.has_value());
    if (s.nicknameCount) {
        o.i16(*s.nicknameCount);
        o.raw(s.nicknameBytes);
    }
    o.flag(s.commentCount.has_value());
    if (s.commentCount) {
        o.i16(*s.commentCount);
        o.raw(s.commentBytes);
    }
}

void ioModules(Out &o, const PackageContent &s)
{
    o.flag(s.ioModules.has_value());
    if (s.ioModules) {
        o.i16(static_cast<std::int32_t>(s.ioModules->size()));
        for (const auto &e : *s.ioModules)
            for (std::int16_t v : e)
                o.i16(v);
    }
}

std::vector<std::uint8_t> older(const PackageContent &s)
{
    Out o;
    o.i32(s.format);
    o.i32(s.typeCode);
    o.i16(s.station);
    o.flag(s.password.has_value());
    const std::string pw = s.password ? padded(*s.password) : std::string();
    // The first four padded characters come before the program words and the last four after them,
    // so a one-character password still writes both parts.
    if (s.password)
        o.i32(olderPasswordPart(pw.substr(0, 4)));
    o.flag(s.calendar);
    o.flag(s.com2.has_value());
    if (s.com2)
        o.text(*s.com2);
    programWords(o, s);
    if (s.password)
        o.i32(olderPasswordPart(pw.substr(4, 4)));
    fileRegister(o, s);
    tail(o, s);
    // Ending here also leaves out the version fields that follow the modules.
    if (s.endBeforeIoModules)
        return o.bytes;
    ioModules(o, s);
    o.i32(s.targetVersion);
    // A zero target version ends the older file right after it.
    if (s.targetVersion != 0) {
        o.i32(s.minimumVersion);
        o.flag(s.noUpload);
    }
    return o.bytes;
}

std::vector<std::uint8_t> newer(const PackageContent &s)
{
    Out o;
    o.i32(s.format);
    o.i16(0x1234);
    o.text("OltanPLC");
    o.i32(0x11111111);
    o.i32(0x22222222);
    o.i32(s.typeCode);
    o.i32(s.targetVersion);
    // With a zero target version the file ends in trailing text instead of the remaining fields.
    if (s.targetVersion == 0) {
        o.text("whatever follows is not read");
        return o.bytes;
    }
    o.i32(s.minimumVersion);
    o.flag(s.noUpload);
    o.i16(0x3333);
    // These extra four bytes are present only when noUpload is set.
    if (s.noUpload)
        o.i32(0x44444444);
    o.flag(s.programFlag);
    o.flag(s.initialise);
    o.i16(s.station);
    o.flag(s.password.has_value());
    if (s.password) {
        // Eight pairs, the last character first; the first byte of a pair means nothing.
        const std::string pw = padded(*s.password);
        // For "AB" the first six pairs carry the complemented zero pads, FF each, then ~'B' and
        // ~'A'.
        for (int i = 7; i >= 0; --i) {
            o.u8(0x5A);
            o.u8(static_cast<std::uint8_t>(
                ~static_cast<std::uint8_t>(pw[static_cast<std::size_t>(i)])));
        }
    }
    o.i16(0x5555);
    o.i32(0x66666666);
    o.i32(0x77777777);
    o.flag(s.calendar);
    o.flag(s.com2.has_value());
    if (s.com2)
        o.text(*s.com2);
    programWords(o, s);
    fileRegister(o, s);
    tail(o, s);
    // Unlike the older layout, no version fields follow the modules here.
    if (!s.endBeforeIoModules)
        ioModules(o, s);
    return o.bytes;
}

} // namespace

std::vector<std::uint8_t> writePackage(const PackageContent &content)
{
    // 94719 itself still takes the older layout.
    return content.format > 94719 ? newer(content) : older(content);
}

std::vector<std::uint16_t> patternWords(int count, int seed)
{
    std::vector<std::uint16_t> w(static_cast<std::size_t>(count));
    // A linear congruential generator seeded from `seed`, so equal seeds give equal sequences;
    // each word is bits 8 to 23 of the state.
    std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    for (auto &v : w) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint16_t>(x >> 8);
    }
    return w;
}

std::vector<std::uint8_t> patternBytes(int count, int seed)
{
    std::vector<std::uint8_t> b(static_cast<std::size_t>(count));
    // The same scheme with other constants, each byte taken from bits 16 to 23; a count of zero
    // gives an empty vector.
    std::uint32_t x = static_cast<std::uint32_t>(seed) * 2246822519u + 7;
    for (auto &v : b) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

} // namespace testpkg
