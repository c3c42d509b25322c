/*
 * Parses a package's bytes into a ProgramPackage. readPackage reads the leading format number and
 * picks the older or newer layout from it. The matching reader then walks the sections in a fixed
 * order through one Cursor, and every read it makes is bounds-checked. A short read or an
 * out-of-range count throws Unreadable, which readPackage turns into WrongContent; a newer layout
 * with the wrong signature gives WrongSignature instead. The section readers write into arrays
 * that the ProgramPackage constructor sizes in advance, and the format number also chooses the
 * shape of the hold area and data bank sections.
 */
#include "progload/package.h"

#include <algorithm>
#include <cstring>

namespace progload {

namespace {

constexpr char kSignature[] = "OltanPLC";

// Format numbers where a section changes its shape.
constexpr std::int32_t kFirstRangedHoldAreaOlder = 90113;
constexpr std::int32_t kFirstRangedHoldAreaNewer = 90114;
// At or below this format, data bank pages are 64 bytes; above it they are 128.
constexpr std::int32_t kLastSmallPageDataBank = 94465;
// At or below this format, the last data bank page is exclusive (last - first pages); above it,
// inclusive.
constexpr std::int32_t kLastExclusiveDataBank = 95233;

struct HoldRange {
    int first, last;
};
// The hold area of the oldest packages: these addresses, back to back.
constexpr HoldRange kFixedHoldArea[] = {{378, 892}, {5612, 5631}, {6164, 6879}, {21168, 23551}};

// Thrown inside the reader only; readPackage turns it into WrongContent.
struct Unreadable {
};

// Reads fields off the file's bytes; every read checks that the bytes are there.
class Cursor
{
  public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    bool atEnd() const { return m_pos == m_bytes.size(); }
    std::span<const std::uint8_t> take(std::int64_t count)
    {
        // m_pos never exceeds size, so size - m_pos cannot underflow, and testing in this form
        // avoids overflowing m_pos + count. A negative count, such as one read from a signed
        // 16-bit field, is refused.
        if (count < 0 || static_cast<std::uint64_t>(count) > m_bytes.size() - m_pos)
            throw Unreadable{};
        const auto part = m_bytes.subspan(m_pos, static_cast<std::size_t>(count));
        m_pos += static_cast<std::size_t>(count);
        return part;
    }
    std::int16_t i16()
    {
        const auto b = take(2);
        // Little-endian and signed, so the bytes FF FF give -1.
        return static_cast<std::int16_t>(b[0] | (b[1] << 8));
    }
    std::int32_t i32()
    {
        const auto b = take(4);
        // The value is assembled unsigned so no shift reaches the sign bit. For example, FF 71 01
        // 00 gives 0x000171FF = 94719.
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
    }
    // Any non-zero 16-bit value counts as set.
    bool flag() { return i16() != 0; }
    void skip(std::int64_t count) { take(count); }

