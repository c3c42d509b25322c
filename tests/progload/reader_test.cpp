// The package reader against packages written from the layout by the test writer, and against
// fixtures written out by hand, byte by byte, from the layout.

#include "progload/downloader.h"
#include "progload/package.h"
#include "progload/packagefile.h"

#include "platform/messages.h"
#include "support/packagewriter.h"
#include "support/testenv.h"

#include <QFile>

#include <gtest/gtest.h>

using progload::ReadFailure;
using testpkg::PackageContent;

namespace {

// Reads raw bytes, for the hand-written fixtures and for packages cut short on purpose.
progload::ReadResult read(const std::vector<std::uint8_t> &bytes)
{
    return progload::readPackage(bytes);
}

// Writes the content with the test writer and reads back what it wrote, so each test sets only the
// fields it checks.
progload::ReadResult read(const PackageContent &content)
{
    return read(testpkg::writePackage(content));
}

// Bytes written by hand: hexadecimal pairs (spaces ignored), and runs of one byte.
class Hex
{
  public:
    // Appends one byte for each pair of hex digits once spaces are dropped. An odd digit count
    // fails the test, and the lone last digit is not appended. It returns itself so that strings
    // and runs can be chained.
    Hex &operator()(std::string_view hex)
    {
        std::string digits;
        for (char c : hex)
            if (c != ' ')
                digits += c;
        EXPECT_EQ(digits.size() % 2, 0u) << hex;
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        return *this;
    }
    // Appends count copies of value. A count of 0 appends nothing, which lets a chain end on
    // .run(0, 0) before a loop carries on with the same builder.
    Hex &run(std::uint8_t value, int count)
    {
        bytes.insert(bytes.end(), static_cast<std::size_t>(count), value);
        return *this;
    }
    std::vector<std::uint8_t> bytes;
};

// Content in the older layout, since any format below 94720 reads as older. At 94000 it is past
// 90112, so hold areas come as ranges, and below 94466, so data bank pages are 64 bytes.
PackageContent olderContent(std::int32_t format = 94000)
{
    PackageContent s;
    s.format = format;
    return s;
}

TEST(PackageReader, FormatNumberChoosesTheLayout)
{
    struct Case {
        std::int32_t format;
        bool newer;
    } cases[] = {{90000, false}, {94719, false}, {94720, true}, {95300, true}};
    // 94719 and 94720 sit on either side of the boundary between the two layouts.
    for (const Case &c : cases) {
        PackageContent s;
        s.format = c.format;
        s.typeCode = 24;
        s.words = testpkg::patternWords(11, 1);
        const auto r = read(s);
        ASSERT_TRUE(r.ok()) << c.format;
        EXPECT_EQ(r.package.newerLayout, c.newer) << c.format;
        EXPECT_EQ(r.package.typeCode, 24) << c.format;
        // Eleven words, 0 to 10, are written and the count field holds 10. The count names the
        // last word, so n + 1 words follow it.
        EXPECT_EQ(r.package.programWordCount, 10) << c.format;
        EXPECT_EQ(r.package.programWords[10], s.words[10]) << c.format;
        // Program words past those read keep the 0xFFFF fill.
        EXPECT_EQ(r.package.programWords[11], 0xFFFF) << c.format;
    }
}

TEST(PackageReader, EveryFieldOfBothLayouts)
{
    // The same content is read in an older (94000) and a newer (95300) format, so every field
    // checked below must come out alike in both.
    for (std::int32_t format : {94000, 95300}) {
        PackageContent s;
        s.format = format;
        s.typeCode = 21;
        s.targetVersion = 162;
        s.minimumVersion = 150;
        s.noUpload = true;
        s.initialise = format > 94719; // the older layout has no such field
        s.station = 255;
        s.password = "Ab3$xyZ9";
        s.calendar = true;
        s.com2 = "18  00011     ";
        s.words = testpkg::patternWords(200, 2);
        // Each file register page carries 500 words and 125 attribute bytes, so two pages take
        // 1000 words and 250 bytes.
        s.fileRegisterPages = 2;
        s.fileRegisterWords = testpkg::patternWords(1000, 3);
        s.fileRegisterAttributes = testpkg::patternBytes(250, 4);
        s.holdRanges =
            std::vector<testpkg::HoldRange>{{100, 103, {1, 2, 3, 4}}, {23551, 23551, {9}}};
        // 64-byte pages without the last one in the older format, 128-byte pages with it in the
        // newer.
        s.dataBank = testpkg::DataBank{4, 5, testpkg::patternBytes(format > 95233 ? 256 : 64, 5)};
        s.nicknameCount = 3;
        // Nickname bytes are 18 per nickname plus 2, so 3 × 18 + 2 = 56.
        s.nicknameBytes = testpkg::patternBytes(56, 6);
        s.commentCount = 7;
        s.commentBytes = testpkg::patternBytes(7, 7);
        // 300 does not fit in a byte, yet it comes back whole in the package. Only the I/O table
        // sent to the PLC keeps low bytes.
        s.ioModules = std::vector<std::array<std::int16_t, 3>>{{1, 2, 3}, {-1, 300, 0}};
        const auto r = read(s);
        ASSERT_TRUE(r.ok()) << format;
        const progload::ProgramPackage &p = r.package;
        EXPECT_EQ(p.typeCode, 21);
        EXPECT_EQ(p.targetVersion, 162);
        EXPECT_EQ(p.minimumVersion, 150);
        EXPECT_TRUE(p.noUpload);
        EXPECT_EQ(p.initialise, s.initialise);
        EXPECT_EQ(p.station, 255);
        EXPECT_TRUE(p.hasPassword);
        EXPECT_EQ(p.password, "Ab3$xyZ9");
        EXPECT_TRUE(p.calendar);
        EXPECT_EQ(p.com2Settings, *s.com2);
        EXPECT_TRUE(p.hasProgram);
        // 200 words written give a count of 199, by the same rule of n + 1 words.
        EXPECT_EQ(p.programWordCount, 199);
        EXPECT_TRUE(std::equal(s.words.begin(), s.words.end(), p.programWords.begin()));
        EXPECT_EQ(p.fileRegisterPages, 2);
        EXPECT_TRUE(std::equal(s.fileRegisterWords.begin(), s.fileRegisterWords.end(),
                               p.fileRegisterWords.begin() + 1000));
        EXPECT_EQ(p.fileRegisterWords[999], 0);
        EXPECT_TRUE(std::equal(s.fileRegisterAttributes.begin(), s.fileRegisterAttributes.end(),
                               p.fileRegisterAttributes.begin()));
        // holdAreaBytes sums the bytes of all ranges: 4 for 100..103 plus 1 for 23551 gives 5.
        EXPECT_EQ(p.holdAreaBytes, 5);
        EXPECT_EQ(p.holdArea[100], 1);
        EXPECT_EQ(p.holdArea[103], 4);
        EXPECT_EQ(p.holdArea[23551], 9);
        EXPECT_TRUE(p.hasDataBank);
        EXPECT_EQ(p.dataBankFirstPage, 4);
        EXPECT_EQ(p.dataBankLastPage, 5);
        EXPECT_EQ(p.nicknameCount, 3);
        EXPECT_TRUE(
            std::equal(s.nicknameBytes.begin(), s.nicknameBytes.end(), p.nicknames.begin()));
        EXPECT_EQ(p.commentBytes, 7);
        EXPECT_TRUE(std::equal(s.commentBytes.begin(), s.commentBytes.end(), p.comments.begin()));
        ASSERT_EQ(p.ioModules.size(), 2u);
        EXPECT_EQ(p.ioModules[1].values, (std::array<std::int16_t, 3>{-1, 300, 0}));
    }
}

TEST(PackageReader, OldestFormatsCarryTheFixedHoldArea)
{
    // 90112 is the last format with the fixed hold area: a single run of 3635 bytes with no range
    // headers, spread over four address blocks.
    PackageContent s = olderContent(90112);
    s.fixedHoldArea = testpkg::patternBytes(3635, 8);
    const auto r = read(s);
    ASSERT_TRUE(r.ok());
    const auto &h = r.package.holdArea;
    const auto &b = *s.fixedHoldArea;
    EXPECT_EQ(r.package.holdAreaBytes, 3635);
    // 515 + 20 + 716 + 2384 bytes, back to back, at their own addresses.
    EXPECT_EQ(h[378], b[0]);
    EXPECT_EQ(h[892], b[514]);
    EXPECT_EQ(h[5612], b[515]);
    EXPECT_EQ(h[5631], b[534]);
    EXPECT_EQ(h[6164], b[535]);
    EXPECT_EQ(h[6879], b[1250]);
    EXPECT_EQ(h[21168], b[1251]);
    EXPECT_EQ(h[23551], b[3634]);
    // The addresses just before and just after the first block stay 0, so nothing spills past a
    // block's edges.
    EXPECT_EQ(h[377], 0);
    EXPECT_EQ(h[893], 0);

    // From 90113 on, the older layout carries ranges.
    PackageContent ranged = olderContent(90113);
    // At 90113 the same area comes as ranges, and holdAreaBytes counts only the two bytes given.
    ranged.holdRanges = std::vector<testpkg::HoldRange>{{378, 379, {7, 8}}};
    const auto r2 = read(ranged);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2.package.holdAreaBytes, 2);
    EXPECT_EQ(r2.package.holdArea[379], 8);
}

