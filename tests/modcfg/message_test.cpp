// Message building, the reply checks, conversions and text fields.

#include "modcfg/message.h"
#include "modcfg/icmppacket.h"
#include "modcfg/namequery.h"
#include "modcfg/textcodec.h"
#include "modcfg/discovery.h"
#include "modcfg/settings.h"
#include "modcfg/transport.h"

#include "support/testenv.h"

#include <gtest/gtest.h>

using namespace modcfg;

namespace {

// Builds a zero-filled reply of size bytes, 16 by default, with the header for command 0 and
// status at offset 4.
QByteArray reply(quint16 status, int size = 16)
{
    QByteArray r(size, '\0');
    putHeader(r, 0);
    writeU16(r, 4, status);
    return r;
}

} // namespace

TEST(Commands, TableGivesSizesLengthsAndTimeouts)
{
    // Each row gives a command code, its network payload length, its send size and its serial
    // timeout.
    struct Row { int code, networkLength, sendSize, timeoutMs; };
    const Row rows[] = {
        {1, 136, 137, 100}, {2, 134, 135, 750}, {5, 0, 0, 100},     {6, 136, 0, 750},
        {7, 136, 0, 100},   {8, 136, 137, 100}, {11, 212, 221, 100}, {12, 212, 213, 750},
        {14, 0, 137, 750},
    };
    for (const Row &row : rows) {
        const CommandLayout *layout = commandLayout(row.code);
        ASSERT_NE(layout, nullptr) << row.code;
        EXPECT_EQ(layout->networkLength, row.networkLength) << row.code;
        EXPECT_EQ(layout->sendSize, row.sendSize) << row.code;
        EXPECT_EQ(serialTimeoutMs(row.code), row.timeoutMs) << row.code;
    }
    // serialTimeoutMs answers for code 4, which has no row here. Code 3 has no layout at all.
    EXPECT_EQ(serialTimeoutMs(4), 750);
    EXPECT_EQ(commandLayout(3), nullptr);
}

TEST(Commands, HeaderAndNetworkPayload)
{
    QByteArray request(137, '\x55');
    putHeader(request, CmdReadServerList);
    // putHeader fills the first 8 bytes, checked here as hex.
    EXPECT_EQ(request.left(8).toHex(), "26204393000b0100");
    // A 137-byte request gives a payload of exactly 136 bytes.
    const QByteArray payload = networkPayload(request, 136);
    EXPECT_EQ(payload.size(), 136);
    // Input shorter than the length is padded with zero bytes up to it.
    EXPECT_EQ(networkPayload(QByteArray(10, 'x'), 12), QByteArray(10, 'x') + QByteArray(2, '\0'));
}

TEST(CheckReply, StatusWordTable)
{
    struct Row { quint16 status; ReplyStatus kind; bool good; const char *message; };
    // A status without the high bit set is not a reply. 0x8001 and 0x80FF are good, 0x81xx and
    // 0x85xx mean a wrong password, and 0x84xx means too little data. Any other status is shown as
    // a signed 16-bit number: 0x8200 is 33280 - 65536 = -32256.
    const Row rows[] = {
        {0x0001, ReplyStatus::NotReply, false, ""},
        {0x8001, ReplyStatus::Good, true, ""},
        {0x80FF, ReplyStatus::Good, true, ""},
        {0x8101, ReplyStatus::WrongPassword, false,
         "Wrong Password! Please setup password then retry."},
        {0x8500, ReplyStatus::WrongPassword, false,
         "Wrong Password! Please setup password then retry."},
        {0x8400, ReplyStatus::NotEnoughData, false, "The data is not enough!"},
        {0x8200, ReplyStatus::GeneralError, false, "Error!(-32256)"},
        {0xC000, ReplyStatus::GeneralError, false, "Error!(-16384)"},
    };
    for (const Row &row : rows) {
        // Seeded with "unset" so the test sees CheckReply clear the message for good replies and
        // non-replies.
        QString message = "unset";
        EXPECT_EQ(classifyReply(reply(row.status)), row.kind) << Hex4(row.status).toStdString();
        EXPECT_EQ(CheckReply(reply(row.status), &message), row.good);
        EXPECT_EQ(message, QString::fromUtf8(row.message)) << Hex4(row.status).toStdString();
    }
    QString message;
    // A 5-byte reply ends before the second byte of the status word at offset 4. It is refused and
    // leaves the message empty.
    EXPECT_FALSE(CheckReply(QByteArray("\x26\x20\x43\x93\x80", 5), &message));
    EXPECT_TRUE(message.isEmpty());
}

