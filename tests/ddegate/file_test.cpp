// The project file: exact bytes, round trips, files that are not projects, texts of two-byte
// code pages, the JSON form and its rules, and saves that fail.

#include "ddegate/projectfile.h"
#include "ddegate/projectjson.h"
#include "platform/stringtable.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace ddegate;

namespace {

// Tests the binary project file and its JSON form through their public functions. The byte helpers
// build the expected little-endian layout by hand. sample() supplies a project that holds a
// deleted channel slot. Each test either writes records with writeProjectBytes and reads them back
// with readProjectBytes, or passes them through projectToJson and projectFromJson. The JSON rule
// tests switch the message language to English and clear the override at the end, so later tests
// see the default. kLatin is the single-byte code page used wherever encodings are not under test.
const CodePage kLatin(QStringLiteral("Windows-1252"));

// Two bytes, low byte first: le16(0x1234) gives 34 12, and le16(-1) gives FF FF, which the reader
// takes as a negative count.
QByteArray le16(int v)
{
    return QByteArray(1, char(v & 0xFF)) + char((v >> 8) & 0xFF);
}

// Low 16 bits, then high 16 bits, so le32(19200) gives 00 4B 00 00.
QByteArray le32(std::int32_t v)
{
    return le16(v & 0xFFFF) + le16((v >> 16) & 0xFFFF);
}

// A text as the file stores it: a two-byte length counted in bytes, not characters, then the
// encoded bytes. counted("") is just 00 00, the same bytes as le16(0).
QByteArray counted(const QByteArray &text)
{
    return le16(int(text.size())) + text;
}

ItemRecord makeItem(const char *name, char format, char size, std::int32_t address = 0)
{
    ItemRecord it;
    it.name = name;
    it.displayFormat = format;
    it.size = size;
    it.address = address;
    return it;
}

// Channel Line1 (COM 1) with Press (1: D100, M5) and Oven (2: C210); a deleted channel
// between Line1 and Line2 (COM 2, no stations).
ProjectRecord sample()
{
    ProjectRecord p;
    p.name = "Plant";
    ChannelRecord line1;
    line1.name = "Line1";
    line1.connection = "COM 1";
    StationRecord press, oven;
    press.name = "Press";
    press.stationNumber = 1;
    // 0x1000 + 200 is 4296, the decimal address the JSON export test looks for.
    press.items = {makeItem("D100", 'D', 'W', 0x1000 + 200), makeItem("M5", 'b', 'b', 5)};
    oven.name = "Oven";
    oven.description = "the oven";
    oven.stationNumber = 2;
    oven.items = {makeItem("C210", 'D', 'L', 0x900)};
    line1.stations = {press, oven};
    // Its name stays empty, which marks a deleted slot. The writer skips it, so the written file
    // counts two channels and COM 9 never clashes with anything.
    ChannelRecord deleted;
    deleted.connection = "COM 9";
    ChannelRecord line2;
    line2.name = "Line2";
    line2.connection = "COM 2";
    line2.baudRate = 9600;
    p.channels = {line1, deleted, line2};
    return p;
}

} // namespace

TEST(ProjectFile, WritesTheExactLayout)
{
    ProjectRecord p;
    p.name = "P";
    ChannelRecord ch;
    ch.name = "C1";
    ch.connection = "COM 3";
    StationRecord st;
    st.name = "S";
    st.stationNumber = 5;
    st.connected = 1;
    ItemRecord it = makeItem("D0", 'H', 'W', 0x1000);
    it.priority = '4';
    st.items = {it};
    ch.stations = {st};
    p.channels = {ch};
    // The order is: signature, eight zero bytes, project name, a zero word, channel count. Each
    // channel has its name, a zero word, the six characters C0A7E1, the baud (19200 although
    // baudRate is never set here), the connection and an empty second connection, then its station
    // count. Each station has its name, a zero word, its number, the connected flag and its item
    // count. Each item has its name, a 32-bit address and the format, size and priority
    // characters. One zero byte closes the file.
    const QByteArray expected =
        QByteArray("Area_DDE") + QByteArray(8, '\0') + counted("P") + le16(0) + le16(1) +
        counted("C1") + le16(0) + "C0A7E1" + le32(19200) + counted("COM 3") + counted("") +
        le16(1) + counted("S") + le16(0) + le16(5) + le16(1) + le16(1) + counted("D0") +
        le32(0x1000) + "HW4" + QByteArray(1, '\0');
    const WriteResult w = writeProjectBytes(p, kLatin);
    ASSERT_TRUE(w.ok()) << w.error.toStdString();
    EXPECT_EQ(w.bytes.toHex(), expected.toHex());
}