TEST(PackageReader, DataBankPageSizeAndLastPageFollowTheFormat)
{
    struct Case {
        std::int32_t format;
        int first, last, bytes, begin;
    } cases[] = {
        {94465, 2, 4, 2 * 64, 2 * 64},   // 64-byte pages, last page not carried
        {94466, 2, 4, 2 * 128, 2 * 128}, // 128-byte pages, last page not carried
        {95233, 2, 4, 2 * 128, 2 * 128},
        {95234, 2, 4, 3 * 128, 2 * 128}, // last page carried
        {95300, 2, 3, 256, 256},         // pages 2 to 3: bytes 256 to 511
        {95300, 2047, 2047, 128, 2047 * 128},
    };
    for (const Case &c : cases) {
        PackageContent s;
        s.format = c.format;
        // The bytes written are what the layout carries: pages first to last, without the last
        // page up to 95233, times 64 or 128 bytes.
        s.dataBank = testpkg::DataBank{c.first, c.last, testpkg::patternBytes(c.bytes, c.format)};
        const auto r = read(s);
        ASSERT_TRUE(r.ok()) << c.format;
        const auto &bank = r.package.dataBank;
        // The start is the first page times the page size. Page 2 begins at 128 with 64-byte pages
        // and at 256 with 128-byte pages.
        EXPECT_EQ(r.package.dataBankBegin, c.begin) << c.format;
        EXPECT_EQ(r.package.dataBankEnd, c.begin + c.bytes) << c.format;
        EXPECT_TRUE(
            std::equal(s.dataBank->bytes.begin(), s.dataBank->bytes.end(), bank.begin() + c.begin))
            << c.format;
        // The byte just before the start stays 0, so nothing is written below the first page. Page
        // 2047 ends exactly at byte 262144.
        EXPECT_EQ(bank[static_cast<std::size_t>(c.begin - 1)], 0) << c.format;
    }
}

