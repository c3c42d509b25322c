// The configuration record, its lists, the editor's rules and the .CFG file.

#include "modcfg/cfgfile.h"
#include "modcfg/editorsession.h"
#include "modcfg/message.h"
#include "modcfg/record.h"

#include "support/testenv.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace modcfg;

namespace {

// One code page shared by every encode and decode in these tests.
const TextCodec kCodec("CP1252");

// Most fields hold distinct non-zero values, so a field that is dropped or moved shows up in a
// round trip. Here protocol is 1, port 1000, 7 data bits, parity 2 and firmware 1.4.9.
ModuleRecord sampleRecord()
{
    ModuleRecord r;
    r.ver1 = 1; r.ver2 = 4; r.ver3 = 9;
    r.ip = IpToLong("198.51.100.20");
    r.mask = IpToLong("255.255.255.0");
    r.gateway = IpToLong("198.51.100.1");
    r.baudRate = 38400;
    r.dhcp = 0; r.internetCfg = 1; r.tcpMode = 2; r.myLink = 1;
    r.protocol = 1; r.port = 1000;
    r.addr2 = IpToLong("198.51.100.99");
    r.parity = 2; r.dataBits = 7; r.stopBits = 1; r.reserved2 = 1; r.status = 0x10;
    r.client = 0;
    r.myLinkIp = IpToLong("198.51.100.50");
    r.marker = 0x55AA;
    r.host = "PLANT7"; r.name2 = "PX-ENET"; r.remark = "line 3";
    r.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    r.reserved4 = 7;
    return r;
}

} // namespace

// A full configuration reply is 125 bytes. One byte less must be refused without writing anything
// into the target record.
TEST(ConfigBlock, ReplyOf125BytesIsTakenAnd124Refused)
{
    const ModuleRecord r = sampleRecord();
    const QByteArray full = buildConfigReply(r, kCodec);
    ASSERT_EQ(full.size(), 125);
    ModuleRecord read;
    EXPECT_FALSE(parseConfigReply(full.left(124), kCodec, read));
    EXPECT_EQ(read, ModuleRecord{}); // nothing of a short reply is taken
    ASSERT_TRUE(parseConfigReply(full, kCodec, read));
    EXPECT_EQ(read, r);
}

TEST(ConfigBlock, WriteRequestLayout)
{
    ModuleRecord r = sampleRecord();
    // A file that has been loaded again leaves the second name as 16 spaces. The write request
    // must send that as an empty, NUL-filled name.
    r.name2 = QString(16, ' '); // as a re-loaded file leaves it
    const QByteArray req = buildWriteRequest(r, "secret7", kCodec);
    ASSERT_EQ(req.size(), 135);
    EXPECT_EQ(req.mid(8, 4).toHex(), "c6336414");           // address in dotted order
    EXPECT_EQ(req.mid(20, 4).toHex(), "00009600");          // baud, high byte first
    EXPECT_EQ(req.mid(28, 4).toHex(), "000103e8");          // protocol 1, port 1000
    EXPECT_EQ(req.mid(36, 8).toHex(), "0207010001100000");  // parity .. client
    EXPECT_EQ(req.mid(48, 4).toHex(), "00000000");          // the marker is not sent
    EXPECT_EQ(req.mid(52, 7), QByteArray("PLANT7\0", 7));
    EXPECT_EQ(req.mid(68, 16), QByteArray(16, '\0'));       // 16 spaces go as an empty name
    EXPECT_EQ(req.mid(116, 6), QByteArray(6, '\0'));        // the MAC is not sent
    EXPECT_EQ(quint8(req[122]), 9);                         // ver3 goes back as read
    EXPECT_EQ(req.mid(124, 8), QByteArray("secret7\0", 8));
    // An overlong password stops at the buffer's end.
    EXPECT_EQ(buildWriteRequest(r, QString(40, 'x'), kCodec).size(), 135);
}

