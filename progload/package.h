#pragma once

// A program package as Rungsmith writes it (".PKG", ".BIN"), read into memory: everything the
// download sends, at the places the PLC's blocks and pages take it from. Plain C++, so the
// reader can be fuzzed on its own.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace progload {

inline constexpr int kProgramWordSlots = 16384;     // program blocks 0..255, 64 words each
inline constexpr int kFileRegisterWordSlots = 8192; // words 1000.. as blocks 256..367 take them
inline constexpr int kFileRegisterFirstWord = 1000;
inline constexpr int kMaxFileRegisterPages = 14;
inline constexpr int kFileRegisterPageWords = 500;
inline constexpr int kFileRegisterPageAttributes = 125;
inline constexpr int kFileRegisterAttributeSlots = 16 * 128; // blocks 368..383
inline constexpr int kNicknameSlots = 384 * 128;             // blocks 384..767
inline constexpr int kCommentSlots = 160 * 128;              // blocks 768..927
inline constexpr int kHoldAreaSize = 23552;                  // PLC byte addresses 0..23551
inline constexpr int kDataBankSize = 262144;
inline constexpr int kDataBankPageSize = 128; // as the PLC takes a page ("23")
inline constexpr int kMaxIoModules = 32;
inline constexpr int kCom2SettingsLength = 14;
inline constexpr int kPasswordLength = 8;

// Layouts are told apart by the format number: above this the newer one.
inline constexpr std::int32_t kLastOlderFormat = 94719;

struct IoModuleEntry {
    std::array<std::int16_t, 3> values{};
    bool operator==(const IoModuleEntry &) const = default;
};

struct ProgramPackage {
    ProgramPackage();

    std::int32_t formatNumber = 0;
    bool newerLayout = false;
    std::int32_t typeCode = 0;
    std::int32_t targetVersion = 0; // 0 = none
    std::int32_t minimumVersion = 0;
    bool noUpload = false;
    bool initialise = false;
    int station = 0;

    bool hasPassword = false;
    std::string password; // 8 characters as decoded; zero bytes where the package pads

    bool calendar = false;
    bool hasCom2 = false;
    std::string com2Settings; // 14 characters when hasCom2

    bool hasProgram = false;
    int programWordCount = 0;                // the count field n; words 0..n are in programWords
    std::vector<std::uint16_t> programWords; // kProgramWordSlots, unused 0xFFFF

    int fileRegisterPages = 0;                    // 0..14
    std::vector<std::uint16_t> fileRegisterWords; // kFileRegisterWordSlots, from index 1000
    std::vector<std::uint8_t> fileRegisterAttributes;

    bool hasHoldArea = false;
    int holdAreaBytes = 0;              // bytes the package carries
    std::vector<std::uint8_t> holdArea; // by PLC byte address

    bool hasDataBank = false;
    std::int32_t dataBankFirstPage = 0; // the file's fields, in its own page size
    std::int32_t dataBankLastPage = 0;
    // Bytes carried inside the image: [begin, end) of dataBank. Bytes the file holds past the
    // image (kDataBankSize) are read over and dropped; no PLC takes them.
    int dataBankBegin = 0;
    int dataBankEnd = 0;
    std::vector<std::uint8_t> dataBank;

    bool hasNicknames = false;
    int nicknameCount = 0;
    std::vector<std::uint8_t> nicknames; // c x 18 + 2 bytes used

    bool hasComments = false;
    int commentBytes = 0;
    std::vector<std::uint8_t> comments;

    bool hasIoModules = false;
    std::vector<IoModuleEntry> ioModules; // at most 32

    // Items held in a form that cannot reach the PLC as they are: the package still reads, and
    // only these items are refused (never sent), each with its reason.
    int passwordBadCharacter = 0; // 1-based position of a character no link frame carries; 0 none
    int com2BadCharacter = 0;     // the same in the second COM port settings
    // The carried data bank bytes begin or end inside a 128-byte page ("23" writes whole pages,
    // so the rest of that page would be overwritten with bytes the package does not hold).
    bool dataBankPartialPage = false;

    int nicknameBytes() const { return hasNicknames ? nicknameCount * 18 + 2 : 0; }
};

enum class ReadFailure {
    None,
    WrongContent,   // "Wrong File Content!"
    WrongSignature, // newer layout without "OltanPLC": nothing is loaded and nothing is said
};

struct ReadResult {
    ReadFailure failure = ReadFailure::None;
    ProgramPackage package; // meaningful only on success
    bool ok() const { return failure == ReadFailure::None; }
};

// Reads a package from its bytes. Never reads past them: a file that ends inside a field, a
// count or page that runs past the file or beyond the arrays fails with WrongContent.
ReadResult readPackage(std::span<const std::uint8_t> bytes);

// Name of a PLC type code: "PK", "PX0", "PZ", "PX1", "PX2", else "Unknown".
const char *typeName(int typeCode);

} // namespace progload