TEST(PackageReader, PasswordsDecodeInBothLayouts)
{
    struct Case {
        std::int32_t format;
        std::string written, decoded;
    } cases[] = {
        {94000, "PASSWORD", "PASSWORD"},
        {95300, "PASSWORD", "PASSWORD"},
        {94000, "abc", std::string("abc\0\0\0\0\0", 8)},
        {95300, "abc", std::string("abc\0\0\0\0\0", 8)},
        {95300, "", std::string(8, '\0')},
    };
    // Passwords shorter than eight characters come back padded with NULs to eight, and an empty
    // one comes back as eight NULs.
    for (const Case &c : cases) {
        PackageContent s;
        s.format = c.format;
        s.password = c.written;
        const auto r = read(s);
        ASSERT_TRUE(r.ok()) << c.format << " " << c.written;
        EXPECT_EQ(r.package.password, c.decoded) << c.format << " " << c.written;
    }
}

TEST(PackageReader, ShortAndOptionalSections)
{
    // A newer package whose target version is 0 gives its type code and nothing more.
    PackageContent none;
    none.typeCode = 24;
    // With a target version of 0, reading stops after the type code, so the station keeps its
    // default of 0.
    none.targetVersion = 0;
    const auto r1 = read(none);
    ASSERT_TRUE(r1.ok());
    EXPECT_EQ(r1.package.typeCode, 24);
    EXPECT_FALSE(r1.package.hasProgram);
    EXPECT_EQ(r1.package.station, 0);

    // A word count of 0 in the older layout: no program and no words follow.
    PackageContent noProgram = olderContent();
    // In the older layout a count of 0 means no words at all, not one word. The calendar flag is
    // still read.
    noProgram.wordCountField = 0;
    noProgram.words = {};
    noProgram.calendar = true;
    const auto r2 = read(noProgram);
    ASSERT_TRUE(r2.ok());
    EXPECT_FALSE(r2.package.hasProgram);
    EXPECT_TRUE(r2.package.calendar);

    // An older file may end before the I/O module flag: no modules and no versions.
    PackageContent ends = olderContent();
    ends.words = testpkg::patternWords(5, 1);
    // In the older layout the versions follow the I/O module flag, so a file ending before that
    // flag leaves the target version at 0.
    ends.endBeforeIoModules = true;
    const auto r3 = read(ends);
    ASSERT_TRUE(r3.ok());
    EXPECT_FALSE(r3.package.hasIoModules);
    EXPECT_EQ(r3.package.targetVersion, 0);

    // Newer layout: the program flag is the file's own.
    PackageContent flagOff;
    flagOff.words = testpkg::patternWords(5, 1);
    // Words are present, but the newer layout takes the program flag from the file instead of
    // inferring it from the words.
    flagOff.programFlag = false;
    const auto r4 = read(flagOff);
    ASSERT_TRUE(r4.ok());
    EXPECT_FALSE(r4.package.hasProgram);
}

