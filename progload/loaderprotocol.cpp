/*
 * Builds the request data of the loader's commands and applies its rules, as functions that keep
 * no state: block counts and the block-use map, capacities and the program checksum, the per-block
 * "30" data, the "06", "11", "21" and "23" texts, the hold-area table, data bank page ranges, the
 * password bit test and edits to the second port's settings text. The hex text goes through
 * plc::hexField, plc::bytesToHex and plc::hexToBytes, so every field has a fixed width.
 */
#include "progload/loaderprotocol.h"

#include "protocol/linkframe.h"
#include "protocol/linkvalue.h"

#include <algorithm>

namespace progload {

namespace {

// ioTableData always emits this many entries and parseIoTable accepts only this many, so one table
// is 32 x 6 = 192 characters.
constexpr int kIoTableEntries = 32;
// Integer division gives 1021 here and 2045 below, the last data bank pages limitDataBankPages
// allows.
constexpr int kLastPageOfType1 = 65407 / 64;
constexpr int kLastPageOfOthers = 130943 / 64;

// Each word becomes four hex digits, so the 64 words of a block make 256 characters.
std::string wordsHex(const std::vector<std::uint16_t> &words, std::size_t first, std::size_t count)
{
    std::string out;
    out.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i)
        out += plc::hexField(words[first + i], 4);
    return out;
}

std::string bytesHex(const std::vector<std::uint8_t> &bytes, std::size_t first, std::size_t count)
{
    return plc::bytesToHex(bytes.data() + first, count);
}

// Characters that hold the station number for an application code; npos when none.
std::size_t com2StationPosition(char code)
{
    if (code == '1' || code == '2' || code == '5')
        return 2;
    if (code == '8')
        return 6;
    return std::string::npos;
}

} // namespace

int blocksFor(std::int64_t bytes)
{
    // Rounds up: 128 bytes give 1 block and 129 give (129 + 127) / 128 = 2.
    return bytes <= 0 ? 0 : static_cast<int>((bytes + kBlockBytes - 1) / kBlockBytes);
}

int programBlockCount(int wordCountField)
{
    // The 64-bit product keeps a large count field from overflowing int before the division.
    return blocksFor(static_cast<std::int64_t>(wordCountField) * 2);
}

std::array<std::uint8_t, kBlockBytes> blockUseMap(int programBlocks)
{
    // Starts all ones (no block in use) and clears bits from block 0 up. With 19 blocks, bytes 0
    // and 1 become 0x00 and byte 2 becomes 0xFF << 3, kept as 0xF8, which clears blocks 16-18.
    std::array<std::uint8_t, kBlockBytes> map;
    map.fill(0xFF);
    const int full = programBlocks / 8;
    for (int j = 0; j < full && j < kBlockBytes; ++j)
        map[static_cast<std::size_t>(j)] = 0x00;
    const int rest = programBlocks % 8;
    if (rest != 0 && full < kBlockBytes)
        map[static_cast<std::size_t>(full)] = static_cast<std::uint8_t>(0xFF << rest);
    return map;
}

int capacityWords(int typeCode, int capacityCode)
{
    // Type 20 has only two sizes; every other type counts 1024 words per unit of the code, so code
    // 16 gives 16384.
    if (typeCode == 20)
        return capacityCode == 2 ? 2500 : 8192;
    return capacityCode * 1024;
}

std::uint16_t programChecksum(const std::vector<std::uint16_t> &words, int capacity,
                              int programBlocks)
{
    // Each word is read as signed, so an unsent 0xFFFF adds -1. With capacity 8192 and no blocks
    // sent, the sum is -8192 and its low 16 bits are 0xE000.
    const std::size_t count = capacity <= 8192 ? 8192 : 16384;
    const std::size_t sent =
        std::min(words.size(), static_cast<std::size_t>(std::max(programBlocks, 0)) * 64);
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += static_cast<std::int16_t>(i < sent ? words[i] : 0xFFFF);
    return static_cast<std::uint16_t>(sum & 0xFFFF);
}

std::optional<std::string> blockData(const ProgramPackage &p, int block, int programBlocks)
{
    // The offset of a block's first element within its area, in words or bytes as `perBlock` says.
    const auto index = [](int b, int first, int perBlock) {
        return static_cast<std::size_t>((b - first) * perBlock);
    };
    if (block >= kFirstProgramBlock && block < kFirstFileRegisterBlock)
        return wordsHex(p.programWords, index(block, 0, 64), 64);
    if (block >= kFirstFileRegisterBlock && block < kFirstAttributeBlock)
        return wordsHex(p.fileRegisterWords,
                        kFileRegisterFirstWord + index(block, kFirstFileRegisterBlock, 64), 64);
    if (block >= kFirstAttributeBlock && block < kFirstNicknameBlock)
        return bytesHex(p.fileRegisterAttributes, index(block, kFirstAttributeBlock, kBlockBytes),
                        kBlockBytes);
    if (block >= kFirstNicknameBlock && block < kFirstCommentBlock)
        return bytesHex(p.nicknames, index(block, kFirstNicknameBlock, kBlockBytes), kBlockBytes);
    if (block >= kFirstCommentBlock && block < kFirstCommentBlock + kCommentSlots / kBlockBytes)
        return bytesHex(p.comments, index(block, kFirstCommentBlock, kBlockBytes), kBlockBytes);
    // The map is built from the program's block count, not taken from the package.
    if (block == kBlockUseMapBlock) {
        const auto map = blockUseMap(programBlocks);
        return plc::bytesToHex(map.data(), map.size());
    }
    return std::nullopt;
}

std::string closeProgramData(std::uint16_t checksum, bool noUpload)
{
    // Both branches add seven characters, so the "06" data keeps one length whether or not the
    // no-upload mark is set.
    return plc::hexField(checksum, 4) + "1" + "28" + "0" + "1" + " " +
           (noUpload ? "T      " : "       ");
}