TEST(CheckReply, ModeDialogVariants)
{
    QString m;
    // 0x0007 lacks the reply bit and reads as "Remote no response!". An unsupported command is
    // shown in signed decimal for GrantList (0x8207 is -32249) but as H and four hex digits for
    // ServerList.
    EXPECT_FALSE(CheckModeReply(reply(0x0007), ModeReplyKind::GrantList, &m));
    EXPECT_EQ(m, "Remote no response!");
    EXPECT_FALSE(CheckModeReply(reply(0x8207), ModeReplyKind::GrantList, &m));
    EXPECT_EQ(m, "Not Support this Command! (-32249)");
    EXPECT_FALSE(CheckModeReply(reply(0x820B), ModeReplyKind::ServerList, &m));
    EXPECT_EQ(m, "Not Support this Command! (H820B)");
    EXPECT_TRUE(CheckModeReply(reply(0x800B), ModeReplyKind::ServerList, &m));
}

TEST(Conversions, AddressesAndHex)
{
    bool ok = false;
    // The first octet goes into the low byte: 198 is C6 at the bottom and 7 is 07 at the top of
    // 0x076433C6.
    EXPECT_EQ(IpToLong("198.51.100.7", &ok), 0x076433C6u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(LongToIp(0x076433C6u), "198.51.100.7");
    EXPECT_EQ(IpToLong("0.0.0.0", &ok), 0u);
    // Malformed text also gives 0, so only ok tells it apart from 0.0.0.0.
    for (const char *bad : {"", "1.2.3", "1.2.3.256", "a.b.c.d", "1..2.3"}) {
        EXPECT_EQ(IpToLong(bad, &ok), 0u) << bad;
        EXPECT_FALSE(ok) << bad;
    }
    QByteArray b(4, '\0');
    writeIp(b, 0, IpToLong("10.1.2.3"));
    EXPECT_EQ(b.toHex(), "0a010203");
    EXPECT_EQ(Hex2(0xA), "0A");
    EXPECT_EQ(Hex4(0x1B), "001B");
    EXPECT_EQ(Hex8(0x26204393), "26204393");
    // The one byte present lands in the high half, so readU16 reads the high byte first.
    EXPECT_EQ(readU16(QByteArray("\x01", 1), 0), 0x0100); // past the end reads zero
}

TEST(TextFields, SingleAndDoubleByteCodePages)
{
    const TextCodec latin("CP1252");
    QByteArray field(20, '\x7f');
    // "Café" is four bytes in CP1252, followed by a terminating zero inside the field.
    latin.putFieldText(field, 2, 16, "Caf\u00e9");
    EXPECT_EQ(field.mid(2, 5), QByteArray("Caf\xe9\0", 5));
    EXPECT_EQ(latin.getFieldText(field, 2, 16), "Caf\u00e9");

    const TextCodec big5("CP950");
    ASSERT_TRUE(big5.isDoubleByte());
    QByteArray buffer(16, '\0');
    big5.putFieldText(buffer, 0, 16, QString::fromUtf8("A中B"));
    EXPECT_EQ(buffer.left(5), QByteArray("A\xa4\xa4" "B\0", 5)); // the double-byte character takes two
    EXPECT_EQ(big5.getFieldText(buffer, 0, 16), QString::fromUtf8("A中B"));

    // A text longer than its field is cut at the field, never beyond, and never inside a
    // double-byte character.
    QByteArray tight(6, '\x11');
    // "AB" and one double-byte character fill the 4-byte field exactly. No terminator is written,
    // and bytes 4 and 5 keep 0x11.
    big5.putFieldText(tight, 0, 4, QString::fromUtf8("AB中中"));
    EXPECT_EQ(tight, QByteArray("AB\xa4\xa4\x11\x11", 6));
    // The second character would need bytes 2 and 3 of a 3-byte field, so writing stops after "AB"
    // and the terminator takes byte 2.
    big5.putFieldText(tight, 0, 3, QString::fromUtf8("AB中"));
    EXPECT_EQ(tight.left(3), QByteArray("AB\0", 3));

    // A lead byte at the end of the field or the buffer reads nothing past it.
    EXPECT_EQ(big5.getFieldText(QByteArray("AB\xa4", 3), 0, 16), "AB");
    // Read from offset 4 of a 6-byte buffer, a 16-byte field gives only the two bytes that exist.
    EXPECT_EQ(latin.getFieldText(QByteArray("ABCDEF"), 4, 16), "EF");
}

TEST(TextFields, CodePageFromLocale)
{
    EXPECT_EQ(defaultCodePage("zh_TW"), "CP950");
    EXPECT_EQ(defaultCodePage("zh_HK"), "CP950");
    EXPECT_EQ(defaultCodePage("zh_CN"), "CP936");
    EXPECT_EQ(defaultCodePage("de_DE"), "CP1252");
    // An unknown code page falls back to CP1252.
    EXPECT_EQ(TextCodec("no-such-page").codePage(), "CP1252");
}

TEST(Icmp, ChecksumAndEchoRequest)
{
    // RFC 1071's example: the checksum 220D (bytes 22 0D) taken low byte first.
    EXPECT_EQ(internetChecksum(QByteArray::fromHex("0001f203f4f5f6f7")), 0x0d22);
    // buildEchoRequest adds an 8-byte header, so 136 payload bytes give 144. Type 8 marks an echo
    // request.
    const QByteArray packet = buildEchoRequest(0, 3, QByteArray(136, '\x01'));
    ASSERT_EQ(packet.size(), 144);
    EXPECT_EQ(quint8(packet[0]), 8);
    EXPECT_EQ(internetChecksum(packet), 0); // a packet with its checksum sums to zero
    EXPECT_EQ(buildEchoRequest(0, 0, QByteArray(212, '\0')).size(), 220);
    // 234 + 8 = 242 bytes, one more than the limit, so nothing is built.
    EXPECT_TRUE(buildEchoRequest(0, 0, QByteArray(234, '\0')).isEmpty()); // past 241 bytes
}

TEST(Icmp, OnlyModuleRepliesAreTaken)
{
    // A 125-byte module reply carrying the good status 0x8001.
    const QByteArray module = reply(0x8001, 125);
    QByteArray withoutSignature = module;
    withoutSignature[0] = 'X';
    QByteArray requestEcho = module;
    writeU16(requestEcho, 4, 0x0001); // the kernel's echo of our own request

    // Builds an echo packet with the payload and then overwrites its type. With ipHeader, an IPv4
    // header is put in front, as a raw socket delivers it.
    auto echo = [](quint8 type, const QByteArray &payload, bool ipHeader) {
        QByteArray p = buildEchoRequest(1, 2, payload);
        p[0] = char(type);
        if (ipHeader) {
            QByteArray ip(24, '\0');
            ip[0] = 0x46; // 24-byte header with an option
            p.prepend(ip);
        }
        return p;
    };
    struct Row { QByteArray packet; bool raw; bool taken; const char *what; };
    // Only type 0 with the signature and a reply status is taken. A raw packet's IP header is
    // skipped by its length field, and a packet too short for that field, or whose length is below
    // 20, is dropped.
    const Row rows[] = {
        {echo(0, module, true), true, true, "module reply through a raw socket"},
        {echo(0, module, false), false, true, "module reply through a datagram socket"},
        {echo(0, withoutSignature, true), true, false, "echo reply without the signature"},
        {echo(0, requestEcho, false), false, false, "kernel echo of the request"},
        {echo(8, module, false), false, false, "an echo request"},
        {QByteArray("\x45", 1), true, false, "a truncated packet"},
        {QByteArray(20, '\x41'), true, false, "a header length below 20"},
    };
    for (const Row &row : rows) {
        const auto taken = moduleReplyOf(row.packet, row.raw);
        EXPECT_EQ(taken.has_value(), row.taken) << row.what;
        if (taken) {
            // What is taken must equal the module bytes, with the IP and ICMP headers gone.
            EXPECT_EQ(*taken, module) << row.what;
        }
    }
}

TEST(NameQuery, RequestAndAnswer)
{
    // An empty name gives no query.
    EXPECT_TRUE(buildNameQuery("").isEmpty());
    const QByteArray q = buildNameQuery("PLANT7");
    // 12 header bytes, a length byte of 32 and 32 encoded characters (two per name byte, the name
    // padded) make 45. The last 5 bytes carry the terminator, type 0x20 and class 1.
    ASSERT_EQ(q.size(), 50);
    EXPECT_EQ(q.left(12).toHex(), "000001100001000000000000");
    EXPECT_EQ(quint8(q[12]), 32);
    EXPECT_EQ(q.mid(13, 4), "FAEM"); // 'P' = 0x50, 'L' = 0x4C
    EXPECT_EQ(q.mid(45).toHex(), "0000200001");
    EXPECT_EQ(queriedName(q), "PLANT7");
    const QByteArray answer = buildNameAnswer(q, IpToLong("198.51.100.20"));
    EXPECT_EQ(parseNameAnswer(answer), "PLANT7");
    QByteArray negative = answer;
    negative[55] = 0;
    // A changed answer byte or an answer cut short gives no name.
    EXPECT_TRUE(parseNameAnswer(negative).isEmpty());
    EXPECT_TRUE(parseNameAnswer(answer.left(40)).isEmpty());
}

TEST(Discovery, NoInterfaceHoldingTheLocalAddressGivesZero)
{
    // TempConfig keeps the saved settings of this test apart from the others.
    testenv::TempConfig config;
    EXPECT_EQ(broadcastAddressOf(IpToLong("198.51.100.77")), 0u);
    EXPECT_EQ(broadcastAddressOf(0), 0u);
    saveSetting(kKeyLocalAddress, "198.51.100.77");
    // With only a local address saved that no interface holds, there is no target. A saved
    // broadcast address is then used as it stands.
    EXPECT_EQ(LongToIp(intranetTarget()), "0.0.0.0");
    saveSetting(kKeyBroadcast, "198.51.100.255");
    EXPECT_EQ(LongToIp(intranetTarget()), "198.51.100.255");
    // Loopback's own address table works as any interface's.
    EXPECT_EQ(LongToIp(broadcastAddressOf(IpToLong("127.0.0.1"))), "127.255.255.255");
}

TEST(Discovery, AddressesThatAreNoModuleAreTold)
{
    testenv::TempConfig config;
    saveSetting(kKeyBroadcast, "198.51.100.255");
    struct Row { const char *address; bool module; };
    const Row rows[] = {
        {"0.0.0.0", false},        {"255.255.255.255", false}, {"224.0.0.1", false},
        {"239.255.255.250", false}, {"198.51.100.255", false}, // the configured broadcast
        {"198.51.100.20", true},   {"127.0.0.1", true},        {"223.255.255.254", true},
    };
    for (const Row &row : rows)
        EXPECT_EQ(notModuleAddress(IpToLong(row.address)).isEmpty(), row.module) << row.address;
    // The broadcast address of an interface's network (loopback's, where nothing else is up).
    EXPECT_FALSE(notModuleAddress(IpToLong("127.255.255.255")).isEmpty());
}