TEST(PackageReader, UnreadableFilesFail)
{
    struct Case {
        const char *name;
        std::function<void(PackageContent &)> spoil;
        ReadFailure failure;
    } cases[] = {
        {"station 256", [](PackageContent &s) { s.station = 256; }, ReadFailure::WrongContent},
        {"station -1", [](PackageContent &s) { s.station = -1; }, ReadFailure::WrongContent},
        {"hold range past 23551",
         [](PackageContent &s) {
             // 23552 is one past the highest hold address, 23551.
             s.holdRanges = std::vector<testpkg::HoldRange>{{23551, 23552, {1, 2}}};
         },
         ReadFailure::WrongContent},
        {"hold range backwards",
         [](PackageContent &s) {
             // A range whose end comes before its start is refused even with no bytes to read.
             s.holdRanges = std::vector<testpkg::HoldRange>{{10, 5, {}}};
         },
         ReadFailure::WrongContent},
        {"hold range count runs past the file",
         [](PackageContent &s) {
             // The range asks for 30001 bytes while only one follows it.
             s.holdRanges = std::vector<testpkg::HoldRange>{{0, 30000, {1}}};
         },
         ReadFailure::WrongContent},
        {"word count beyond the array",
         [](PackageContent &s) {
             s.words = testpkg::patternWords(16385, 1);
             // A count of 16384 would need 16385 words, one more than the 16384-word program array
             // holds.
             s.wordCountField = 16384;
         },
         ReadFailure::WrongContent},
        {"word count past the file",
         [](PackageContent &s) {
             s.words = testpkg::patternWords(10, 1);
             // 5001 words are asked for, far more than the file holds, since it stops before the
             // I/O modules.
             s.wordCountField = 5000;
             s.endBeforeIoModules = true;
         },
         ReadFailure::WrongContent},
        {"15 file register pages",
         [](PackageContent &s) {
             // 15 pages of 500 words and 125 attribute bytes each, all present in the file, are
             // still refused.
             s.fileRegisterPages = 15;
             s.fileRegisterWords = testpkg::patternWords(7500, 1);
             s.fileRegisterAttributes = testpkg::patternBytes(1875, 1);
         },
         ReadFailure::WrongContent},
        {"nicknames beyond their blocks",
         [](PackageContent &s) {
             // The bytes for 2731 nicknames are all present, but the count exceeds what the
             // nickname blocks hold.
             s.nicknameCount = 2731;
             s.nicknameBytes = testpkg::patternBytes(2731 * 18 + 2, 1);
         },
         ReadFailure::WrongContent},
        {"negative nickname count", [](PackageContent &s) { s.nicknameCount = -1; },
         ReadFailure::WrongContent},
        {"comments beyond their blocks",
         [](PackageContent &s) {
             // As with nicknames, all the bytes are present and the count alone makes it fail.
             s.commentCount = 20481;
             s.commentBytes = testpkg::patternBytes(20481, 1);
         },
         ReadFailure::WrongContent},
        {"33 I/O modules",
         [](PackageContent &s) { s.ioModules = std::vector<std::array<std::int16_t, 3>>(33); },
         ReadFailure::WrongContent},
        {"data bank bytes missing from the file",
         [](PackageContent &s) {
             // Pages 2047 to 2049 need bytes the file never carries, because it ends before the
             // I/O modules.
             s.dataBank = testpkg::DataBank{2047, 2049, {}};
             s.endBeforeIoModules = true;
         },
         ReadFailure::WrongContent},
        {"data bank from a negative page",
         [](PackageContent &s) {
             s.dataBank = testpkg::DataBank{-1, 1, testpkg::patternBytes(256, 1)};
         },
         ReadFailure::WrongContent},
        {"data bank backwards",
         [](PackageContent &s) {
             s.dataBank = testpkg::DataBank{5, 3, {}};
         },
         ReadFailure::WrongContent},
        {"data bank huge page",
         [](PackageContent &s) {
             // Page numbers close to the int limit fail, while a single page at 0x7FFFFFFF in the
             // older layout, which carries no bytes, reads with nothing kept.
             s.dataBank = testpkg::DataBank{0x7FFFFFFE, 0x7FFFFFFF, {}};
         },
         ReadFailure::WrongContent},
    };
    // Each spoiled field is tried in the newer layout and in the older one, and both must fail the
    // same way.
    for (const Case &c : cases) {
        PackageContent s;
        c.spoil(s);
        EXPECT_EQ(read(s).failure, c.failure) << c.name;
        PackageContent o = olderContent();
        c.spoil(o);
        EXPECT_EQ(read(o).failure, c.failure) << c.name << " (older)";
    }

    // Short files and a wrong signature.
    EXPECT_EQ(read(std::vector<std::uint8_t>(19, 0)).failure, ReadFailure::WrongContent);
    // A file of 19 bytes and an empty file both count as wrong content, not as a wrong signature.
    EXPECT_EQ(read(std::vector<std::uint8_t>{}).failure, ReadFailure::WrongContent);
    auto bytes = testpkg::writePackage(PackageContent{});
    // In the newer layout, byte 6 is where the signature begins. A wrong signature has its own
    // failure, which keeps it apart from damaged content.
    bytes[6] = 'X';
    EXPECT_EQ(read(bytes).failure, ReadFailure::WrongSignature);
}