  private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
};

void require(bool condition)
{
    if (!condition)
        throw Unreadable{};
}

void copyInto(std::vector<std::uint8_t> &target, std::int64_t at,
              std::span<const std::uint8_t> bytes)
{
    // Computed in 64 bits so that at + size cannot overflow; any write outside target makes the
    // file unreadable.
    require(at >= 0 && at + static_cast<std::int64_t>(bytes.size()) <=
                           static_cast<std::int64_t>(target.size()));
    // Skips memcpy for an empty span, whose data pointer may be null.
    if (!bytes.empty())
        std::memcpy(target.data() + at, bytes.data(), bytes.size());
}

// The characters of a password or of the second port's settings travel inside link frames:
// only printable ones, and the zero bytes a short password is padded with, can. Returns the
// 1-based position of the first one that cannot, 0 when all can.
int firstUnsendable(const std::string &text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Zero bytes pass as padding. For example, "AB\x07" returns 3.
        if (c != 0 && (c < 0x20 || c > 0x7E))
            return static_cast<int>(i) + 1;
    }
    return 0;
}

// Older layout: the complement of four characters, the first in the most significant byte.
void appendOlderPasswordPart(std::string &password, std::int32_t part)
{
    // The stored value is complemented and then unpacked from the most significant byte down, so a
    // part with all bits set yields four zero characters.
    const auto bits = static_cast<std::uint32_t>(~part);
    for (int shift = 24; shift >= 0; shift -= 8)
        password += static_cast<char>((bits >> shift) & 0xFF);
}

// Newer layout: eight pairs, the last character first, its complement in each pair's second byte.
std::string newerPassword(std::span<const std::uint8_t> pairs)
{
    std::string password(kPasswordLength, '\0');
    // Only the second byte of each pair is used. Pair i fills position 7 - i, so pair 0 gives the
    // last character.
    for (int i = 0; i < kPasswordLength; ++i)
        password[static_cast<std::size_t>(kPasswordLength - 1 - i)] =
            static_cast<char>(~pairs[static_cast<std::size_t>(2 * i + 1)] & 0xFF);
    return password;
}

void readCom2(Cursor &in, ProgramPackage &p)
{
    if (!p.hasCom2)
        return;
    // Exactly 14 bytes, with no terminator.
    const auto text = in.take(kCom2SettingsLength);
    p.com2Settings.assign(text.begin(), text.end());
    p.com2BadCharacter = firstUnsendable(p.com2Settings);
}

void readProgram(Cursor &in, ProgramPackage &p)
{
    // The count n means n + 1 words (0..n) follow. With n < 1 none are read and the section is
    // only the count.
    p.programWordCount = in.i16();
    if (p.programWordCount < 1)
        return;
    // Keeps index n within the slots: n = 16383 reads 16384 words.
    require(p.programWordCount < kProgramWordSlots);
    for (int i = 0; i <= p.programWordCount; ++i)
        p.programWords[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(in.i16());
}

void readFileRegister(Cursor &in, ProgramPackage &p)
{
    // Each page is 500 words placed from word 1000, plus 125 attribute bytes. At most 14 pages
    // reach word 7999 and 1750 attributes, inside both arrays.
    const int pages = in.i16();
    if (pages < 1)
        return;
    require(pages <= kMaxFileRegisterPages);
    p.fileRegisterPages = pages;
    for (int i = 0; i < pages * kFileRegisterPageWords; ++i)
        p.fileRegisterWords[static_cast<std::size_t>(kFileRegisterFirstWord + i)] =
            static_cast<std::uint16_t>(in.i16());
    copyInto(p.fileRegisterAttributes, 0, in.take(pages * kFileRegisterPageAttributes));
}

void readHoldArea(Cursor &in, ProgramPackage &p)
{
    p.hasHoldArea = in.flag();
    if (!p.hasHoldArea)
        return;
    const std::int32_t firstRanged =
        p.newerLayout ? kFirstRangedHoldAreaNewer : kFirstRangedHoldAreaOlder;
    // Older formats carry the four fixed ranges back to back with no header: 515 + 20 + 716 + 2384
    // = 3635 bytes.
    if (p.formatNumber < firstRanged) {
        for (const HoldRange &r : kFixedHoldArea) {
            const int length = r.last - r.first + 1;
            copyInto(p.holdArea, r.first, in.take(length));
            p.holdAreaBytes += length;
        }
        return;
    }
    // Newer formats carry a count of inclusive first/last pairs, each within 0..23551. Overlapping
    // ranges simply overwrite earlier bytes.
    const int ranges = in.i16();
    require(ranges >= 0);
    for (int i = 0; i < ranges; ++i) {
        const std::int64_t first = in.i32();
        const std::int64_t last = in.i32();
        require(first >= 0 && first <= last && last < kHoldAreaSize);
        copyInto(p.holdArea, first, in.take(last - first + 1));
        p.holdAreaBytes += static_cast<int>(last - first + 1);
    }
}

void readDataBank(Cursor &in, ProgramPackage &p)
{
    p.hasDataBank = in.flag();
    if (!p.hasDataBank)
        return;
    p.dataBankFirstPage = in.i32();
    p.dataBankLastPage = in.i32();
    const std::int64_t first = p.dataBankFirstPage;
    const std::int64_t last = p.dataBankLastPage;
    // Example: format 94465 with first 2 and last 5 gives a page size of 64 and 3 pages
    // (exclusive), so begin is 128, end is 320, and 192 bytes are read.
    const std::int64_t pageSize = p.formatNumber <= kLastSmallPageDataBank ? 64 : 128;
    const std::int64_t pages =
        p.formatNumber <= kLastExclusiveDataBank ? last - first : last - first + 1;
    require(first >= 0 && pages >= 0);
    const std::int64_t begin = first * pageSize;
    const std::int64_t end = begin + pages * pageSize;
    // All the bytes the file holds are consumed, even those past the image, so the sections after
    // this one stay aligned.
    const auto bytes = in.take(end - begin);
    // What lies past the image no PLC holds: the download limits its pages anyway, so those
    // bytes are dropped here rather than the whole file refused.
    const std::int64_t keptBegin = std::min<std::int64_t>(begin, kDataBankSize);
    const std::int64_t keptEnd = std::min<std::int64_t>(end, kDataBankSize);
    copyInto(p.dataBank, keptBegin,
             bytes.first(static_cast<std::size_t>(keptEnd - keptBegin)));
    p.dataBankBegin = static_cast<int>(keptBegin);
    p.dataBankEnd = static_cast<int>(keptEnd);
    // With begin 128 and end 320, 320 % 128 = 64, so the page is partial. When nothing is kept
    // (keptEnd == keptBegin), the flag stays false.
    p.dataBankPartialPage = keptEnd > keptBegin && (keptBegin % kDataBankPageSize != 0 ||
                                                    keptEnd % kDataBankPageSize != 0);
}

void readNicknames(Cursor &in, ProgramPackage &p)
{
    p.hasNicknames = in.flag();
    if (!p.hasNicknames)
        return;
    p.nicknameCount = in.i16();
    // nicknameBytes is count × 18 + 2, and it must fit the 49152 slots.
    require(p.nicknameCount >= 0 && p.nicknameBytes() <= kNicknameSlots);
    copyInto(p.nicknames, 0, in.take(p.nicknameBytes()));
}

void readComments(Cursor &in, ProgramPackage &p)
{
    p.hasComments = in.flag();
    if (!p.hasComments)
        return;
    p.commentBytes = in.i16();
    // The byte count comes from a signed 16-bit field and must be 0..20480.
    require(p.commentBytes >= 0 && p.commentBytes <= kCommentSlots);
    copyInto(p.comments, 0, in.take(p.commentBytes));
}

void readIoModules(Cursor &in, ProgramPackage &p)
{
    p.hasIoModules = in.flag();
    if (!p.hasIoModules)
        return;
    const int count = in.i16();
    // Each entry is three 16-bit values; at most 32 entries are allowed.
    require(count >= 0 && count <= kMaxIoModules);
    for (int i = 0; i < count; ++i) {
        IoModuleEntry e;
        for (auto &v : e.values)
            v = in.i16();
        p.ioModules.push_back(e);
    }
}

// The older field order: the second half of the password follows the program, so the first half
// waits in passwordA until then.
void readOlder(Cursor &in, ProgramPackage &p)
{
    p.typeCode = in.i32();
    p.station = in.i16();
    require(p.station >= 0 && p.station <= 255);
    p.hasPassword = in.flag();
    std::int32_t passwordA = 0;
    if (p.hasPassword)
        passwordA = in.i32();
    p.calendar = in.flag();
    p.hasCom2 = in.flag();
    readCom2(in, p);
    readProgram(in, p);
    p.hasProgram = p.programWordCount >= 1;
    if (p.hasPassword) {
        appendOlderPasswordPart(p.password, passwordA);
        appendOlderPasswordPart(p.password, in.i32());
        p.passwordBadCharacter = firstUnsendable(p.password);
    }
    readFileRegister(in, p);
    readHoldArea(in, p);
    readDataBank(in, p);
    readNicknames(in, p);
    readComments(in, p);
    // An older file may end right after the comments. Once I/O modules are present, the target
    // version must follow them.
    if (in.atEnd())
        return;
    readIoModules(in, p);
    p.targetVersion = in.i32();
    // The minimum version and no-upload flag are present only with a non-zero target version.
    if (p.targetVersion != 0) {
        p.minimumVersion = in.i32();
        p.noUpload = in.flag();
    }
}

// False when the signature is wrong.
bool readNewer(Cursor &in, ProgramPackage &p)
{
    in.skip(2);
    const auto signature = in.take(8);
    // Compares the 8 signature bytes without a terminator.
    if (std::memcmp(signature.data(), kSignature, 8) != 0)
        return false;
    in.skip(8);
    p.typeCode = in.i32();
    p.targetVersion = in.i32();
    // A target version of 0 ends the header with no sections, and the package still reads as
    // valid.
    if (p.targetVersion == 0)
        return true;
    p.minimumVersion = in.i32();
    p.noUpload = in.flag();
    in.skip(2);
    // These 4 extra bytes are present only when no-upload is set.
    if (p.noUpload)
        in.skip(4);
    p.hasProgram = in.flag();
    p.initialise = in.flag();
    p.station = in.i16();
    require(p.station >= 0 && p.station <= 255);
    p.hasPassword = in.flag();
    if (p.hasPassword) {
        p.password = newerPassword(in.take(2 * kPasswordLength));
        p.passwordBadCharacter = firstUnsendable(p.password);
    }
    in.skip(2 + 4 + 4);
    p.calendar = in.flag();
    p.hasCom2 = in.flag();
    readCom2(in, p);
    readProgram(in, p);
    readFileRegister(in, p);
    readHoldArea(in, p);
    readDataBank(in, p);
    readNicknames(in, p);
    readComments(in, p);
    // I/O modules are optional at the end; any bytes after them are not checked.
    if (!in.atEnd())
        readIoModules(in, p);
    return true;
}

} // namespace

// Program words start as 0xFFFF, the marker for unused, and every other array starts as zeros, so
// anything a file omits keeps these values.
ProgramPackage::ProgramPackage()
    : programWords(kProgramWordSlots, 0xFFFF), fileRegisterWords(kFileRegisterWordSlots, 0),
      fileRegisterAttributes(kFileRegisterAttributeSlots, 0), holdArea(kHoldAreaSize, 0),
      dataBank(kDataBankSize, 0), nicknames(kNicknameSlots, 0), comments(kCommentSlots, 0)
{
}

ReadResult readPackage(std::span<const std::uint8_t> bytes)
{
    ReadResult r;
    // A file of 19 bytes or fewer is refused before any field is read.
    if (bytes.size() <= 19) {
        r.failure = ReadFailure::WrongContent;
        return r;
    }
    Cursor in(bytes);
    try {
        r.package.formatNumber = in.i32();
        // Any format number above 94719 selects the newer layout.
        r.package.newerLayout = r.package.formatNumber > kLastOlderFormat;
        if (!r.package.newerLayout) {
            readOlder(in, r.package);
        } else if (!readNewer(in, r.package)) {
            r.failure = ReadFailure::WrongSignature;
        }
    } catch (const Unreadable &) {
        r.failure = ReadFailure::WrongContent;
    }
    return r;
}

const char *typeName(int typeCode)
{
    // Any code not listed here gives "Unknown".
    switch (typeCode) {
    case 1:
        return "PK";
    case 20:
        return "PX0";
    case 21:
        return "PZ";
    case 22:
        return "PX1";
    case 24:
        return "PX2";
    default:
        return "Unknown";
    }
}

} // namespace progload
