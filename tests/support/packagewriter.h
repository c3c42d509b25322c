#pragma once

// Writes program packages as Rungsmith lays them out, field by field in file order, for the
// loader's tests and benchmark. Written from the layout alone: it shares nothing with the
// loader's reader, so a fault in one is not hidden by the same fault in the other.
// It writes what it is told, also when that is inconsistent, so tests can make bad files.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testpkg {

struct HoldRange {
    std::int32_t first = 0;
    std::int32_t last = 0;           // written as given
    std::vector<std::uint8_t> bytes; // written as given
};

struct DataBank {
    std::int32_t firstPage = 0;
    std::int32_t lastPage = 0;
    std::vector<std::uint8_t> bytes;
};

struct PackageContent {
    std::int32_t format = 95300; // 94719 and below: the older layout
    std::int32_t typeCode = 22;
    std::int32_t targetVersion = 200;
    std::int32_t minimumVersion = 100;
    bool noUpload = false;
    bool initialise = false;
    bool programFlag = true; // newer layout only; the older one has none
    std::int16_t station = 1;
    std::optional<std::string> password; // up to 8 characters; shorter ones padded with zero
    bool calendar = false;
    std::optional<std::string> com2;            // 14 characters
    std::vector<std::uint16_t> words;           // words 0..n; the count field is size - 1
    std::optional<std::int16_t> wordCountField; // overrides the count field
    std::int16_t fileRegisterPages = 0;
    std::vector<std::uint16_t> fileRegisterWords;           // pages x 500
    std::vector<std::uint8_t> fileRegisterAttributes;       // pages x 125
    std::optional<std::vector<std::uint8_t>> fixedHoldArea; // the 3635 bytes of old formats
    std::optional<std::vector<HoldRange>> holdRanges;
    std::optional<DataBank> dataBank;
    std::optional<std::int16_t> nicknameCount; // with nicknameBytes: count x 18 + 2 bytes
    std::vector<std::uint8_t> nicknameBytes;
    std::optional<std::int16_t> commentCount;
    std::vector<std::uint8_t> commentBytes;
    std::optional<std::vector<std::array<std::int16_t, 3>>> ioModules;
    bool endBeforeIoModules = false; // the file ends before the I/O module flag
};

std::vector<std::uint8_t> writePackage(const PackageContent &content);

// Helpers for tests: n words of a recognisable pattern, bytes of one.
std::vector<std::uint16_t> patternWords(int count, int seed);
std::vector<std::uint8_t> patternBytes(int count, int seed);

} // namespace testpkg