TEST(PackageReader, EveryEarlyEndFailsWithoutReadingPastTheData)
{
    // Formats 90112, 94000 and 95300 cover the fixed hold area, the older layout with ranges, and
    // the newer layout.
    for (std::int32_t format : {90112, 94000, 95300}) {
        PackageContent s;
        s.format = format;
        s.noUpload = true;
        s.password = "pw";
        s.com2 = "18  00011     ";
        s.words = testpkg::patternWords(3, 1);
        s.fileRegisterPages = 1;
        s.fileRegisterWords = testpkg::patternWords(500, 2);
        s.fileRegisterAttributes = testpkg::patternBytes(125, 3);
        if (format < 90113)
            s.fixedHoldArea = testpkg::patternBytes(3635, 4);
        else
            s.holdRanges = std::vector<testpkg::HoldRange>{{5, 6, {1, 2}}};
        // For page 1 alone, formats up to 95233 carry no bytes because the last page is left out;
        // 95300 carries one 128-byte page.
        s.dataBank = testpkg::DataBank{1, 1, testpkg::patternBytes(format > 95233 ? 128 : 0, 5)};
        s.nicknameCount = 1;
        s.nicknameBytes = testpkg::patternBytes(20, 6);
        s.commentCount = 3;
        s.commentBytes = {1, 2, 3};
        s.ioModules = std::vector<std::array<std::int16_t, 3>>{{1, 2, 3}};
        const auto full = testpkg::writePackage(s);
        PackageContent shorter = s;
        shorter.endBeforeIoModules = true;
        // This is the size of the same package cut before the I/O module flag, the one point where
        // a shortened file still reads.
        const std::size_t ioStart = testpkg::writePackage(shorter).size();
        ASSERT_TRUE(read(full).ok()) << format;
        // Every length, except inside the long fixed hold area where every 11th does.
        for (std::size_t length = 0; length < full.size();
             length += (length > 1000 && length + 1000 < full.size()) ? 11 : 1) {
            // An exact copy, so a read past its end is a read past the data.
            const std::vector<std::uint8_t> prefix(full.begin(),
                                                   full.begin() + static_cast<long>(length));
            const auto r = progload::readPackage(prefix);
            // Every other cut, including one inside a field, must fail as wrong content.
            const bool mayEndHere = length == ioStart;
            if (mayEndHere)
                EXPECT_TRUE(r.ok()) << format << " at " << length;
            else
                EXPECT_EQ(r.failure, ReadFailure::WrongContent) << format << " at " << length;
        }
    }
}

// The newer layout, every section present, format 95300.
TEST(HandWrittenPackage, NewerLayout)
{
    // Fields are little-endian. Here the 4-byte format number is followed by two reserved bytes,
    // so the signature begins at byte 6.
    Hex f;
    f("44 74 01 00")                          // format number 95300
        ("00 00")                             // reserved
        ("4F 6C 74 61 6E 50 4C 43")           // "OltanPLC"
        ("00 00 00 00  00 00 00 00")          // reserved
        ("18 00 00 00")                       // type code 24 (PX2)
        ("A2 00 00 00")                       // target version 162
        ("96 00 00 00")                       // minimum version 150
        ("01 00")                             // no-upload flag
        ("00 00")                             // reserved
        ("00 00 00 00")                       // reserved, there because no-upload is set
        ("01 00")                             // program flag
        ("01 00")                             // initialise flag
        ("07 00")                             // station 7
        ("01 00")                             // password flag
        // "ABCDEFGH": last character first, its complement in each pair's second byte.
        ("FF B7 FF B8 FF B9 FF BA FF BB FF BC FF BD FF BE")
        ("00 00  00 00 00 00  00 00 00 00")   // reserved
        ("01 00")                             // calendar flag
        ("01 00")                             // second COM port flag
        ("31 38 20 20 20 20 30 31 20 20 20 20 20 20") // "18    01      "
        ("03 00")                             // word count n = 3, then words 0..3
        ("34 12  CD AB  01 00  FE FF")
        ("01 00")                             // file register pages 1: 500 words
        ("11 11")
        .run(0, 0);
    // Words 1001 to 1499 read as 0x0102, because each pair is read low byte first.
    for (int i = 1; i < 500; ++i)
        f("02 01");
    f.run(0x5A, 125)                          // 125 attribute bytes
        ("01 00")                             // hold area flag
        ("02 00")                             // two ranges
        ("7A 01 00 00  7B 01 00 00  AA BB")   // 378..379
        ("FF 5B 00 00  FF 5B 00 00  CC")      // 23551..23551
        ("01 00")                             // data bank flag
        ("02 00 00 00  02 00 00 00")          // pages 2 to 2, the last one carried
        ("11")
        .run(0, 126)("22")
        ("01 00")                             // nickname flag
        ("01 00")                             // one nickname: 18 + 2 bytes
        ("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54")
        ("01 00")                             // comment flag
        ("03 00  63 6F 6D")                   // three bytes "com"
        ("01 00")                             // I/O module flag
        ("02 00  01 00 02 00 03 00  FF FF 30 01 00 00");

    const auto r = read(f.bytes);
    ASSERT_TRUE(r.ok());
    const progload::ProgramPackage &p = r.package;
    EXPECT_TRUE(p.newerLayout);
    EXPECT_EQ(p.formatNumber, 95300);
    EXPECT_EQ(p.typeCode, 24);
    EXPECT_EQ(p.targetVersion, 162);
    EXPECT_EQ(p.minimumVersion, 150);
    EXPECT_TRUE(p.noUpload);
    EXPECT_TRUE(p.hasProgram);
    EXPECT_TRUE(p.initialise);
    EXPECT_EQ(p.station, 7);
    // The eight pairs decode to ABCDEFGH, and passwordBadCharacter stays 0 because no character
    // was flagged.
    EXPECT_EQ(p.password, "ABCDEFGH");
    EXPECT_EQ(p.passwordBadCharacter, 0);
    EXPECT_TRUE(p.calendar);
    EXPECT_EQ(p.com2Settings, "18    01      ");
    EXPECT_EQ(p.programWordCount, 3);
    // Count 3 gives words 0 to 3, and word 4 keeps the 0xFFFF fill.
    EXPECT_EQ(std::vector<std::uint16_t>(p.programWords.begin(), p.programWords.begin() + 5),
              (std::vector<std::uint16_t>{0x1234, 0xABCD, 0x0001, 0xFFFE, 0xFFFF}));
    EXPECT_EQ(p.fileRegisterPages, 1);
    // The single page's 500 words sit at 1000 to 1499, and the words on either side stay 0.
    EXPECT_EQ(p.fileRegisterWords[999], 0);
    EXPECT_EQ(p.fileRegisterWords[1000], 0x1111);
    EXPECT_EQ(p.fileRegisterWords[1001], 0x0102);
    EXPECT_EQ(p.fileRegisterWords[1499], 0x0102);
    EXPECT_EQ(p.fileRegisterWords[1500], 0);
    EXPECT_EQ(p.fileRegisterAttributes[124], 0x5A);
    EXPECT_EQ(p.fileRegisterAttributes[125], 0);
    // Two bytes for 378..379 plus one for 23551 give 3.
    EXPECT_EQ(p.holdAreaBytes, 3);
    EXPECT_EQ(p.holdArea[377], 0);
    EXPECT_EQ(p.holdArea[378], 0xAA);
    EXPECT_EQ(p.holdArea[379], 0xBB);
    EXPECT_EQ(p.holdArea[23551], 0xCC);
    EXPECT_EQ(p.dataBankFirstPage, 2);
    EXPECT_EQ(p.dataBankLastPage, 2);
    // Page 2 spans bytes 256 to 383 in 128-byte pages. The carried last page fills it exactly, so
    // it is not partial.
    EXPECT_EQ(p.dataBankBegin, 256);
    EXPECT_EQ(p.dataBankEnd, 384);
    EXPECT_FALSE(p.dataBankPartialPage);
    EXPECT_EQ(p.dataBank[256], 0x11);
    EXPECT_EQ(p.dataBank[383], 0x22);
    EXPECT_EQ(p.nicknameCount, 1);
    EXPECT_EQ(p.nicknames[0], 'A');
    EXPECT_EQ(p.nicknames[19], 'T');
    // The 20 nickname bytes end at index 19, and what follows stays 0.
    EXPECT_EQ(p.nicknames[20], 0);
    EXPECT_EQ(p.commentBytes, 3);
    EXPECT_EQ(std::string(p.comments.begin(), p.comments.begin() + 4), std::string("com\0", 4));
    ASSERT_EQ(p.ioModules.size(), 2u);
    EXPECT_EQ(p.ioModules[0].values, (std::array<std::int16_t, 3>{1, 2, 3}));
    // FF FF reads as -1 and 30 01 as 0x130.
    EXPECT_EQ(p.ioModules[1].values, (std::array<std::int16_t, 3>{-1, 0x130, 0}));
}