TEST(ProjectFile, RoundTripDropsDeletedSlotsAndConnectedFlags)
{
    ProjectRecord p = sample();
    // The flag is set only to show that it does not survive reading: the reloaded station reads 0
    // although the writer stored 1.
    p.channels[0].stations[0].connected = 1;
    const WriteResult w = writeProjectBytes(p, kLatin);
    ASSERT_TRUE(w.ok());
    const ReadResult r = readProjectBytes(w.bytes, kLatin);
    ASSERT_EQ(r.status, ReadStatus::Loaded);
    ASSERT_EQ(r.project.channels.size(), 2u); // the hole is gone
    EXPECT_EQ(r.project.channels[1].name, "Line2");
    EXPECT_EQ(r.project.channels[1].baudRate, 9600);
    const StationRecord &press = r.project.channels[0].stations[0];
    EXPECT_EQ(press.connected, 0);
    EXPECT_EQ(press.items[0].address, 0x1000 + 200);
    EXPECT_EQ(r.project.channels[0].stations[1].description, "the oven");
    EXPECT_EQ(r.project.channels[0].stations[1].items[0].length, 4); // size L before publishing
    // Written again, the same bytes but for the connected flag.
    p.channels[0].stations[0].connected = 0;
    // Rewriting the loaded project must give exactly the bytes of p with its flag cleared, so
    // every other written field survives the read.
    EXPECT_EQ(writeProjectBytes(r.project, kLatin).bytes, writeProjectBytes(p, kLatin).bytes);
    // The count of the written channels is 2.
    const QByteArray head = QByteArray("Area_DDE") + QByteArray(8, '\0') + counted("Plant") +
                            le16(0) + le16(2);
    // Count 2 in the header of the first write shows that the deleted slot was already skipped
    // when writing, not only when reading.
    EXPECT_TRUE(w.bytes.startsWith(head));
}

TEST(ProjectFile, FilesThatAreNotWholeProjects)
{
    const QByteArray good = writeProjectBytes(sample(), kLatin).bytes;
    struct Case {
        const char *what;
        QByteArray bytes;
        ReadStatus status;
    };
    // Empty covers a file of zero length or whose first byte is zero. NotProject covers text that
    // does not start with the whole signature, including a seven-byte prefix of it. Damaged covers
    // a file that has the signature but whose body runs out, holds a negative count, or declares a
    // 5000-byte text past its end.
    const Case cases[] = {
        {"zero length", {}, ReadStatus::Empty},
        {"zero first byte", QByteArray(20, '\0'), ReadStatus::Empty},
        {"other text", "[General]\nx=1\n", ReadStatus::NotProject},
        {"short signature", "Area_DD", ReadStatus::NotProject},
        {"cut in the body", good.left(good.size() - 3), ReadStatus::Damaged},
        {"signature only", "Area_DDE", ReadStatus::Damaged},
        {"negative count", QByteArray("Area_DDE") + QByteArray(8, '\0') + counted("P") + le16(0) +
                               le16(-1),
         ReadStatus::Damaged},
        {"text longer than the file", QByteArray("Area_DDE") + QByteArray(8, '\0') + le16(5000),
         ReadStatus::Damaged},
    };
    for (const Case &c : cases) {
        const ReadResult r = readProjectBytes(c.bytes, kLatin);
        EXPECT_EQ(r.status, c.status) << c.what;
        // Any status other than Loaded comes with no channels, never a partly read project.
        EXPECT_TRUE(r.project.channels.empty()) << c.what;
    }
}