// Builds a 137-byte grant reply. The count byte at offset 8 says 200, and the on flag is at offset
// 9. Twelve 8-byte entries start at offset 12, each with its size byte first and its address 4
// bytes in, with sizes 1 to 12.
TEST(Lists, GrantListReadStopsAtEmptyEntryTenEntriesOrTheEnd)
{
    QByteArray reply(137, '\0');
    reply[8] = char(200); // the count byte is limited to 10
    reply[9] = 1;
    for (int i = 0; i < 12 && 12 + 8 * i + 8 <= reply.size(); ++i) {
        reply[12 + 8 * i] = char(i + 1);
        writeIp(reply, 12 + 8 * i + 4, IpToLong("10.0.0.1") + quint32(i << 24));
    }
    GrantIpList list = readGrantList(reply);
    // The count is capped at 10. Entries 0 to 9 are read with sizes 1 to 10, and the eleventh slot
    // stays empty.
    EXPECT_EQ(list.count, 10);
    EXPECT_EQ(list.on, 1);
    EXPECT_EQ(list.entries[9].size, 10);
    EXPECT_EQ(list.entries[10].size, 0); // never an eleventh from the wire

    // Zeroing the size of the fourth entry stops reading there. The first three are kept, and the
    // fifth, whose size 5 is still in the bytes, is not read.
    reply[12 + 8 * 3] = 0; // empty entry stops the reading
    list = readGrantList(reply);
    EXPECT_EQ(list.entries[2].size, 3);
    EXPECT_EQ(list.entries[4].size, 0);

    // 25 bytes hold the first entry (12 to 20), but the second would need bytes up to 28, so only
    // one entry is read. A 4-byte reply does not even reach the count byte, so the count is 0.
    list = readGrantList(reply.left(12 + 8 + 5)); // second entry would reach past the end
    EXPECT_EQ(list.entries[0].size, 1);
    EXPECT_EQ(list.entries[1].size, 0);
    EXPECT_EQ(readGrantList(QByteArray(4, '\0')).count, 0);
}

TEST(Lists, PackingSkipsEmptyEntriesAndPlacesThePassword)
{
    GrantIpList grants;
    grants.on = 1;
    grants.entries[0] = {4, 0};                       // no address: not sent
    grants.entries[1] = {0, IpToLong("10.0.0.9")};    // no size: not sent
    grants.entries[2] = {5, IpToLong("198.51.100.0")};
    // Only the third entry is packed, into the first slot at offset 12: size 5, three zero bytes,
    // then the address. The count byte is always 10 and the password starts at 124.
    const QByteArray g = buildGrantRequest(grants, "pw");
    ASSERT_EQ(g.size(), 137);
    EXPECT_EQ(quint8(g[8]), 10);
    EXPECT_EQ(quint8(g[9]), 1);
    EXPECT_EQ(g.mid(12, 8).toHex(), "05000000c6336400");
    EXPECT_EQ(g.mid(20, 8), QByteArray(8, '\0'));
    EXPECT_EQ(g.mid(124, 3), QByteArray("pw\0", 3));

    ServerList servers;
    servers.entries[0] = {0, 0, 0, 0, "   "};                      // nothing: not sent
    servers.entries[3] = {IpToLong("198.51.100.7"), 1000, 1, 10, "north"};
    servers.entries[5] = {0, 502, 11, 20, "byname"};
    // Server entries take 24 bytes each: address, port (1000 here), start, end, then a 16-byte
    // name. The count byte is 8 and the password sits at 204. Entry 5 is sent even though its
    // address is 0, because it has a port and a name. The all-empty entry 0 is not sent.
    const QByteArray s = buildServerRequest(servers, "pw", kCodec);
    ASSERT_EQ(s.size(), 213);
    EXPECT_EQ(quint8(s[8]), 8);
    EXPECT_EQ(s.mid(12, 8).toHex(), "c633640703e8010a");
    EXPECT_EQ(s.mid(20, 6), QByteArray("north\0", 6));
    EXPECT_EQ(s.mid(36 + 8, 6), QByteArray("byname", 6));
    EXPECT_EQ(s.mid(204, 3), QByteArray("pw\0", 3));

    // The module's reply reads back into the same entries, none past the reply's end.
    ServerList back = readServerList(buildServerReply(servers, kCodec), kCodec);
    EXPECT_EQ(back.entries[0].name, "north");
    EXPECT_EQ(back.entries[1].port, 502);
    // 59 bytes hold the first 24-byte entry from offset 12, but not the second, which would end at
    // 60.
    back = readServerList(buildServerReply(servers, kCodec).left(12 + 24 + 23), kCodec);
    EXPECT_EQ(back.entries[0].name, "north");
    EXPECT_EQ(back.entries[1].port, 0);
}