// The older layout with ranged hold areas and 64-byte data bank pages, format 90200.
TEST(HandWrittenPackage, OlderLayout)
{
    // The older layout has no reserved bytes or signature: the type code follows the format number
    // directly. The password is split into two four-byte parts, one on each side of the program
    // words.
    Hex f;
    f("58 60 01 00")                          // format number 90200
        ("16 00 00 00")                       // type code 22 (PX1)
        ("FF 00")                             // station 255
        ("01 00")                             // password flag
        ("A5 A6 A7 A8")                       // part A: ~"WXYZ", "W" in the top byte
        ("00 00")                             // calendar flag
        ("01 00")                             // second COM port flag
        ("31 32 20 20 30 30 30 30 30 20 20 20 20 20") // "12  00000     "
        ("02 00")                             // word count n = 2, then words 0..2
        ("10 00  00 80  FF 7F")
        ("9B 9C 9D 9E")                       // part B: ~"abcd"
        ("00 00")                             // no file register
        ("01 00")                             // hold area flag
        ("01 00  3E 03 00 00  3F 03 00 00  01 02") // one range, 830..831
        ("01 00")                             // data bank flag
        ("03 00 00 00  05 00 00 00")          // pages 3 to 5, 64 bytes each, 5 not carried
        ("33")
        .run(0, 126)("44")
        ("00 00")                             // nickname flag
        ("00 00")                             // comment flag
        ("00 00")                             // I/O module flag
        ("96 00 00 00")                       // target version 150
        ("8C 00 00 00  00 00");               // minimum version 140, no-upload flag

    const auto r = read(f.bytes);
    ASSERT_TRUE(r.ok());
    const progload::ProgramPackage &p = r.package;
    EXPECT_FALSE(p.newerLayout);
    EXPECT_EQ(p.typeCode, 22);
    EXPECT_EQ(p.station, 255);
    // Part A gives WXYZ and part B gives abcd, joined in that order.
    EXPECT_EQ(p.password, "WXYZabcd");
    EXPECT_FALSE(p.calendar);
    EXPECT_EQ(p.com2Settings, "12  00000     ");
    EXPECT_TRUE(p.hasProgram);
    // The older layout has no initialise field, so it stays false.
    EXPECT_FALSE(p.initialise);
    EXPECT_EQ(p.programWordCount, 2);
    EXPECT_EQ(std::vector<std::uint16_t>(p.programWords.begin(), p.programWords.begin() + 4),
              (std::vector<std::uint16_t>{0x0010, 0x8000, 0x7FFF, 0xFFFF}));
    EXPECT_EQ(p.fileRegisterPages, 0);
    EXPECT_EQ(p.holdAreaBytes, 2);
    EXPECT_EQ(p.holdArea[830], 1);
    EXPECT_EQ(p.holdArea[831], 2);
    // Pages 3 and 4 of 64 bytes each, with page 5 left out, fill bytes 192 to 319.
    EXPECT_EQ(p.dataBankBegin, 192);
    EXPECT_EQ(p.dataBankEnd, 320);
    EXPECT_EQ(p.dataBank[192], 0x33);
    EXPECT_EQ(p.dataBank[319], 0x44);
    // Bytes 128..191 and 320..383 of its 128-byte pages are not in the package.
    EXPECT_TRUE(p.dataBankPartialPage);
    EXPECT_FALSE(p.hasNicknames);
    EXPECT_FALSE(p.hasComments);
    EXPECT_FALSE(p.hasIoModules);
    // The versions and the no-upload flag follow the I/O module flag, so they are read even when
    // there are no modules.
    EXPECT_EQ(p.targetVersion, 150);
    EXPECT_EQ(p.minimumVersion, 140);
    EXPECT_FALSE(p.noUpload);
}