TEST(ProjectFile, TwoByteTextsCountBytesAndReadBackInStep)
{
    struct Case {
        const char *codePage;
        QString name;
        int bytes;
    };
    const Case cases[] = {
        {"Big5", QString::fromUtf8("壓床"), 4},
        {"GBK", QString::fromUtf8("压床"), 4},
        {"Windows-1252", QString::fromUtf8("Presse ä"), 8},
    };
    for (const Case &c : cases) {
        // An unknown name falls back to Windows-1252 (checked below). The name check therefore
        // stops a build whose converters lack the code page instead of silently testing the wrong
        // one.
        const CodePage cp{QString::fromLatin1(c.codePage)};
        ASSERT_EQ(cp.name(), c.codePage) << "the converters lack " << c.codePage;
        ProjectRecord p = sample();
        p.channels[0].stations[0].name = c.name;
        const WriteResult w = writeProjectBytes(p, cp);
        ASSERT_TRUE(w.ok()) << w.error.toStdString();
        // Each Han name is two characters but four bytes; the Windows-1252 name is eight
        // characters and eight bytes.
        const QByteArray encoded = *cp.encode(c.name);
        EXPECT_EQ(encoded.size(), c.bytes);
        EXPECT_TRUE(w.bytes.contains(counted(encoded))) << c.codePage;
        const ReadResult r = readProjectBytes(w.bytes, cp);
        ASSERT_EQ(r.status, ReadStatus::Loaded) << c.codePage;
        EXPECT_EQ(r.project.channels[0].stations[0].name, c.name);
        // Oven follows the renamed station, so it only reads right if the reader advances by the
        // byte count, not the character count.
        EXPECT_EQ(r.project.channels[0].stations[1].name, "Oven"); // still in step
    }
    // A text the code page cannot hold is refused instead of saved as question marks.
    ProjectRecord p = sample();
    p.channels[0].name = QString::fromUtf8("線一");
    // Windows-1252 has no form for these characters, so the write fails and its error quotes the
    // text.
    const WriteResult w = writeProjectBytes(p, kLatin);
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(w.error.contains(QString::fromUtf8("線一")));
    // Locale names map by language and region, with or without an encoding suffix: zh_TW and zh_HK
    // to Big5, zh_CN to GBK, and the other locale shown to Windows-1252.
    EXPECT_EQ(defaultCodePage("zh_TW.UTF-8"), "Big5");
    EXPECT_EQ(defaultCodePage("zh_HK"), "Big5");
    EXPECT_EQ(defaultCodePage("zh_CN.UTF-8"), "GBK");
    EXPECT_EQ(defaultCodePage("de_DE.UTF-8"), "Windows-1252");
    EXPECT_EQ(CodePage("no-such-code-page").name(), "Windows-1252");
}

TEST(ProjectFile, SaveIsAtomic)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.DDE");
    const QByteArray first = writeProjectBytes(sample(), kLatin).bytes;
    // An empty string means the save succeeded; a failure returns a non-empty message.
    ASSERT_EQ(saveProjectFile(path, first), "");
    // A save that cannot complete (the folder is read-only) leaves the old file whole.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    // Permissions may not bind the process, for example when it runs as root. The read-only case
    // is then skipped, because that save would succeed.
    const bool canStillWrite = QFile(dir.filePath("probe")).open(QIODevice::WriteOnly);
    if (!canStillWrite) {
        EXPECT_NE(saveProjectFile(path, "Area_DDE"), "");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), first);
    }
    // Write permission is restored so QTemporaryDir can remove the folder and the file in it.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_NE(saveProjectFile(dir.filePath("no/such/folder/p.DDE"), first), "");
}

TEST(ProjectJson, ExportThenImportGivesTheSameBytes)
{
    ProjectRecord p = sample();
    // The flag is set so the test shows that it is lost on the way: the imported project writes
    // like p with the flag cleared.
    p.channels[0].stations[0].connected = 1;
    const QByteArray json = projectToJson(p);
    const JsonImport back = projectFromJson(json);
    ASSERT_TRUE(back.project) << back.error.toStdString();
    ProjectRecord saved = p;
    saved.channels[0].stations[0].connected = 0;
    EXPECT_EQ(writeProjectBytes(*back.project, kLatin).bytes,
              writeProjectBytes(saved, kLatin).bytes);
    // Fragments of the exported text in their exact spacing and types: baud and address as
    // numbers, the address in decimal, and data bits, size, priority and type as strings.
    for (const char *key : {"\"dataBits\": \"7\"", "\"baud\": 9600", "\"number\": 2",
                            "\"size\": \"L\"", "\"priority\": \"2\"", "\"type\": \"C\"",
                            "\"connection2\": \"\"", "\"address\": 4296"})
        EXPECT_TRUE(json.contains(key)) << key;
}

