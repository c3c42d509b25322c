// What a download writes, and when: the items a plain download leaves alone, every check
// before the first write, which later items still go after each failing command, the program
// checksum at whole blocks, data banks past the PLC's image, and a port that does not open.

#include "downloadsupport.h"

#include "protocol/linktexts.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <set>

using namespace progload;
using namespace dltest;

namespace {

// The item commands of a download: one of each, in the order they first appear.
const std::set<std::string> kItemCommands{"83", "32", "06", "08", "21", "14", "60", "23", "02"};

std::vector<std::string> itemsAfter(const std::vector<std::string> &commands, std::size_t from)
{
    std::vector<std::string> out;
    for (std::size_t i = from; i < commands.size(); ++i)
        if (kItemCommands.count(commands[i]) &&
            std::find(out.begin(), out.end(), commands[i]) == out.end())
            out.push_back(commands[i]);
    return out;
}

TEST_F(DownloadTest, EachFailingCommandAndTheItemsThatStillGo)
{
    struct Case {
        const char *command, *code;
        std::vector<std::string> stillGo;
        bool noResponseNote; // the program section's "PLC is no response!" follows
    } cases[] = {
        // Initialising failed: nothing more is written.
        {"33", "26", {}, false},
        // "83" ends what "81" began even when "81" was refused; everything else goes.
        {"81", "21", {"83", "32", "06", "08", "21", "14", "60", "23", "02"}, false},
        {"83", "22", {"32", "06", "08", "21", "14", "60", "23", "02"}, false},
        // A failed program section skips every later item.
        {"06", "19", {}, true},
        {"08", "13", {}, true},
        {"21", "17", {"14", "60", "23", "02"}, false},
        {"14", "29", {"60", "23", "02"}, false},
        // The hold area and the data bank stop at their first failure; later items go.
        {"60", "13", {"23", "02"}, false},
        {"23", "35", {"02"}, false},
    };
    testpkg::PackageContent content = everyItem();
    content.dataBank = testpkg::DataBank{2, 4, testpkg::patternBytes(3 * 128, 14)};
    content.holdRanges = std::vector<testpkg::HoldRange>{{378, 767, testpkg::patternBytes(390, 4)}};
    const ProgramPackage p = packageOf(content);
    for (const Case &c : cases) {
        model([&](plcsim::PlcModel &m) {
            m.faults() = plcsim::FaultPlan{};
            m.faults().errorFor[c.command] = c.code;
            m.loader().setPassword(m, "");
        });
        messages.clear();
        host = ScriptedHost();
        EXPECT_EQ(download(p, heldItems(p)), DownloadOutcome::NotCompleted) << c.command;
        const std::vector<std::string> sent = commands();
        const auto failing = std::find(sent.begin(), sent.end(), c.command);
        ASSERT_NE(failing, sent.end()) << c.command;
        // An error reply is an answer: the command went once, and its part stopped there.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), c.command), 1) << c.command;
        EXPECT_EQ(itemsAfter(sent, static_cast<std::size_t>(failing - sent.begin()) + 1),
                  c.stillGo)
            << c.command;
        ASSERT_FALSE(messages.texts().isEmpty()) << c.command;
        EXPECT_EQ(messages.texts().first().toStdString(),
                  plc::plcErrorText(c.code, plc::Language::English))
            << c.command;
        EXPECT_EQ(messages.texts().size(), c.noResponseNote ? 2 : 1) << c.command;
        EXPECT_FALSE(host.statuses.contains("Completed!")) << c.command;
    }
}

TEST_F(DownloadTest, APlainDownloadLeavesTheClockThePortAndTheDataBank)
{
    const ProgramPackage p = packageOf(everyItem());
    EXPECT_EQ(download(p), DownloadOutcome::Completed)
        << messages.texts().join("|").toStdString();
    const std::vector<std::string> sent = commands();
    for (const char *left : {"21", "14", "23"})
        EXPECT_EQ(std::count(sent.begin(), sent.end(), left), 0) << left;
    for (const char *written : {"33", "81", "83", "32", "06", "08", "60", "02"})
        EXPECT_GE(std::count(sent.begin(), sent.end(), written), 1) << written;
    // Nicknames and comments stay as the PLC has them; the program goes without the no-upload
    // mark.
    for (const std::string &block : dataOf("30")) {
        const int number = plc::hexNumber(std::string_view(block).substr(0, 4));
        EXPECT_TRUE(number < 384 || number == 949) << number;
    }
    EXPECT_EQ(dataOf("06").at(0).substr(4), "12801        ");
    const auto held = heldItems(p);
    EXPECT_TRUE(held.calendar && held.com2 && held.dataBank && held.comments && held.nicknames &&
                held.noUpload);
}

TEST_F(DownloadTest, AProgramTooLargeForThePlcWritesNothing)
{
    model([](plcsim::PlcModel &m) { m.loader().setCapacity(m, 8); });
    testpkg::PackageContent s = everyItem();
    s.words = testpkg::patternWords(9001, 3);
    const ProgramPackage p = packageOf(s);
    for (const DownloadItems &items : {defaultItems(p), heldItems(p)}) {
        messages.clear();
        EXPECT_EQ(download(p, items), DownloadOutcome::Stopped);
        EXPECT_EQ(messages.texts(), QStringList{"Over PLC memory Size! (9000 > 8192)"});
        for (const std::string &cmd : commands())
            EXPECT_TRUE(cmd == "03" || cmd == "50") << cmd;
    }
    const int initialisations =
        model([](plcsim::PlcModel &m) { return m.loader().store().initialisations; });
    EXPECT_EQ(initialisations, 0);
}

// The PLC checks "06" against the words it holds; word n travels in no block when n is a
// multiple of 64, so neither side counts it.
TEST_F(DownloadTest, TheChecksumAgreesWithThePlcAtWholeBlocks)
{
    struct Case {
        int words, capacityCode;
    } cases[] = {{64, 8}, {128, 8}, {8192, 8}, {8192, 16}, {100, 8}};
    for (const Case &c : cases) {
        model([&](plcsim::PlcModel &m) { m.loader().setCapacity(m, c.capacityCode); });
        testpkg::PackageContent s = smallProgram(c.words);
        s.words[static_cast<std::size_t>(c.words)] = 0x1234; // carried, in no block when n % 64 == 0
        const ProgramPackage p = packageOf(s);
        messages.clear();
        EXPECT_EQ(download(p), DownloadOutcome::Completed)
            << c.words << ": " << messages.texts().join("|").toStdString();
        EXPECT_EQ(dataOf("30").size(), static_cast<std::size_t>(programBlockCount(c.words) + 1))
            << c.words;
        const auto held = model([](plcsim::PlcModel &m) { return m.loader().programWords(); });
        EXPECT_EQ(held[static_cast<std::size_t>(c.words)], c.words % 64 == 0 ? 0xFFFF : 0x1234)
            << c.words;
    }
}

TEST_F(DownloadTest, ADataBankPastTheImageIsLimitedToThePlcsPages)
{
    testpkg::PackageContent s = smallProgram();
    s.dataBank = testpkg::DataBank{0, 3000, testpkg::patternBytes(3001 * 128, 5)};
    const ProgramPackage p = packageOf(s);
    DownloadItems items;
    items.dataBank = true;
    EXPECT_EQ(download(p, items), DownloadOutcome::Completed);
    const auto pages = dataOf("23");
    ASSERT_EQ(pages.size(), 2046u);
    EXPECT_EQ(pages.front().substr(0, 4), "0000");
    EXPECT_EQ(pages.back().substr(0, 4), "07FD");
    EXPECT_EQ(pages.back().substr(4), hexOf(s.dataBank->bytes.data() + 2045 * 128, 128));
}

TEST_F(DownloadTest, ADataBankInPartPagesIsNeverSent)
{
    testpkg::PackageContent s = smallProgram();
    s.format = 94000; // 64-byte pages 3 and 4: bytes 192..319
    s.dataBank = testpkg::DataBank{3, 5, testpkg::patternBytes(128, 6)};
    s.calendar = true;
    const ProgramPackage p = packageOf(s);
    ASSERT_TRUE(p.dataBankPartialPage);
    DownloadItems items = heldItems(p);
    items.dataBank = true; // as a caller that ignored the content list would
    EXPECT_EQ(download(p, items), DownloadOutcome::Completed);
    EXPECT_TRUE(dataOf("23").empty());
    EXPECT_EQ(dataOf("21").size(), 1u);
}

TEST_F(DownloadTest, APortThatDoesNotOpenEndsAtOnce)
{
    ASSERT_TRUE(platform::setSerialDevice(7, config.path() + "/no-such-device"));
    settings.comPort = 7;
    EXPECT_EQ(download(packageOf(smallProgram())), DownloadOutcome::NoResponse);
    ASSERT_EQ(messages.texts().size(), 1) << messages.texts().join("|").toStdString();
    EXPECT_TRUE(messages.texts()[0].startsWith("COM 7 cannot be opened: "))
        << messages.texts()[0].toStdString();
    EXPECT_EQ(host.portDialogs, 0);
    EXPECT_TRUE(commands().empty());
}

TEST_F(DownloadTest, UnsendableItemsAloneAreLeftOut)
{
    testpkg::PackageContent s = smallProgram();
    s.password = "pa\x7Fss";
    s.com2 = std::string("18    01     \x01");
    s.calendar = true;
    const ProgramPackage p = packageOf(s);
    EXPECT_EQ(download(p, heldItems(p)), DownloadOutcome::Completed);
    EXPECT_TRUE(dataOf("81").empty());
    EXPECT_TRUE(dataOf("14").empty());
    EXPECT_EQ(dataOf("21").size(), 1u);
    EXPECT_FALSE(dataOf("32").empty());
}

} // namespace
