// DownloadToPlc against the simulated PLC on a pseudo-terminal: the order of the exchanges,
// the checks and questions, failures halfway, and a full download compared with the PLC's dump.

#include "downloadsupport.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace progload;
using namespace dltest;

namespace {

// Sets every item a package can hold and downloads them all with heldItems. Then it compares the
// simulated PLC's JSON dump with the package item by item, so a wrong address, length or order in
// any section fails here.
TEST_F(DownloadTest, EveryItemArrivesExactlyAsThePackageHoldsIt)
{
    testpkg::PackageContent s = smallProgram(1000);
    s.initialise = true;
    s.noUpload = true;
    s.password = "pass";
    s.calendar = true;
    s.com2 = "18    01      ";
    s.fileRegisterPages = 3;
    // The block comparison below reads p.fileRegisterWords from index 1000 on, so it checks the
    // package as read back, not this vector.
    s.fileRegisterWords = testpkg::patternWords(1500, 12);
    s.fileRegisterAttributes = testpkg::patternBytes(375, 13);
    std::vector<testpkg::HoldRange> hold;
    // Each pair is a first byte and a length, and the range's last byte is first + length - 1:
    // {830, 64} covers 830..893. Each range's bytes are patterned from its first address, so no
    // two ranges look alike.
    for (const auto &[first, length] : std::vector<std::pair<int, int>>{
             {378, 390}, {830, 64}, {5612, 20}, {6344, 200}, {6736, 144}, {21168, 2384}})
        hold.push_back({first, first + length - 1, testpkg::patternBytes(length, first)});
    s.holdRanges = hold;
    s.dataBank = testpkg::DataBank{2, 4, testpkg::patternBytes(3 * 128, 14)};
    s.nicknameCount = 10;
    s.nicknameBytes = testpkg::patternBytes(182, 15);
    s.commentCount = 300;
    s.commentBytes = testpkg::patternBytes(300, 16);
    s.ioModules = std::vector<std::array<std::int16_t, 3>>{{1, 2, 3}, {0x10, 0x20, 0x30}};
    const ProgramPackage p = packageOf(s);

    // The joined message texts are printed only on failure, to show why the run did not complete.
    EXPECT_EQ(download(p, heldItems(p)), DownloadOutcome::Completed)
        << messages.texts().join("|").toStdString();
    EXPECT_TRUE(messages.texts().isEmpty()) << messages.texts().join("|").toStdString();
    EXPECT_EQ(host.statuses.last(), "Completed!");

    // The order of the exchanges.
    std::vector<std::string> order;
    // Consecutive repeats are folded, so a run of "30" block writes or "60" hold pieces counts
    // once. A command that returns after another one appears again, as "50" and "03" do.
    for (const std::string &c : commands())
        if (order.empty() || order.back() != c)
            order.push_back(c);
    const std::vector<std::string> expected{"03", "50", "33", "03", "81", "83", "50", "03",
                                            "32", "30", "06", "30", "08", "30", "21", "14",
                                            "50", "60", "50", "23", "02", "11", "12"};
    EXPECT_EQ(order, expected);

    // The dump is taken inside the model callback, so it shows the PLC's state after the run, not
    // what the downloader reports.
    const std::string dumpText = model([](plcsim::PlcModel &m) { return m.loader().dump(m); });
    const QJsonObject dump = QJsonDocument::fromJson(QByteArray::fromStdString(dumpText)).object();
    ASSERT_FALSE(dump.isEmpty());
    const QJsonObject blocks = dump["blocks"].toObject();
    const auto block = [&](int n) { return blocks[QString::number(n)].toString().toStdString(); };

    // Program: 16 blocks of 64 words, then the map of 16 blocks.
    const int programBlocks = programBlockCount(1000);
    // smallProgram(1000) carries 1001 words. The 1000 counted words round up to 16 blocks of 64:
    // 15 full and 40 words in the last.
    ASSERT_EQ(programBlocks, 16);
    for (int b = 0; b < programBlocks; ++b) {
        std::string words;
        for (int k = 0; k < 64; ++k)
            words += plc::hexField(p.programWords[static_cast<std::size_t>(b * 64 + k)], 4);
        EXPECT_EQ(block(b), words) << "block " << b;
    }
    // Block 949 is compared as a fixed string: "0000" then 252 'F' digits, 256 digits in all.
    EXPECT_EQ(block(949), "0000" + std::string(252, 'F'));
    const auto simWords = model([](plcsim::PlcModel &m) { return m.loader().programWords(); });
    // All 1001 package words reach the PLC's program store, including word 1000 inside block 15.
    // Word 1024, past the 16th block, must stay 0xFFFF.
    EXPECT_TRUE(std::equal(s.words.begin(), s.words.end(), simWords.begin()));
    EXPECT_EQ(simWords[1024], 0xFFFF);
    // The first four characters of the close record are skipped and the rest compared.
    EXPECT_EQ(dump["close"].toString().mid(4), "12801 T      ");

    // File register: 3000 bytes in 24 blocks, attributes 375 bytes in 3 blocks.
    EXPECT_EQ(dump["fileRegisterPages"].toInt(), 3);
    for (int b = 0; b < 24; ++b) {
        std::string words;
        for (int k = 0; k < 64; ++k)
            words +=
                plc::hexField(p.fileRegisterWords[static_cast<std::size_t>(1000 + b * 64 + k)], 4);
        EXPECT_EQ(block(256 + b), words) << "file register block " << b;
    }
    // The 24 blocks cover 256..279, so block 280 must not have been written.
    EXPECT_FALSE(blocks.contains("280"));
    // The 375 attribute bytes take three 128-byte blocks, 368 to 370.
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(block(368 + b), hexOf(p.fileRegisterAttributes.data() + b * 128, 128));
    // The 182 nickname bytes fill block 384 and part of 385; block 386 stays unwritten.
    EXPECT_EQ(block(384), hexOf(p.nicknames.data(), 128));
    EXPECT_EQ(block(385), hexOf(p.nicknames.data() + 128, 128));
    EXPECT_FALSE(blocks.contains("386"));
    // The 300 comment bytes take three blocks from 768.
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(block(768 + b), hexOf(p.comments.data() + b * 128, 128));

    // Hold area at its addresses, data bank pages 2 to 4, I/O table, clock, port, password.
    const std::string holdArea = dump["holdArea"].toString().toStdString();
    // The hold area dump has two hex digits per byte, so a range starting at byte 830 starts at
    // digit 1660.
    for (const testpkg::HoldRange &r : hold)
        EXPECT_EQ(holdArea.substr(static_cast<std::size_t>(r.first) * 2, r.bytes.size() * 2),
                  hexOf(r.bytes.data(), r.bytes.size()))
            << r.first;
    const QJsonObject bank = dump["dataBank"].toObject();
    // Only the package's pages 2..4 appear. Each page is the 128 bytes at offset (page - 2) * 128
    // in the bank.
    EXPECT_EQ(bank.keys(), (QStringList{"2", "3", "4"}));
    for (int page = 2; page <= 4; ++page)
        EXPECT_EQ(bank[QString::number(page)].toString().toStdString(),
                  hexOf(s.dataBank->bytes.data() + (page - 2) * 128, 128));
    // The two modules give six values of two hex digits each; the rest of the 192-digit table is
    // zeros.
    EXPECT_EQ(dump["ioTable"].toString(), "010203102030" + QString(180, '0'));
    // Traced from the fixed clock set in download(): 07E8 is 2024, 0C is 12, 1F is 31, 17 is 23,
    // 3B is 59, 3A is 58, then the 3.
    EXPECT_EQ(dump["clock"].toString(), "07E80C1F173B3A3");
    EXPECT_EQ(dump["com2"].toString(), "18    01      ");
    // The four-character password is padded with NUL characters to eight.
    EXPECT_EQ(dump["password"].toString(), QString("pass") + QString(4, QChar(0)));
    EXPECT_EQ(dump["initialisations"].toInt(), 1);

    // Status texts carry their percentages; the bar gets the same numbers.
    EXPECT_TRUE(host.statuses.contains("Downloading Program 100%"));
    // One page of three shows as 33%, padded to three places. One file register block of 24 gives
    // 100/24, truncated to 4%.
    EXPECT_TRUE(host.statuses.contains("Downloading Data Bank  33%"));
    EXPECT_TRUE(host.statuses.contains("Downloading Content of File Register 4%"));
    // Busy goes on first and off last.
    EXPECT_EQ(host.busyChanges.front(), true);
    EXPECT_EQ(host.busyChanges.back(), false);
}

TEST_F(DownloadTest, APlcThatStopsAnsweringHalfwayEndsTheDownload)
{
    // The PLC answers blocks up to 5 and then goes silent, so the program section has to give up
    // and the whole run ends with NoResponse.
    model([](plcsim::PlcModel &m) { m.loader().setSilentAfterBlock(5); });
    testpkg::PackageContent s = smallProgram(1000);
    s.calendar = true;
    s.holdRanges = std::vector<testpkg::HoldRange>{{378, 378, {1}}};
    EXPECT_EQ(download(packageOf(s)), DownloadOutcome::NoResponse);
    const QString noResponse =
        "PLC is no response! Please check PLC power, connector or Station Number!";
    // The same text appears twice under different titles: first the communication error, then the
    // download's own report.
    EXPECT_EQ(messages.texts(), (QStringList{noResponse, noResponse}));
    EXPECT_EQ(messages.messages()[0].title, "Communication Error");
    EXPECT_EQ(messages.messages()[1].title, "progload");
    // Block 6 three times, and nothing after it.
    const auto blocks = dataOf("30");
    // Blocks 0 to 5 take six writes and block 6 is tried three times, nine writes in all, and no
    // other command follows the last try.
    ASSERT_EQ(blocks.size(), 9u);
    EXPECT_EQ(blocks.back().substr(0, 4), "0006");
    EXPECT_EQ(commands().back(), "30");
    EXPECT_FALSE(host.statuses.contains("Completed!"));
}

TEST_F(DownloadTest, ChecksBeforeAnyWrite)
{
    // Each case sets the PLC's type, version and status word and the package's type and versions.
    // It then checks the outcome, the questions asked and the single message.
    struct Case {
        const char *name;
        int plcType, plcVersion;
        std::uint16_t status;
        int packageType, target, minimum;
        bool noUpload;
        std::map<Question, bool> answers;
        DownloadOutcome outcome;
        std::vector<Question> asked;
        QString message;
    } cases[] = {
        {"PX2 package on a PX1",
         22,
         200,
         0,
         24,
         200,
         100,
         false,
         {},
         DownloadOutcome::Stopped,
         {},
         "Different PLC Type! (PX1)"},
        {"version too low",
         22,
         140,
         0,
         22,
         200,
         150,
         false,
         {},
         DownloadOutcome::Stopped,
         {},
         "The capabilities of this PLC is not enough!"},
        {"other version, no",
         22,
         160,
         0,
         22,
         200,
         150,
         false,
         {{Question::VersionDiffers, false}},
         DownloadOutcome::Stopped,
         {Question::VersionDiffers},
         {}},
        {"other version, yes",
         22,
         160,
         0,
         22,
         200,
         150,
         false,
         {},
         DownloadOutcome::Completed,
         {Question::VersionDiffers},
         {}},
        {"no upload on 150",
         22,
         150,
         0,
         22,
         150,
         100,
         true,
         {{Question::NoUploadUnsupported, false}},
         DownloadOutcome::Stopped,
         {Question::NoUploadUnsupported},
         {}},
        {"no upload on 151",
         22,
         151,
         0,
         22,
         151,
         100,
         true,
         {},
         DownloadOutcome::Completed,
         {},
         {}},
        {"running, cancel",
         22,
         200,
         1,
         22,
         200,
         100,
         false,
         {{Question::StopRunningPlc, false}},
         DownloadOutcome::Stopped,
         {Question::StopRunningPlc},
         {}},
        {"running, go on",
         22,
         200,
         1,
         22,
         200,
         100,
         false,
         {},
         DownloadOutcome::Completed,
         {Question::StopRunningPlc},
         {}},
        {"no target version", 22, 7, 0, 22, 0, 0, false, {}, DownloadOutcome::Completed, {}, {}},
    };
    for (const Case &c : cases) {
        // The PLC state is set first, then the host and messages are reset, so each case starts
        // clean.
        model([&](plcsim::PlcModel &m) {
            m.loader().setModel(m, c.plcType, c.plcVersion);
            m.setStatusWord(c.status);
        });
        testpkg::PackageContent s = smallProgram(10);
        s.typeCode = c.packageType;
        s.targetVersion = c.target;
        s.minimumVersion = c.minimum;
        s.noUpload = c.noUpload;
        if (c.target == 0) // the newer layout ends there; the older one carries the program
            s.format = 94000;
        // A fresh host per case makes asked hold only this case's questions. Questions missing
        // from answers default to true.
        host = ScriptedHost();
        host.answers = c.answers;
        messages.clear();
        const ProgramPackage p = packageOf(s);
        DownloadItems items = defaultItems(p);
        items.noUpload = c.noUpload; // chosen in the content list
        EXPECT_EQ(download(p, items), c.outcome) << c.name;
        EXPECT_EQ(host.asked, c.asked) << c.name;
        EXPECT_EQ(messages.texts(), c.message.isEmpty() ? QStringList() : QStringList{c.message})
            << c.name;
        // A stopped case may only have sent "03" and "50", never a write.
        if (c.outcome == DownloadOutcome::Stopped) {
            for (const std::string &cmd : commands())
                EXPECT_TRUE(cmd == "03" || cmd == "50") << c.name << " sent " << cmd;
        }
    }
}

TEST_F(DownloadTest, AProgramLargerThanThePlcStopsBeforeItsSection)
{
    // With capacity code 8 the message names 8192 words. smallProgram(9000) carries 9001 words,
    // yet the message reports 9000. The check runs before any write, so only "03" and "50" reach
    // the line.
    model([](plcsim::PlcModel &m) { m.loader().setCapacity(m, 8); });
    testpkg::PackageContent s = smallProgram(9000);
    s.calendar = true;
    EXPECT_EQ(download(packageOf(s)), DownloadOutcome::Stopped);
    EXPECT_EQ(messages.texts(), QStringList{"Over PLC memory Size! (9000 > 8192)"});
    for (const std::string &cmd : commands())
        EXPECT_TRUE(cmd == "03" || cmd == "50") << cmd;
}

TEST_F(DownloadTest, APlcErrorIsNotRepeatedAndLeavesTheSection)
{
    // An error reply "13" to "32" counts as an answer, so "32" goes once and is not retried. The
    // program section ends before its blocks, and the no-response note follows the PLC's error
    // text.
    model([](plcsim::PlcModel &m) { m.faults().errorFor["32"] = "13"; });
    EXPECT_EQ(download(packageOf(smallProgram())), DownloadOutcome::NotCompleted);
    EXPECT_EQ(dataOf("32").size(), 1u);
    EXPECT_EQ(
        messages.texts(),
        (QStringList{"Program Writing error! Is Memory Pack in write protecting? Please check.",
                     "PLC is no response! Please check PLC power, connector or Station Number!"}));
    EXPECT_TRUE(dataOf("30").empty());
}

TEST_F(DownloadTest, PasswordStepsFollowThePlcsState)
{
    // Three downloads of the same package against one PLC: the PLC's stored password decides
    // whether "80" goes first.
    testpkg::PackageContent s = smallProgram();
    s.password = "abcdefgh";
    const ProgramPackage p = packageOf(s);
    // A PLC with no password gets "81" with the new one and then "83", and no "80".
    EXPECT_EQ(download(p), DownloadOutcome::Completed);
    EXPECT_TRUE(dataOf("80").empty());
    EXPECT_EQ(dataOf("81"), std::vector<std::string>{"abcdefgh"});
    EXPECT_EQ(dataOf("83").size(), 1u);
    EXPECT_TRUE(host.statuses.contains("Reading the status of PLC..."));

    // Now the PLC holds it: "80" carries it first.
    EXPECT_EQ(download(p), DownloadOutcome::Completed);
    EXPECT_EQ(dataOf("80"), std::vector<std::string>{"abcdefgh"});

    // A PLC locked with another password refuses "80": the download stops there.
    model([](plcsim::PlcModel &m) { m.loader().setPassword(m, "zzzzzzzz"); });
    // With another password stored, "80" is refused, and neither "81" nor the program's "32" is
    // sent.
    EXPECT_EQ(download(p), DownloadOutcome::NotCompleted);
    EXPECT_TRUE(dataOf("81").empty());
    EXPECT_TRUE(dataOf("32").empty());
    EXPECT_EQ(messages.texts().last(), "Password Comparison Error.");
}

TEST_F(DownloadTest, HoldAreaGoesInPiecesOfAtMost128Bytes)
{
    testpkg::PackageContent s = smallProgram();
    s.holdRanges = std::vector<testpkg::HoldRange>{{378, 767, testpkg::patternBytes(390, 1)}};
    DownloadItems items;
    items.holdArea = true;
    EXPECT_EQ(download(packageOf(s), items), DownloadOutcome::Completed);
    const auto writes = dataOf("60");
    ASSERT_GE(writes.size(), 4u);
    const std::vector<std::string> heads{writes[0].substr(0, 6), writes[1].substr(0, 6),
                                         writes[2].substr(0, 6), writes[3].substr(0, 6)};
    // The 390 bytes from 378 go as 128, 128, 128 and 6. Each head is a four-digit address and a
    // two-digit length: 017A80 is 378 with 0x80 bytes, 01FA80 is 506, 027A80 is 634, and 02FA06 is
    // 762 with 6.
    EXPECT_EQ(heads, (std::vector<std::string>{"017A80", "01FA80", "027A80", "02FA06"}));
    // Then 64 bytes at 830 ... in table order, the last range ending at 23551.
    EXPECT_EQ(writes[4].substr(0, 6), "033E40");
    // The last range starts at 21168 with 2384 bytes, which is 18 pieces of 128 and one of 80. Its
    // last piece starts at 21168 + 2304 = 23472 and ends at 23551.
    EXPECT_EQ(writes.back().substr(0, 4), plc::hexField(21168 + 2304, 4));
    // Only the hold area was chosen, so no program block goes.
    EXPECT_TRUE(dataOf("30").empty());
}

TEST_F(DownloadTest, DataBankStopsAtThePlcsLastPage)
{
    model([](plcsim::PlcModel &m) { m.loader().setModel(m, 1, 200); });
    testpkg::PackageContent s = smallProgram();
    s.typeCode = 1;
    s.dataBank = testpkg::DataBank{1019, 1023, testpkg::patternBytes(5 * 128, 3)};
    DownloadItems items;
    items.dataBank = true;
    EXPECT_EQ(download(packageOf(s), items), DownloadOutcome::Completed);
    std::vector<std::string> pages;
    for (const std::string &d : dataOf("23"))
        pages.push_back(d.substr(0, 4));
    // The package holds pages 1019 to 1023, but only 03FB..03FD, pages 1019 to 1021, are sent. The
    // rest are dropped without failing the download.
    EXPECT_EQ(pages, (std::vector<std::string>{"03FB", "03FC", "03FD"}));
}

TEST_F(DownloadTest, APackageWithoutAProgramStillAnnouncesItsFileRegister)
{
    testpkg::PackageContent s = smallProgram();
    // With format 94000, no words and a zero count, neither "32" nor any block goes. Yet "08"
    // still goes with data "0", and the hold area is written.
    s.format = 94000;
    s.words = {};
    s.wordCountField = 0;
    s.holdRanges = std::vector<testpkg::HoldRange>{{378, 378, {5}}};
    EXPECT_EQ(download(packageOf(s)), DownloadOutcome::Completed);
    EXPECT_TRUE(dataOf("32").empty());
    EXPECT_TRUE(dataOf("30").empty());
    EXPECT_EQ(dataOf("08"), std::vector<std::string>{"0"});
    EXPECT_FALSE(dataOf("60").empty());
}

TEST_F(DownloadTest, NoPlcOnThePort)
{
    // A pseudo-terminal where nothing answers, mapped to kPort, the port the settings name.
    testenv::QuietPty quiet;
    ASSERT_FALSE(quiet.path().isEmpty());
    ASSERT_TRUE(platform::setSerialDevice(kPort, quiet.path()));
    EXPECT_EQ(download(packageOf(smallProgram())), DownloadOutcome::NoResponse);
    // The port dialog is offered once. With portAfterDialog at 0 it keeps the quiet port, and the
    // run ends with no response.
    EXPECT_EQ(host.portDialogs, 1);
    EXPECT_EQ(messages.texts().last(),
              "PLC is no response! Please check PLC power, connector or Station Number!");
    EXPECT_EQ(messages.messages().last().title, "progload");
}

TEST_F(DownloadTest, ThePortDialogMendsAPortWhereNothingAnswers)
{
    testenv::QuietPty quiet;
    ASSERT_TRUE(platform::setSerialDevice(6, quiet.path()));
    settings.comPort = 6;
    // Port 6 is quiet. The scripted dialog switches the settings to kPort, where the simulated PLC
    // answers, so the run completes with only the first no-response message.
    host.portAfterDialog = kPort;
    EXPECT_EQ(download(packageOf(smallProgram())), DownloadOutcome::Completed);
    EXPECT_EQ(host.portDialogs, 1);
    EXPECT_EQ(
        messages.texts(),
        QStringList{"PLC is no response! Please check PLC power, connector or Station Number!"});
    EXPECT_EQ(host.statuses.last(), "Completed!");
}

TEST_F(DownloadTest, AnIoTableThatReadsBackDifferentlyIsNotCompleted)
{
    // Error "27" to "12" leaves the run NotCompleted, with the I/O comparison text as the last
    // message.
    model([](plcsim::PlcModel &m) { m.faults().errorFor["12"] = "27"; });
    testpkg::PackageContent s = smallProgram();
    s.ioModules = std::vector<std::array<std::int16_t, 3>>{{1, 2, 3}};
    EXPECT_EQ(download(packageOf(s)), DownloadOutcome::NotCompleted);
    EXPECT_EQ(messages.texts().last(),
              "Comparing with the last one, I/O configuration setting is not the same!");
    EXPECT_FALSE(host.statuses.contains("Completed!"));
}

} // namespace
