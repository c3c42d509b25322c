// The simulated PLC's answers to the loader's commands and what it keeps of them.

#include "platform/linkexchange.h"
#include "platform/serialline.h"
#include "platform/waits.h"
#include "plcmodel.h"
#include "protocol/linkframe.h"
#include "support/linkframes.h"
#include "support/testenv.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

using plc::ACK;
using plc::buildRequest;
using testenv::summedFrame;

namespace {

// Payload for block commands: a four-character block number from plc::hexField followed by 256
// copies of fill, e.g. block(2045, 'A') for the last block 23 accepts.
std::string block(int number, char fill)
{
    return plc::hexField(number, 4) + std::string(256, fill);
}

// All cases run in order on one model, so state carries over: 12 returns what 11 stored, 20
// returns the clock set by 21, the status after 81 shows a password, 80 fails with the wrong one
// and passes with the right one, and the status after 33 is clear again.
TEST(LoaderSide, AnswersEveryLoaderCommand)
{
    plcsim::PlcModel m;
    // The model and capacity set here are what the first two cases read back.
    m.loader().setModel(m, 24, 161);
    m.loader().setCapacity(m, 8);
    struct Case {
        const char *name;
        std::string request;
        // std::nullopt would mean no reply is expected; every case here expects one.
        std::optional<std::string> reply;
    } cases[] = {
        {"model code", buildRequest(1, "50", "160202"),
         summedFrame(ACK, "015000"
                          "5E61")}, // 24161 = 0x5E61, first byte high
        {"capacity code", buildRequest(1, "50", "160402"),
         summedFrame(ACK, "015000"
                          "0008")},
        {"02", buildRequest(1, "02"), summedFrame(ACK, "010200")},
        {"08", buildRequest(1, "08", "E"), summedFrame(ACK, "010800")},
        {"08 beyond 14", buildRequest(1, "08", "F"), summedFrame(ACK, "010810")},
        {"11", buildRequest(1, "11", std::string(186, '0') + "010203"), summedFrame(ACK, "011100")},
        {"12", buildRequest(1, "12"),
         summedFrame(ACK, "011200" + std::string(186, '0') + "010203")},
        {"11 short", buildRequest(1, "11", "0102"), summedFrame(ACK, "011110")},
        {"14", buildRequest(1, "14", "18  00011     "), summedFrame(ACK, "011400")},
        {"21", buildRequest(1, "21", "07E80C1F173B3A3"), summedFrame(ACK, "012100")},
        {"20", buildRequest(1, "20"),
         summedFrame(ACK, "012000"
                          "07E80C1F173B3A3")},
        {"21 weekday 8", buildRequest(1, "21", "07E80C1F173B3A8"), summedFrame(ACK, "012110")},
        {"23", buildRequest(1, "23", block(2045, 'A')), summedFrame(ACK, "012300")},
        {"23 past 2045", buildRequest(1, "23", block(2046, 'A')), summedFrame(ACK, "012336")},
        {"32", buildRequest(1, "32"), summedFrame(ACK, "013200")},
        {"30", buildRequest(1, "30", block(0, '1')), summedFrame(ACK, "013000")},
        {"30 block map", buildRequest(1, "30", block(949, 'F')), summedFrame(ACK, "013000")},
        {"30 block 928", buildRequest(1, "30", block(928, '0')), summedFrame(ACK, "013010")},
        {"30 short",
         buildRequest(1, "30",
                      "0001"
                      "1111"),
         summedFrame(ACK, "013010")},
        // 64 words of 0x1111 and the rest 0xFFFF (-1) over 8192 words: 0x4440 - 8128 = 0x2480.
        {"06 wrong checksum",
         buildRequest(1, "06",
                      "00001280"
                      "1 T      "),
         summedFrame(ACK, "010619")},
        {"06",
         buildRequest(1, "06",
                      "24801280"
                      "1 T      "),
         summedFrame(ACK, "010600")},
        {"81", buildRequest(1, "81", "secret12"), summedFrame(ACK, "018100")},
        {"status says password", buildRequest(1, "03"),
         summedFrame(ACK, "0103000"
                          "00C")},
        {"80 wrong", buildRequest(1, "80", "secret13"), summedFrame(ACK, "018023")},
        {"80", buildRequest(1, "80", "secret12"), summedFrame(ACK, "018000")},
        {"83", buildRequest(1, "83"), summedFrame(ACK, "018300")},
        {"33", buildRequest(1, "33"), summedFrame(ACK, "013300")},
        {"status after 33", buildRequest(1, "03"), summedFrame(ACK, "0103000000")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m.respond(c.request), c.reply) << c.name;
    // Although 30 wrote blocks earlier in the sequence, the store ends with no blocks and exactly
    // one initialisation counted.
    EXPECT_EQ(m.loader().store().initialisations, 1);
    EXPECT_TRUE(m.loader().store().blocks.empty());
}

TEST(LoaderSide, KeepsWhatWasDownloadedAndDumpsIt)
{
    plcsim::PlcModel m;
    // Only the presence of a reply is checked here, not its content.
    ASSERT_TRUE(m.respond(buildRequest(1, "30", block(3, '7'))));
    ASSERT_TRUE(m.respond(buildRequest(1, "23", block(9, 'B'))));
    ASSERT_TRUE(m.respond(buildRequest(1, "60", "017A0201FF")));
    const auto words = m.loader().programWords();
    // Block 3 of '7' fills words 192 to 255 with 0x7777, so each 256-character block covers 64
    // words; block 4 was never written and still reads 0xFFFF.
    EXPECT_EQ(words[3 * 64], 0x7777);
    EXPECT_EQ(words[4 * 64], 0xFFFF);
    const std::string dump = m.loader().dump(m);
    EXPECT_NE(dump.find("\"3\":\"" + std::string(256, '7') + "\""), std::string::npos);
    EXPECT_NE(dump.find("\"9\":\"" + std::string(256, 'B') + "\""), std::string::npos);
    // Neither setModel nor setCapacity was called, so the dump shows the model's defaults.
    EXPECT_NE(dump.find("\"model\":{\"type\":22,\"version\":200,\"capacity\":16}"),
              std::string::npos);
    // The hold area as the image holds it: byte 378 onward.
    EXPECT_NE(dump.find("\"holdArea\":\"" + std::string(378 * 2, '0') + "01FF"), std::string::npos);
}

TEST(LoaderSide, FallsSilentAfterTheChosenBlock)
{
    plcsim::PlcModel m;
    // Blocks 0 and 1 are answered; from block 2 on the model stays silent, and a status request
    // gets no reply either.
    m.loader().setSilentAfterBlock(1);
    EXPECT_TRUE(m.respond(buildRequest(1, "30", block(0, '0'))));
    EXPECT_TRUE(m.respond(buildRequest(1, "30", block(1, '0'))));
    EXPECT_FALSE(m.respond(buildRequest(1, "30", block(2, '0'))));
    EXPECT_FALSE(m.respond(buildRequest(1, "03")));
}

TEST(LoaderSide, AnErrorCodeForOpeningTheProgramWrite)
{
    plcsim::PlcModel m;
    // errorFor maps a command code to the error code its reply carries, here 13 instead of 00, and
    // the refused write is not counted.
    m.faults().errorFor["32"] = "13";
    EXPECT_EQ(m.respond(buildRequest(1, "32")), summedFrame(ACK, "013213"));
    EXPECT_EQ(m.loader().store().programWrites, 0);
}

TEST(LoaderSide, TheProgramTakesModelCapacityPasswordAndDumpsOnExit)
{
    testenv::TempConfig config;
    const QString link = config.path() + "/plc";
    const QString dump = config.path() + "/dump.json";
    QProcess sim;
    sim.start(testenv::binaryDir() + "/plcsim", {"--link", link, "--model", "24:161", "--capacity",
                                                 "8", "--password", "pw", "--dump", dump});
    ASSERT_TRUE(sim.waitForStarted());
    // The link path appears only once plcsim has set up its terminal, so the line is not opened
    // before that.
    ASSERT_TRUE(platform::waitUntil([&] { return QFileInfo::exists(link); }, 10000, true));

    platform::SerialLine line;
    ASSERT_TRUE(line.openDevice(link, "19200,e,7,1"));
    const platform::ExchangeTiming timing{1000, 1, false, false, false, false};
    const auto model = platform::exchange(line, 1, "50", "160204", 18, timing);
    ASSERT_TRUE(model.ok());
    EXPECT_EQ(model.data(), "5E610008"); // 24161, capacity 8
    const auto status = platform::exchange(line, 1, "03", {}, 14, timing);
    EXPECT_EQ(status.data(), "000C"); // a password is set
    // The explicit length keeps the NUL padding to eight bytes, which constructing from a C string
    // would cut at the first NUL.
    EXPECT_TRUE(
        platform::exchange(line, 1, "80", std::string("pw\0\0\0\0\0\0", 8), 10, timing).ok());
    EXPECT_TRUE(platform::exchange(line, 1, "30", block(2, 'C'), 10, timing).ok());
    line.close();

    // The dump is written when the program ends, so the file is read only after it has finished.
    sim.terminate();
    ASSERT_TRUE(sim.waitForFinished(10000));
    QFile f(dump);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    EXPECT_EQ(o["model"].toObject()["type"].toInt(), 24);
    EXPECT_EQ(o["blocks"].toObject()["2"].toString(), QString(256, 'C'));
}

} // namespace
