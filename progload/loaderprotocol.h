#pragma once

// The request data and the rules of the loader's commands, as pure functions: block counts
// and maps, the program checksum, capacities, the "06", "11", "21", "23", "30" data, the
// hold-area table, data bank pages, the password state and the second port's settings text.

#include "progload/package.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace progload {

inline constexpr int kBlockBytes = 128;
inline constexpr int kFirstProgramBlock = 0;
inline constexpr int kFirstFileRegisterBlock = 256;
inline constexpr int kFirstAttributeBlock = 368;
inline constexpr int kFirstNicknameBlock = 384;
inline constexpr int kFirstCommentBlock = 768;
inline constexpr int kBlockUseMapBlock = 949;

// PLC byte addresses of the model code and the capacity code (each first byte x 256 + second).
inline constexpr int kModelCodeAddress = 5634;
inline constexpr int kCapacityCodeAddress = 5636;

// 128-byte blocks needed for `bytes` bytes (rounded up); 0 for none.
int blocksFor(std::int64_t bytes);
// Blocks of a program whose count field is n: n x 2 bytes.
int programBlockCount(int wordCountField);

// A clear bit marks a block in use: block 8j + i at bit i of byte j.
std::array<std::uint8_t, kBlockBytes> blockUseMap(int programBlocks);

// Program capacity in words of a PLC of `typeCode` with capacity code k.
int capacityWords(int typeCode, int capacityCode);

// Sum of the program words (0..8191 when the capacity is 8192 words or less, else 0..16383),
// each a signed 16-bit number, low 16 bits, over the words as the PLC holds them once the
// write is closed: the words of the `programBlocks` blocks sent, and 0xFFFF (as "32" leaves
// them) everywhere else. The PLC checks the sum against its own memory, so a word the package
// carries but no block sends (word n when n is a multiple of 64) must not count.
std::uint16_t programChecksum(const std::vector<std::uint16_t> &words, int capacity,
                              int programBlocks);

// Request data of "30" for one block of the package (program, file register, attributes,
// nicknames, comments, or the block map given the program's block count); nullopt for a block
// number outside those areas.
std::optional<std::string> blockData(const ProgramPackage &package, int block, int programBlocks);

// Request data of "06".
std::string closeProgramData(std::uint16_t checksum, bool noUpload);

// Request data of "11": 32 entries of three values, each as its last two hex digits.
std::string ioTableData(const std::vector<IoModuleEntry> &entries);
// The 32 entries of a "12" answer (192 characters); nullopt when it is not that.
std::optional<std::vector<IoModuleEntry>> parseIoTable(std::string_view data);
// Whether the first entries of `readBack` hold what was sent for `sent` (the low byte of
// each value, which is all "11" carries).
bool ioTableMatches(const std::vector<IoModuleEntry> &sent,
                    const std::vector<IoModuleEntry> &readBack);

struct ClockTime {
    int year, month, day, hour, minute, second;
    int weekday; // 1 = Sunday .. 7 = Saturday
};
// Request data of "21".
std::string clockData(const ClockTime &t);

// Request data of "23" for data bank page `page` (128 bytes from page x 128).
std::string dataBankPageData(const std::vector<std::uint8_t> &bank, int page);

struct PageRange {
    int first = 0, last = -1; // inclusive; empty when last < first
    bool empty() const { return last < first; }
    int count() const { return empty() ? 0 : last - first + 1; }
};
// The 128-byte pages the package's data bank bytes occupy, the last one limited to what a
// PLC of `plcTypeCode` has (1021 for type 1, else 2045).
PageRange dataBankPages(const ProgramPackage &package, int plcTypeCode);
PageRange limitDataBankPages(PageRange pages, int plcTypeCode);

struct MemoryRange {
    int address, length;
};
// The hold-area ranges written for a package of `typeCode`, in order.
std::vector<MemoryRange> holdAreaRanges(int typeCode);

// Whether a PLC of this type and version can take the no-upload mark.
bool supportsNoUpload(int typeCode, int version);

// Whether the status word says the PLC holds a password ("80" is sent then).
bool passwordIsSet(std::uint16_t statusWord);

// Percentage of a part: (index + 1) x 100 / count, whole.
int percentOf(int index, int count);

// Second COM port settings text: the application's name for the code in character 2, and
// the text with a new station number (characters 3-4 for codes 1, 2, 5; 7-8 for code 8).
std::string com2ApplicationName(const std::string &settings);
std::string com2WithStation(const std::string &settings, int station);
// The station number the text holds, -1 when its code has none.
int com2Station(const std::string &settings);

} // namespace progload