TEST(Names, ProtocolsVersionsAndHostNames)
{
    // Codes 5 and 6 and negative codes have no protocol name and give an empty string.
    const char *names[] = {"Oltan TCP", "Oltan UDP", "Modbus TCP", "Modbus UDP", "PW UDP", "", ""};
    for (int code = 0; code < 7; ++code)
        EXPECT_EQ(protocolName(code), names[code]) << code;
    EXPECT_EQ(protocolName(-1), "");
    // The editor's list puts UDP first: position 0 is code 1, position 1 code 0.
    const int codes[] = {1, 0, 2, 3, 4};
    for (int position = 0; position < 5; ++position) {
        EXPECT_EQ(protocolCodeOfPosition(position), codes[position]);
        EXPECT_EQ(protocolPositionOfCode(codes[position]), position);
    }
    struct Fw { int v1, v2, v3; bool modbusUdp; };
    // The firmware version is compared as a whole: 1.3.9 lacks Modbus UDP although its last part
    // is 9, while 1.5.0 and 2.6.0 have it.
    for (const Fw &f : {Fw{1, 4, 8, false}, Fw{1, 4, 9, true}, Fw{1, 5, 0, true},
                        Fw{1, 3, 9, false}, Fw{2, 6, 0, true}}) {
        ModuleRecord r;
        r.ver1 = quint8(f.v1); r.ver2 = quint8(f.v2); r.ver3 = quint8(f.v3);
        EXPECT_EQ(offersModbusUdp(r), f.modbusUdp) << versionText(r).toStdString();
    }
    EXPECT_EQ(macText({0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}), "00:1B:2C:3D:4E:5F");
    struct Host { const char *name; bool ok; };
    // A host name is empty or starts with an ASCII letter, and then uses only letters, digits,
    // '_', '.' and '-'. Spaces, '/' and non-ASCII letters are refused.
    for (const Host &h : {Host{"", true}, Host{"a", true}, Host{"PLANT_7.west-2", true},
                          Host{"7plant", false}, Host{"_x", false}, Host{"pl ant", false},
                          Host{"plänt", false}, Host{"x/y", false}})
        EXPECT_EQ(hostNameAllowed(QString::fromUtf8(h.name)), h.ok) << h.name;
}

TEST(Editor, ApplyEditorSetsTheRecordFields)
{
    struct Row { int position; quint8 mode; int param; bool has7E1;
                 qint16 code; quint8 dataBits, parity, myLink, client; };
    // With the 7,E,1 entry present, parameter position 3 is the third 8-bit entry. Without it,
    // positions 0 to 2 are 8,N,1, 8,O,1 and 8,E,1, giving parity 1 for O and 2 for E.
    const Row rows[] = {
        {0, TcpServer, 0, true, 1, 7, 2, 0, 0},        // Oltan UDP: 7,E,1 whatever is chosen
        {1, TcpServerMyLink, 0, true, 0, 7, 2, 1, 0},  // mode 2 always gives MyLink 1
        {1, TcpClient, 0, true, 0, 7, 2, 0, 1},
        {2, TcpServer, 1, false, 2, 8, 1, 0, 0},       // Modbus TCP 8,O,1
        {3, TcpServer, 2, false, 3, 8, 2, 0, 0},
        {4, TcpServer, 3, true, 4, 8, 2, 0, 0},        // 7,E,1 in front: position 3 is 8,E,1
    };
    for (const Row &row : rows) {
        ModuleRecord r = sampleRecord();
        EditorValues v = editorValuesOf(r, GrantIpList{});
        v.host = "west-2";
        v.protocolPosition = row.position;
        v.tcpMode = row.mode;
        v.paramPosition = row.param;
        v.paramListHas7E1 = row.has7E1;
        // Whatever the rows choose, applyEditor upper-cases the host and fixes stop bits at 1, the
        // reserved bytes at 1 and 0, and the marker at 0x55AA.
        applyEditor(r, v);
        EXPECT_EQ(r.host, "WEST-2");
        EXPECT_EQ(r.protocol, row.code) << row.position;
        EXPECT_EQ(r.dataBits, row.dataBits) << row.position;
        EXPECT_EQ(r.parity, row.parity) << row.position;
        EXPECT_EQ(r.myLink, row.myLink) << row.position;
        EXPECT_EQ(r.client, row.client) << row.position;
        EXPECT_EQ(r.reserved2, 1);
        EXPECT_EQ(r.reserved3, 0);
        EXPECT_EQ(r.stopBits, 1);
        EXPECT_EQ(r.marker, 0x55AAu);
    }
}