// The oldest form: the fixed hold area, no program, the file ending before the I/O modules.
TEST(HandWrittenPackage, OlderLayoutWithTheFixedHoldArea)
{
    // In format 90000 the hold area is a single run of 3635 bytes after its flag, spread over four
    // address blocks.
    Hex f;
    f("90 5F 01 00")                          // format number 90000
        ("14 00 00 00")                       // type code 20 (PX0)
        ("00 00")                             // station 0
        ("00 00")                             // no password
        ("01 00")                             // calendar flag
        ("00 00")                             // no second COM port
        ("00 00")                             // word count 0: no words follow
        ("00 00")                             // no file register
        ("01 00")                             // hold area flag: 378..892, 5612..5631,
        .run(1, 515)                          // 6164..6879, 21168..23551
        .run(2, 20)
        .run(3, 716)
        .run(4, 2384)("00 00")                // no data bank
        ("00 00")                             // no nicknames
        ("00 00");                            // no comments; the file ends

    const auto r = read(f.bytes);
    ASSERT_TRUE(r.ok());
    const progload::ProgramPackage &p = r.package;
    EXPECT_EQ(p.typeCode, 20);
    EXPECT_TRUE(p.calendar);
    EXPECT_FALSE(p.hasProgram);
    EXPECT_EQ(p.holdAreaBytes, 3635);
    // Each block's edges are checked: the address before it and the one after it stay 0.
    const std::pair<int, int> expected[] = {{377, 0},  {378, 1},  {892, 1},  {893, 0},
                                            {5611, 0}, {5612, 2}, {5631, 2}, {5632, 0},
                                            {6163, 0}, {6164, 3}, {6879, 3}, {6880, 0},
                                            {21167, 0}, {21168, 4}, {23551, 4}};
    for (const auto &[address, value] : expected)
        EXPECT_EQ(p.holdArea[static_cast<std::size_t>(address)], value) << address;
    EXPECT_FALSE(p.hasIoModules);
    // The file ends before the I/O module flag, so neither modules nor versions are read.
    EXPECT_EQ(p.targetVersion, 0);
}

// A data bank reaching past the image keeps what lies inside it; one that fills 128-byte pages
// only in part is marked, so it is never sent over bytes the package does not hold.
TEST(PackageReader, DataBankPastTheImageAndPartPages)
{
    struct Case {
        std::int32_t format;
        int first, last, bytes;
        int begin, end;
        bool partial;
    } cases[] = {
        {95300, 0, 3000, 3001 * 128, 0, 262144, false},  // pages 2048..3000 dropped
        {95300, 2047, 2100, 54 * 128, 2047 * 128, 262144, false},
        {95300, 2048, 2048, 128, 262144, 262144, false}, // wholly past: nothing carried
        {94000, 3, 5, 2 * 64, 192, 320, true},           // 64-byte pages, odd first
        {94000, 2, 5, 3 * 64, 128, 320, true},           // ends inside a page
        {94000, 2, 6, 4 * 64, 128, 384, false},          // whole 128-byte pages
        {94000, 0x7FFFFFFF, 0x7FFFFFFF, 0, 262144, 262144, false},
    };
    for (const Case &c : cases) {
        PackageContent s;
        s.format = c.format;
        s.dataBank = testpkg::DataBank{c.first, c.last, testpkg::patternBytes(c.bytes, 9)};
        const auto r = read(s);
        ASSERT_TRUE(r.ok()) << c.format << " " << c.first;
        const progload::ProgramPackage &p = r.package;
        EXPECT_EQ(p.dataBankBegin, c.begin) << c.first;
        EXPECT_EQ(p.dataBankEnd, c.end) << c.first;
        EXPECT_EQ(p.dataBankPartialPage, c.partial) << c.first;
        if (c.end > c.begin) {
            EXPECT_EQ(p.dataBank[static_cast<std::size_t>(c.begin)], s.dataBank->bytes[0]);
            // The last kept byte sits in the written bytes at its image address minus first × page
            // size. For pages 2047 to 2100 that is 262143 − 262016 = 127, the last byte of page
            // 2047.
            EXPECT_EQ(p.dataBank[static_cast<std::size_t>(c.end - 1)],
                      s.dataBank->bytes[static_cast<std::size_t>(c.end - 1 - c.first * (c.format > 94465 ? 128 : 64))]);
        }
        // The data bank counts as held only when some bytes are kept and no 128-byte page is only
        // partly covered.
        EXPECT_EQ(progload::heldItems(p).dataBank, c.end > c.begin && !c.partial) << c.first;
    }
}