TEST(ProjectJson, RulesAreRefusedWithTheDialogsMessages)
{
    // Messages are compared in English; the override is cleared at the end of the test.
    platform::setLanguageOverride(platform::Language::English);
    struct Rule {
        const char *what;
        std::function<void(ProjectRecord &)> spoil;
        const char *message;
    };
    // Names compare without regard to case within their scope: LINE1 clashes with Line1, and press
    // clashes with Press in the same channel.
    const Rule rules[] = {
        {"duplicate channel", [](ProjectRecord &p) { p.channels[2].name = "LINE1"; },
         "Name is used! (channel Line1 and channel LINE1)"},
        {"duplicate connection", [](ProjectRecord &p) { p.channels[2].connection = "COM 1"; },
         "Com Port is used! (channel Line2)"},
        {"duplicate station", [](ProjectRecord &p) { p.channels[0].stations[1].name = "press"; },
         "Name is used! (station Press and station press of channel Line1)"},
        {"duplicate number", [](ProjectRecord &p) { p.channels[0].stations[1].stationNumber = 1; },
         "Station Number is used! (station Oven of channel Line1)"},
        {"D as a bit",
         [](ProjectRecord &p) { p.channels[0].stations[0].items[0].displayFormat = 'b'; },
         "Component D is no bit value! (item D100 of station Press of channel Line1)"},
        {"empty station name", [](ProjectRecord &p) { p.channels[0].stations[1].name = ""; },
         "Name is null!"},
    };
    for (const Rule &r : rules) {
        ProjectRecord p = sample();
        r.spoil(p);
        // An empty name is a deleted slot in the records: put it into the JSON by hand.
        QByteArray json = projectToJson(p);
        if (QByteArray(r.what) == "empty station name")
            json = projectToJson(sample()).replace("\"Oven\"", "\"\"");
        const JsonImport result = projectFromJson(json);
        EXPECT_FALSE(result.project) << r.what;
        EXPECT_TRUE(result.error.contains(QString::fromUtf8(r.message)))
            << r.what << ": " << result.error.toStdString();
    }
    const QByteArray good = projectToJson(sample());
    struct Shape {
        const char *what, *from, *to, *message;
    };
    // Each case edits the text of a good export. Station number 256 is refused as not a whole
    // number. Line2's empty stations list is matched with its exact line break and indentation.
    const Shape shapes[] = {
        {"bad JSON", "{", "{{", "not valid JSON"},
        {"empty project name", "\"Plant\"", "\"\"", "Name is null! (project)"},
        {"bad type", "\"type\": \"C\"", "\"type\": \"X\"", "\"type\" must be one of C, M, N"},
        {"bad number", "\"number\": 2", "\"number\": 256", "\"number\" must be a whole number"},
        {"baud as text", "\"baud\": 9600", "\"baud\": \"9600\"",
         "\"baud\" must be a whole number"},
        {"no stations", "\"stations\": [\n            ]", "\"stations\": 5", "\"stations\" must be a list"},
    };
    for (const Shape &c : shapes) {
        QByteArray json = good;
        // If the export no longer contains the fragment, this stops the case instead of letting it
        // test an unchanged file.
        ASSERT_TRUE(json.contains(c.from)) << c.what << ": " << json.constData();
        json.replace(c.from, c.to);
        const JsonImport r = projectFromJson(json);
        EXPECT_FALSE(r.project) << c.what;
        EXPECT_TRUE(r.error.contains(QString::fromUtf8(c.message)))
            << c.what << ": " << r.error.toStdString();
    }
    platform::setLanguageOverride(std::nullopt);
}

// The rules hold for a project from a file too, where no dialog checked them.
TEST(ProjectJson, RulesOfRecordsTheJsonCannotSpell)
{
    platform::setLanguageOverride(platform::Language::English);
    struct Rule {
        const char *what;
        std::function<void(ProjectRecord &)> spoil;
        const char *message; // nullptr: allowed
    };
    // The range 0~255 is inclusive at both ends. A station whose name was cleared is a deleted
    // slot, so its old name does not clash with its live copy.
    const Rule rules[] = {
        {"number 257", [](ProjectRecord &p) { p.channels[0].stations[1].stationNumber = 257; },
         "Station Number is 0~255! (station Oven of channel Line1)"},
        {"number -1", [](ProjectRecord &p) { p.channels[0].stations[1].stationNumber = -1; },
         "Station Number is 0~255! (station Oven of channel Line1)"},
        {"number 255", [](ProjectRecord &p) { p.channels[0].stations[1].stationNumber = 255; },
         nullptr},
        {"number 0", [](ProjectRecord &p) { p.channels[0].stations[1].stationNumber = 0; },
         nullptr},
        {"a deleted station of the same name", [](ProjectRecord &p) {
             p.channels[0].stations.push_back(p.channels[0].stations[0]);
             p.channels[0].stations[0].name.clear();
         }, nullptr},
    };
    for (const Rule &r : rules) {
        ProjectRecord p = sample();
        r.spoil(p);
        // checkProject gives no value when the project passes; value_or turns that into "allowed"
        // so both outcomes compare as text.
        EXPECT_EQ(checkProject(p).value_or("allowed"), r.message ? r.message : "allowed")
            << r.what;
    }
    platform::setLanguageOverride(std::nullopt);
}

TEST(ProjectJson, LimitsOfTheItemKey)
{
    ProjectRecord p;
    p.name = "P";
    // Sixteen channels exceed the item key's limit of 15 channels, and dropping one passes. All
    // fifteen connections are empty and still pass, so equal empty connections do not trip the
    // port rule.
    for (int c = 1; c <= 16; ++c) {
        ChannelRecord ch;
        ch.name = QStringLiteral("C%1").arg(c);
        p.channels.push_back(ch);
    }
    EXPECT_TRUE(checkProject(p).has_value());
    p.channels.pop_back();
    EXPECT_FALSE(checkProject(p).has_value());
}