TEST(Editor, ShowRecordAndDefaults)
{
    ModuleRecord r = sampleRecord();
    r.myLink = 0;
    GrantIpList grants;
    // showRecord writes to the record: with TCP mode 2 it sets myLink to 1. The IP text says
    // "(Fixed)" because dhcp is 0. Protocol code 1 puts 7,E,1 first, and the sample's 7 data bits
    // with parity 2 select it.
    EditorView view = showRecord(r, grants);
    EXPECT_EQ(view.host, "PLANT7");
    EXPECT_TRUE(view.hostInUse);
    EXPECT_EQ(view.ipText, "198.51.100.20 (Fixed)");
    EXPECT_EQ(view.modeText, "Server + MyLink");
    EXPECT_EQ(r.myLink, 1); // mode 2 forces MyLink on display
    EXPECT_EQ(view.paramEntries.first(), "7,E,1");
    EXPECT_EQ(view.paramPosition, 0);
    EXPECT_EQ(view.versionText, "1.4.9");

    r.tcpMode = TcpServer;
    r.dataBits = 8;
    r.parity = 9; // a parity the list does not hold is shown as itself, chosen
    r.baudRate = 0;
    r.dhcp = 1;
    grants.on = 1;
    // A server with the grant list on reads "Server (Grant)". Parity 9 is not in the list, so it
    // is appended as 8,9,1 and selected at position 3.
    view = showRecord(r, grants);
    EXPECT_EQ(view.modeText, "Server (Grant)");
    EXPECT_EQ(view.ipText, "198.51.100.20");
    EXPECT_EQ(view.paramEntries, (QStringList{"8,N,1", "8,O,1", "8,E,1", "8,9,1"}));
    EXPECT_EQ(view.paramPosition, 3);
    EXPECT_EQ(view.baudText, "0"); // shown as itself, so written back as it was

    EditorValues v = editorValuesOf(sampleRecord(), grants);
    v.baudRate = 9600;
    v.paramPosition = 2;
    // applyDefaults resets the network side (host, protocol, DHCP, mode, grants, port 1000,
    // internet configuration). The baud rate and serial parameter chosen before are kept.
    applyDefaults(v);
    EXPECT_TRUE(v.host.isEmpty());
    EXPECT_EQ(v.protocolPosition, 0);
    EXPECT_TRUE(v.dhcp);
    EXPECT_EQ(v.tcpMode, TcpServer);
    EXPECT_FALSE(v.grantOn);
    EXPECT_EQ(v.port, 1000);
    EXPECT_FALSE(v.internetCfg);
    EXPECT_EQ(v.baudRate, 9600); // serial settings stay
    EXPECT_EQ(v.paramPosition, 2);
}

TEST(Editor, HostNameCheckAndNameQueryNeed)
{
    EditorValues v;
    QString message;
    v.host = "9lives";
    EXPECT_EQ(checkHostName(v, &message), ApplyResult::HostNameRefused);
    EXPECT_TRUE(message.startsWith("Legal character are A~Z"));
    v.host = "plant7";
    EXPECT_EQ(checkHostName(v, &message), ApplyResult::Applied);
    ModuleRecord r = sampleRecord();
    // Host names are compared without case, so PLANT7 against plant7 needs no query. An empty host
    // never needs one, and neither does any name when the third argument is true.
    EXPECT_FALSE(needsNameQuery(r, v, false)); // same name, other case
    v.host = "plant8";
    EXPECT_TRUE(needsNameQuery(r, v, false));
    EXPECT_FALSE(needsNameQuery(r, v, true)); // never over RS-232
    v.host.clear();
    EXPECT_FALSE(needsNameQuery(r, v, false));
}

// --- the .CFG file ---------------------------------------------------------------------------