// A character no link frame can carry refuses its own item and nothing else.
TEST(PackageReader, UnsendableCharactersRefuseOnlyTheirItem)
{
    // Messages are captured instead of shown, and the temporary config directory takes the package
    // file written below.
    testenv::TempConfig config;
    platform::CapturedMessages messages;
    for (std::int32_t format : {94000, 95300}) {
        PackageContent s;
        s.format = format;
        s.password = "ab\003";
        s.com2 = std::string("1\003            ");
        s.calendar = true;
        s.words = testpkg::patternWords(5, 1);
        s.holdRanges = std::vector<testpkg::HoldRange>{{378, 378, {7}}};
        const auto r = read(s);
        ASSERT_TRUE(r.ok()) << format;
        const progload::ProgramPackage &p = r.package;
        // The bad character is counted from 1: \003 is the third character of the password and the
        // second of the COM port setting.
        EXPECT_EQ(p.passwordBadCharacter, 3) << format;
        EXPECT_EQ(p.com2BadCharacter, 2) << format;
        // Five words give a count of 4, so the program is kept despite the refused items.
        EXPECT_EQ(p.programWordCount, 4) << format;
        const progload::DownloadItems held = progload::heldItems(p);
        EXPECT_FALSE(held.password) << format;
        EXPECT_FALSE(held.com2) << format;
        EXPECT_TRUE(held.calendar) << format;
        EXPECT_TRUE(held.holdArea) << format;
        const progload::DownloadItems chosen = progload::availableOnly(
            {true, true, true, true, true, true, true, true, true}, p);
        EXPECT_FALSE(chosen.password || chosen.com2) << format;

        QFile f(config.path() + "/refused.PKG");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const auto bytes = testpkg::writePackage(s);
        f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
        f.close();
        messages.clear();
        // Loading the same package from disk still succeeds and reports each refusal once.
        ASSERT_TRUE(progload::loadPackageFile(f.fileName())) << format;
        EXPECT_EQ(messages.texts(),
                  (QStringList{"Character 3 of the package's password cannot be sent to the "
                               "PLC: the password is not downloaded.",
                               "Character 2 (code 0x03) of the package's 2nd COM port setting "
                               "cannot be sent to the PLC: the setting is not downloaded."}))
            << format;
        // The password's own characters are never shown.
        EXPECT_FALSE(messages.texts().join("").contains("ab")) << format;
    }
}

TEST(PackageFile, TellsWhyAFileCannotBeLoaded)
{
    testenv::TempConfig config;
    platform::CapturedMessages messages;
    const QString missing = config.path() + "/none.PKG";
    // A missing file fails with one exclamation message that ends with the path in parentheses.
    EXPECT_FALSE(progload::loadPackageFile(missing));
    ASSERT_EQ(messages.messages().size(), 1);
    EXPECT_TRUE(messages.texts()[0].endsWith(" (" + missing + ")"))
        << messages.texts()[0].toStdString();
    EXPECT_EQ(messages.messages()[0].icon, platform::MessageIcon::Exclamation);

    const auto write = [&](const QString &name, const std::vector<std::uint8_t> &bytes) {
        QFile f(config.path() + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
        return f.fileName();
    };
    messages.clear();
    // A 10-byte file is too short and is reported as wrong content.
    EXPECT_FALSE(progload::loadPackageFile(write("short.PKG", std::vector<std::uint8_t>(10, 1))));
    EXPECT_EQ(messages.texts(), QStringList{"Wrong File Content!"});

    messages.clear();
    auto bytes = testpkg::writePackage(PackageContent{});
    bytes[6] = 'X';
    // A wrong signature fails without any message.
    EXPECT_FALSE(progload::loadPackageFile(write("signature.PKG", bytes)));
    EXPECT_TRUE(messages.texts().isEmpty());

    PackageContent good;
    good.words = testpkg::patternWords(9, 1);
    // A .BIN name loads as well, and its 9 words give a count of 8.
    const auto loaded = progload::loadPackageFile(write("good.BIN", testpkg::writePackage(good)));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->programWordCount, 8);
}

} // namespace