std::string ioTableData(const std::vector<IoModuleEntry> &entries)
{
    std::string out;
    // Missing entries are sent as a default IoModuleEntry and entries beyond 32 are dropped.
    for (int i = 0; i < kIoTableEntries; ++i) {
        const IoModuleEntry e = i < static_cast<int>(entries.size())
                                    ? entries[static_cast<std::size_t>(i)]
                                    : IoModuleEntry{};
        for (std::int16_t v : e.values)
            out += plc::hexField(v, 2);
    }
    return out;
}

std::optional<std::vector<IoModuleEntry>> parseIoTable(std::string_view data)
{
    if (data.size() != kIoTableEntries * 6)
        return std::nullopt;
    const auto bytes = plc::hexToBytes(data);
    if (!bytes)
        return std::nullopt;
    std::vector<IoModuleEntry> table(kIoTableEntries);
    // 192 characters give 96 bytes, three per entry: byte 7 goes to entry 2, value 1.
    for (std::size_t i = 0; i < bytes->size(); ++i)
        table[i / 3].values[i % 3] = (*bytes)[i];
    return table;
}

bool ioTableMatches(const std::vector<IoModuleEntry> &sent,
                    const std::vector<IoModuleEntry> &readBack)
{
    // A shorter read-back fails; extra read-back entries are not compared.
    if (readBack.size() < sent.size())
        return false;
    for (std::size_t i = 0; i < sent.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k)
            if ((sent[i].values[k] & 0xFF) != (readBack[i].values[k] & 0xFF))
                return false;
    return true;
}

std::string clockData(const ClockTime &t)
{
    // 4 + 5 x 2 + 1 = 15 characters.
    return plc::hexField(t.year, 4) + plc::hexField(t.month, 2) + plc::hexField(t.day, 2) +
           plc::hexField(t.hour, 2) + plc::hexField(t.minute, 2) + plc::hexField(t.second, 2) +
           plc::hexField(t.weekday, 1);
}

std::string dataBankPageData(const std::vector<std::uint8_t> &bank, int page)
{
    return plc::hexField(page, 4) +
           bytesHex(bank, static_cast<std::size_t>(page) * kDataBankPageSize, kDataBankPageSize);
}

PageRange limitDataBankPages(PageRange pages, int plcTypeCode)
{
    // Only the last page is clamped, so a range that starts past the limit comes out empty.
    const int lastAllowed = plcTypeCode == 1 ? kLastPageOfType1 : kLastPageOfOthers;
    if (pages.last > lastAllowed)
        pages.last = lastAllowed;
    return pages;
}

PageRange dataBankPages(const ProgramPackage &p, int plcTypeCode)
{
    // The end is exclusive: with 128-byte pages, bytes 0 to 299 give pages 0 to 2.
    if (!p.hasDataBank || p.dataBankEnd <= p.dataBankBegin)
        return {};
    return limitDataBankPages(
        {p.dataBankBegin / kDataBankPageSize, (p.dataBankEnd - 1) / kDataBankPageSize},
        plcTypeCode);
}

std::vector<MemoryRange> holdAreaRanges(int typeCode)
{
    // Type 21 has its own table; every other type gets the second one.
    if (typeCode == 21)
        return {{176, 17}, {768, 16}, {6176, 32}, {6796, 80}, {7424, 256}};
    return {{378, 390}, {830, 64}, {5612, 20}, {6344, 200}, {6736, 144}, {21168, 2384}};
}

bool supportsNoUpload(int typeCode, int version)
{
    // The bounds differ in kind: types 20 and 24 accept version 161 itself, while types 21 and 22
    // need 61 and 151 or more. Types not listed always accept.
    switch (typeCode) {
    case 20:
    case 24:
        return version >= 161;
    case 21:
        return version > 60;
    case 22:
        return version > 150;
    default:
        return true;
    }
}

bool passwordIsSet(std::uint16_t statusWord)
{
    const auto bit = [&](int n) { return (statusWord >> n) & 1; };
    // Bit 1 selects the pair of bits that is tested: status 0x32 (bits 1, 4 and 5) counts as set.
    if (bit(1))
        return bit(4) && bit(5);
    return bit(2) && bit(3);
}

int percentOf(int index, int count)
{
    // With no parts the share is 100; index 0 of 3 gives 33.
    return count <= 0 ? 100 : (index + 1) * 100 / count;
}

std::string com2ApplicationName(const std::string &settings)
{
    static const char *const names[] = {"Computer Link", "Computer Link", "CPU Link",
                                        "Modem",         "Non Protocol",  "Easy Link",
                                        "Parallel Link", "FX Protocol",   "Modbus"};
    // Codes 0 and 1 share a name; a code outside '0'-'8' gives an empty name.
    if (settings.size() < 2 || settings[1] < '0' || settings[1] > '8')
        return {};
    return names[settings[1] - '0'];
}

std::string com2WithStation(const std::string &settings, int station)
{
    if (settings.size() < 2)
        return settings;
    const std::size_t at = com2StationPosition(settings[1]);
    // The text is returned unchanged when its code has no station field or it is too short to hold
    // one.
    if (at == std::string::npos || settings.size() < at + 2)
        return settings;
    std::string out = settings;
    out.replace(at, 2, plc::hexField(station, 2));
    return out;
}

int com2Station(const std::string &settings)
{
    if (settings.size() < 2)
        return -1;
    const std::size_t at = com2StationPosition(settings[1]);
    if (at == std::string::npos || settings.size() < at + 2)
        return -1;
    return plc::hexNumber(std::string_view(settings).substr(at, 2));
}

} // namespace progload