TEST(ConfigFile, EmptyListsGiveA113ByteFileThatReadsBack)
{
    // With both lists empty the file is 113 bytes. The host is padded with spaces in bytes 46 to
    // 61, and the second name always takes bytes 62 to 77 as spaces.
    ConfigFile f;
    f.record = sampleRecord();
    const QByteArray bytes = encodeConfigFile(f, kCodec);
    ASSERT_EQ(bytes.size(), 113);
    EXPECT_EQ(bytes.left(4).toHex(), "93432026");
    EXPECT_EQ(bytes.mid(62, 16), QByteArray(16, ' ')); // the second name is saved as spaces
    EXPECT_EQ(bytes.mid(46, 16), QByteArray("PLANT7          "));

    // MAC, status and marker are set before decoding to show that decoding leaves the fields the
    // file lacks as they were.
    ConfigFile loaded;
    loaded.record.mac = {1, 2, 3, 4, 5, 6};
    loaded.record.status = 0x10;
    loaded.record.marker = 77;
    QString error;
    ASSERT_TRUE(decodeConfigFile(bytes, kCodec, loaded, &error)) << error.toStdString();
    EXPECT_EQ(loaded.record.name2, QString(16, ' '));
    EXPECT_EQ(loaded.record.host.trimmed(), "PLANT7");
    EXPECT_EQ(loaded.record.ip, f.record.ip);
    EXPECT_EQ(loaded.record.parity, 2);
    EXPECT_EQ(loaded.record.dataBits, 7);
    EXPECT_EQ(loaded.record.myLink, 1);
    // What the file does not carry keeps its value.
    EXPECT_EQ(loaded.record.mac, (std::array<quint8, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(loaded.record.status, 0x10);
    EXPECT_EQ(loaded.record.marker, 77u);
    // Sent to a module, the second name of spaces goes as an empty name.
    EXPECT_EQ(buildWriteRequest(loaded.record, "", kCodec).mid(68, 16), QByteArray(16, '\0'));
}

TEST(ConfigFile, ListsAndSerialParametersSurviveSaveAndLoad)
{
    ConfigFile f;
    f.record = sampleRecord();
    f.record.protocol = ProtoModbusTcp;
    f.record.dataBits = 8;
    f.record.parity = 1;
    f.record.tcpMode = TcpClient;
    f.grants.on = 1;
    f.grants.entries[0] = {3, IpToLong("198.51.100.30")};
    f.grants.entries[4] = {1, IpToLong("198.51.100.40")};
    f.servers.entries[1] = {IpToLong("198.51.100.7"), 1000, 1, 10, "north"};
    const QByteArray bytes = encodeConfigFile(f, kCodec);
    // Two grant entries of 8 bytes and one server entry of 24 bytes are added to the 113-byte
    // base. The entries from slots 0 and 4 of the grant list come back compacted into slots 0 and
    // 1.
    EXPECT_EQ(bytes.size(), 113 + 2 * 8 + 24);
    EXPECT_EQ(quint8(bytes[41]), 1); // client byte follows the client mode
    ConfigFile loaded;
    QString error;
    ASSERT_TRUE(decodeConfigFile(bytes, kCodec, loaded, &error));
    EXPECT_EQ(loaded.record.dataBits, 8);
    EXPECT_EQ(loaded.record.parity, 1);
    EXPECT_EQ(loaded.record.client, 1);
    EXPECT_EQ(loaded.grants.on, 1);
    EXPECT_EQ(loaded.grants.entries[0], (GrantIpEntry{3, IpToLong("198.51.100.30")}));
    EXPECT_EQ(loaded.grants.entries[1], (GrantIpEntry{1, IpToLong("198.51.100.40")}));
    EXPECT_EQ(loaded.servers.entries[0].name, "north");
    EXPECT_EQ(loaded.servers.entries[0].end, 10);
    EXPECT_EQ(encodeConfigFile(loaded, kCodec), bytes);
}

TEST(ConfigFile, SavingALoadedFileGivesTheSameBytes)
{
    // A file from elsewhere may carry a host name the editor would refuse; saving it must
    // not shift the fields (upper-casing "\u00df" gives two letters).
    ConfigFile f;
    f.record = sampleRecord();
    const QByteArray base = encodeConfigFile(f, kCodec);
    QByteArray bytes = base;
    // Byte 0xDF upper-cases to two letters in Unicode. Encoding must still keep the host field at
    // 16 bytes, so the following fields stay in place. The saved field keeps 0xDF as one byte, and
    // the last byte comes back as a plain space.
    const QByteArray host = "ab\xdf" "cdefghijklmn\xa0"; // 16 bytes, CP1252
    bytes.replace(46, 16, host);
    ConfigFile loaded;
    QString error;
    ASSERT_TRUE(decodeConfigFile(bytes, kCodec, loaded, &error)) << qPrintable(error);
    const QByteArray saved = encodeConfigFile(loaded, kCodec);
    EXPECT_EQ(saved.mid(46, 16), QByteArray("AB\xdf" "CDEFGHIJKLMN "));
    ConfigFile again;
    ASSERT_TRUE(decodeConfigFile(saved, kCodec, again, &error));
    // Once saved, a second decode and encode gives the same bytes.
    EXPECT_EQ(encodeConfigFile(again, kCodec), saved);
}

TEST(ConfigFile, WrongFilesAreRefusedWholly)
{
    ConfigFile f;
    f.record = sampleRecord();
    f.grants.entries[0] = {3, IpToLong("198.51.100.30")};
    const QByteArray good = encodeConfigFile(f, kCodec);
    // Copies the good file with one byte changed.
    auto with = [&](int offset, quint8 value) {
        QByteArray b = good;
        b[offset] = char(value);
        return b;
    };
    struct Row { QByteArray bytes; const char *what; };
    // This file has one grant entry. Byte 110 is the grant count (at most 10 fit), and byte 120 is
    // the server count (at most 8 fit). A count that fits the list but needs more bytes than the
    // file holds is refused as well.
    const Row rows[] = {
        {good.left(112), "shorter than 113 bytes"},
        {QByteArray(), "empty"},
        {with(0, 0x94), "bad signature"},
        {with(110, 12), "more grant entries than the list holds"},
        {with(110, 2), "grant entries past the end"},
        {with(120, 9), "more server entries than the list holds"},
        {with(120, 1), "server entries past the end"},
    };
    for (const Row &row : rows) {
        ConfigFile into;
        into.record.host = "UNTOUCHED";
        QString error;
        EXPECT_FALSE(decodeConfigFile(row.bytes, kCodec, into, &error)) << row.what;
        EXPECT_EQ(error, "Wrong File Format!") << row.what;
        // On any refusal the target is left untouched, not partly filled.
        EXPECT_EQ(into.record.host, "UNTOUCHED") << row.what;
    }
}

TEST(ConfigFile, SaveReplacesAtomicallyAndReadReportsMissingFiles)
{
    testenv::TempConfig temp;
    const QString path = temp.path() + "/PLANT.CFG";
    ConfigFile f;
    f.record = sampleRecord();
    QString error;
    ASSERT_TRUE(WriteConfigFile(path, f, kCodec, &error)) << error.toStdString();
    f.record.host = "SECOND";
    ASSERT_TRUE(WriteConfigFile(path, f, kCodec, &error));
    ConfigFile back;
    ASSERT_TRUE(ReadConfigFile(path, kCodec, back, &error));
    EXPECT_EQ(back.record.host.trimmed(), "SECOND");
    // After replacing the file twice, only PLANT.CFG is left in the directory, with no temporary
    // file beside it.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files).size(), 1); // no temporary left

    EXPECT_FALSE(WriteConfigFile(temp.path() + "/no/such/dir/X.CFG", f, kCodec, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(ReadConfigFile(temp.path() + "/missing.CFG", kCodec, back, &error));
    // A failed read leaves the record from the previous successful read in place.
    EXPECT_EQ(back.record.host.trimmed(), "SECOND");
}

TEST(Editor, ValuesTheListsDoNotHoldAreWrittenBackAsRead)
{
    struct Row { qint16 protocol; qint32 baud; quint8 dataBits, parity; const char *entry; };
    const Row rows[] = {
        {4, 57600, 7, 2, "PW UDP"}, {7, 0, 7, 2, "code 7"}, {-1, 19200, 8, 0, "code -1"},
        {7, 9600, 8, 5, "code 7"},  {1, 57600, 8, 7, nullptr}, {2, -5, 5, 1, nullptr},
    };
    for (const Row &row : rows) {
        ModuleRecord r = sampleRecord();
        r.tcpMode = TcpServer;
        r.protocol = row.protocol;
        r.baudRate = row.baud;
        r.dataBits = row.dataBits;
        r.parity = row.parity;
        // 40000 stored in a signed 16-bit field is negative. editorValuesOf must still show it as
        // 40000.
        r.port = qint16(quint16(40000)); // above 32767: still no negative port
        const ModuleRecord before = r;
        EditorValues v = editorValuesOf(r, GrantIpList{});
        EXPECT_EQ(v.port, 40000);
        // A protocol code the list lacks is added as a last entry whose position maps back to that
        // code. Rows with a null entry are not checked here.
        const auto list = protocolList(r, false);
        if (row.entry) {
            EXPECT_EQ(list.back().text, row.entry);
            EXPECT_EQ(list.back().position, protocolPositionOfCode(row.protocol));
        }
        v.remark = "only this";
        // Only the remark changes. The record must return with every other value as read, apart
        // from the fields applyEditor always sets: reserved bytes, marker, and myLink and client,
        // which are 0 in server mode.
        applyEditor(r, v);
        ModuleRecord expected = before;
        expected.remark = "only this";
        expected.reserved1 = 0;
        expected.reserved2 = 1;
        expected.reserved3 = 0;
        expected.marker = kRecordMarker;
        expected.myLink = 0;
        expected.client = 0;
        EXPECT_EQ(r, expected) << row.protocol << " " << row.baud;
    }
    // MyLink keeps only the Oltan protocols; firmware 1.4.8 has no Modbus UDP, so a module on
    // it keeps its own entry.
    ModuleRecord old = sampleRecord();
    old.ver2 = 4;
    old.ver3 = 8;
    old.protocol = ProtoModbusUdp;
    // With MyLink only two protocols are offered. Without it, firmware 1.4.8 offers three, and the
    // module's Modbus UDP code is added as a fourth entry of its own.
    EXPECT_EQ(protocolList(old, true).size(), 2u);
    const auto list = protocolList(old, false);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].text, "Modbus UDP");
}

TEST(Editor, TypedNumbersAreWholeNumbersInTheirRange)
{
    struct Row { const char *text; int min, max; std::optional<int> value; };
    // Surrounding spaces are allowed. Signs, exponents, trailing text, empty text and values
    // outside the inclusive range are refused, including values that overflow int.
    const Row rows[] = {
        {"1000", 1, 65535, 1000}, {" 502 ", 1, 65535, 502}, {"65535", 1, 65535, 65535},
        {"1000x", 1, 65535, {}},  {"70000", 1, 65535, {}},  {"", 1, 65535, {}},
        {"0", 1, 65535, {}},      {"-1", 1, 65535, {}},     {"+5", 1, 65535, {}},
        {"1e3", 1, 65535, {}},    {"99999999999", 1, 65535, {}}, {"0", 0, 255, 0},
        {"256", 0, 255, {}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(wholeNumber(row.text, row.min, row.max), row.value) << row.text;

    GrantIpList grants;
    // An invalid size returns the message and leaves the grant entry unchanged.
    EXPECT_EQ(editGrantRow(grants, 0, "198.51.100.9", "4x"), "Size must be a whole number from 1 to 255!");
    EXPECT_EQ(editGrantRow(grants, 0, "198.51.100.9", "300"), "Size must be a whole number from 1 to 255!");
    EXPECT_EQ(grants.entries[0].size, 0);
    ServerList servers;
    EXPECT_EQ(editServerRow(servers, 0, "198.51.100.9", "1000x", "1", "2"),
              "Port must be a whole number from 1 to 65535!");
    EXPECT_EQ(editServerRow(servers, 0, "198.51.100.9", "70000", "1", "2"),
              "Port must be a whole number from 1 to 65535!");
    EXPECT_EQ(editServerRow(servers, 0, "198.51.100.9", "1000", "1", "300"),
              "End must be a whole number from 0 to 255!");
    EXPECT_EQ(servers.entries[0].ip, 0u);
    // An empty message means the row was stored. Until then the server entry kept its zero
    // address.
    EXPECT_EQ(editServerRow(servers, 0, "198.51.100.9", "1000", "1", "2"), "");
    EXPECT_EQ(servers.entries[0].port, 1000);
}
