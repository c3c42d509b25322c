/*
 * Runs one configuration command at a time against a module through m_link's transact and turns
 * the reply into an Outcome. Each command clears the last message, sizes a zeroed request from the
 * command's layout and fills it, then sends it. The reply goes through checked() or the
 * list-specific checks. Every failure passes through fail(), which records the text and, when
 * m_show is set, shows it. testThroughModule is separate: it sends a fixed test frame to a
 * module's data port over UDP or TCP and judges the answer.
 */
#include "modcfg/client.h"

#include "modcfg/texts.h"

#include "platform/messages.h"
#include "platform/waits.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QUdpSocket>

namespace modcfg {

namespace {
// This size is used only until a command's layout supplies its own send size.
constexpr int kDefaultRequestSize = 137;
} // namespace

ModuleClient::ModuleClient(const TextCodec &codec, const LinkTiming &timing)
    : m_codec(codec), m_link(timing), m_request(kDefaultRequestSize, '\0')
{
}

QByteArray &ModuleClient::request(int code)
{
    const CommandLayout *layout = commandLayout(code);
    // A command with no layout, or one whose send size is not positive, reuses the size of the
    // previous request. The buffer is always returned zero-filled.
    const int size = layout && layout->sendSize > 0 ? layout->sendSize : int(m_request.size());
    m_request = QByteArray(size, '\0');
    return m_request;
}

Outcome ModuleClient::fail(Outcome outcome, const QString &message)
{
    m_lastMessage = message;
    // An empty message is recorded but never shown.
    if (m_show && !message.isEmpty())
        platform::showMessage(message, kCaption, platform::MessageIcon::Exclamation);
    return outcome;
}

Outcome ModuleClient::failedExchange(const Target &target, const Exchange &ex, bool serialHint)
{
    // A serial module that kept refusing (its status byte was not exactly 0x80) is reported by
    // its last reply: wrong password, data not enough, or the error number.
    QString refusal;
    if (target.serial() && !CheckReply(ex.reply, &refusal) && !refusal.isEmpty())
        return fail(classifyReply(ex.reply) == ReplyStatus::WrongPassword ? Outcome::WrongPassword
                                                                          : Outcome::Refused,
                    refusal);
    // A carrier failure is reported as Refused. Any other failed exchange is NoResponse, and on a
    // serial target a hint is appended when the caller asks for one.
    QString message = ex.error;
    if (serialHint && target.serial() && !ex.carrierFailed)
        message += "\r\n" + texts::text(texts::SerialHint);
    return fail(ex.carrierFailed ? Outcome::Refused : Outcome::NoResponse, message);
}

Outcome ModuleClient::checked(const Target &target, const Exchange &ex)
{
    // A failed exchange never gets the serial hint here. The hint is added only by the read
    // commands that pass true.
    if (!ex.ok)
        return failedExchange(target, ex, false);
    QString message;
    if (CheckReply(ex.reply, &message))
        return Outcome::Done;
    const bool wrongPassword = classifyReply(ex.reply) == ReplyStatus::WrongPassword;
    return fail(wrongPassword ? Outcome::WrongPassword : Outcome::Refused, message);
}

Outcome ModuleClient::readConfig(const Target &target, ModuleRecord &record, quint32 *sender)
{
    m_lastMessage.clear();
    QByteArray &req = request(CmdReadConfig);
    const Exchange ex = m_link.transact(target, CmdReadConfig, req);
    if (!ex.ok)
        return failedExchange(target, ex, true);
    QString message;
    // A failed check that gives no message does not stop the read. In that case only the parse
    // decides whether the reply is usable.
    if (!CheckReply(ex.reply, &message) && !message.isEmpty())
        return fail(classifyReply(ex.reply) == ReplyStatus::WrongPassword ? Outcome::WrongPassword
                                                                          : Outcome::Refused,
                    message);
    // The parse works on a copy, so the caller's record changes only after a full success.
    ModuleRecord read = record;
    if (!parseConfigReply(ex.reply, m_codec, read))
        return fail(Outcome::Refused, texts::text(texts::ReceiveDataWrong));
    if (!target.serial())
        read.ip = ex.sender;
    record = read;
    // For a serial target, `sender` receives the address read from the record. Otherwise it
    // receives the reply's sender address.
    if (sender)
        *sender = target.serial() ? read.ip : ex.sender;
    return Outcome::Done;
}

Outcome ModuleClient::writeConfig(const Target &target, const ModuleRecord &record,
                                  const QString &password)
{
    m_lastMessage.clear();
    QByteArray &req = request(CmdWriteConfig);
    // The built request replaces the zeroed buffer entirely, so its size comes from
    // buildWriteRequest and not from the layout. The two list writes below do the same.
    req = buildWriteRequest(record, password, m_codec);
    return checked(target, m_link.transact(target, CmdWriteConfig, req));
}

Outcome ModuleClient::changePassword(const Target &target, const QString &oldPassword,
                                     const QString &newPassword)
{
    m_lastMessage.clear();
    QByteArray &req = request(CmdChangePassword);
    // The old password goes into bytes 8..15 and the new one into bytes 16..23.
    putPassword(req, 8, 15, oldPassword);
    putPassword(req, 16, 23, newPassword);
    return checked(target, m_link.transact(target, CmdChangePassword, req));
}

Outcome ModuleClient::readPassword(int com, QString *password)
{
    m_lastMessage.clear();
    const Target target{com, 0};
    QByteArray &req = request(CmdReadPassword);
    const Exchange ex = m_link.transact(target, CmdReadPassword, req);
    const Outcome outcome = checked(target, ex);
    if (outcome != Outcome::Done)
        return outcome;
    QByteArray bytes;
    // The password is bytes 8..15 up to the first zero, read as Latin-1. A reply holding "abc",
    // then 0, in those bytes gives "abc".
    for (int i = 8; i < 16 && i < ex.reply.size() && ex.reply[i] != '\0'; ++i)
        bytes.append(ex.reply[i]);
    if (password)
        *password = QString::fromLatin1(bytes);
    return Outcome::Done;
}

Outcome ModuleClient::readGrantList(const Target &target, GrantIpList &list)
{
    m_lastMessage.clear();
    QByteArray &req = request(CmdReadGrantList);
    const Exchange ex = m_link.transact(target, CmdReadGrantList, req);
    if (!ex.ok)
        return failedExchange(target, ex, true);
    QString message;
    // A list reply that fails its check is always reported as Refused and never as WrongPassword.
    if (!CheckModeReply(ex.reply, ModeReplyKind::GrantList, &message))
        return fail(Outcome::Refused, message);
    list = modcfg::readGrantList(ex.reply);
    return Outcome::Done;
}

Outcome ModuleClient::writeGrantList(const Target &target, const GrantIpList &list,
                                     const QString &password)
{
    m_lastMessage.clear();
    QByteArray &req = request(CmdWriteGrantList);
    req = buildGrantRequest(list, password);
    return checked(target, m_link.transact(target, CmdWriteGrantList, req));
}

Outcome ModuleClient::readServerList(const Target &target, ServerList &list)
{
    m_lastMessage.clear();
    QByteArray &req = request(CmdReadServerList);
    const Exchange ex = m_link.transact(target, CmdReadServerList, req);
    if (!ex.ok)
        return failedExchange(target, ex, true);
    QString message;
    if (!CheckModeReply(ex.reply, ModeReplyKind::ServerList, &message))
        return fail(Outcome::Refused, message);
    list = modcfg::readServerList(ex.reply, m_codec);
    return Outcome::Done;
}

Outcome ModuleClient::writeServerList(const Target &target, const ServerList &list,
                                      const QString &password)
{
    m_lastMessage.clear();
    QByteArray &req = request(CmdWriteServerList);
    req = buildServerRequest(list, password, m_codec);
    return checked(target, m_link.transact(target, CmdWriteServerList, req));
}

Outcome ModuleClient::setLinkSpeed(int com, bool autoNegotiation)
{
    m_lastMessage.clear();
    const Target target{com, 0};
    QByteArray &req = request(CmdSetLinkSpeed);
    // Bytes 8 and 10 are set to 1 for auto-negotiation. Otherwise the whole request stays zero.
    if (autoNegotiation) {
        req[8] = 1;
        req[10] = 1;
    }
    const Exchange ex = m_link.transact(target, CmdSetLinkSpeed, req);
    // Only the exchange itself is checked; the reply's contents are not examined.
    return ex.ok ? Outcome::Done : failedExchange(target, ex, false);
}

// --- the link test ---------------------------------------------------------------------------

namespace {

// Each test makes up to 3 tries with 500 ms each, so an exchange can take about 1.5 s. A TCP test
// may wait another 500 ms first for the connection.
constexpr int kTestTries = 3, kTestWaitMs = 500, kConnectWaitMs = 500;
const QByteArray kLinkFrame = QByteArray("\x02" "00501C0002" "\x03" "FE");
const QByteArray kModbusRequest = QByteArray::fromHex("000A00000006000300000002");

// A link answer needs at least 3 bytes, with the first byte and the third byte from the end equal
// to the values tested. A Modbus answer is judged by its second byte alone.
bool linkAnswerGood(const QByteArray &a)
{
    return a.size() >= 3 && a[0] == '\x06' && a[a.size() - 3] == '\x03';
}
bool modbusAnswerGood(const QByteArray &a) { return a.size() >= 2 && quint8(a[1]) == 0x0A; }

template <typename Socket, typename Send, typename Read>
bool tryExchange(Socket &socket, Send send, Read read, bool (*good)(const QByteArray &))
{
    for (int i = 0; i < kTestTries; ++i) {
        send();
        // Pieces read during one try are joined into a single answer. The answer starts empty
        // again on each new try.
        QByteArray answer;
        platform::waitUntil(
            [&] {
                answer += read();
                // A stream answer may come in pieces; wait until it makes sense or time is up.
                return good(answer);
            },
            kTestWaitMs, true);
        if (good(answer))
            return true;
        (void)socket;
    }
    return false;
}

} // namespace

bool testThroughModule(quint32 ip, int protocolCode, int port, QString *detail)
{
    const QHostAddress address(ipToHostOrder(ip));
    const bool modbus = protocolCode == ProtoModbusTcp || protocolCode == ProtoModbusUdp;
    const QByteArray request = modbus ? kModbusRequest : kLinkFrame;
    auto good = modbus ? modbusAnswerGood : linkAnswerGood;
    if (protocolCode == ProtoOltanUdp || protocolCode == ProtoModbusUdp) {
        QUdpSocket udp;
        // Connecting a UDP socket only sets the default peer, which write() needs. All pending
        // datagrams are then joined into one answer.
        udp.connectToHost(address, quint16(port));
        return tryExchange(
            udp, [&] { udp.write(request); },
            [&] {
                QByteArray all;
                while (udp.hasPendingDatagrams())
                    all += udp.receiveDatagram().data();
                return all;
            },
            good);
    }
    if (protocolCode == ProtoOltanTcp || protocolCode == ProtoModbusTcp) {
        QTcpSocket tcp;
        tcp.connectToHost(address, quint16(port));
        // If the connection is not up within 500 ms, the test gives up before any exchange. This
        // is the only failure that sets `detail` to "Connect Fail!".
        if (!platform::waitUntil([&] { return tcp.state() == QAbstractSocket::ConnectedState; },
                                 kConnectWaitMs, true)) {
            if (detail)
                *detail = "Connect Fail!";
            return false;
        }
        return tryExchange(
            tcp, [&] { tcp.write(request); }, [&] { return tcp.readAll(); }, good);
    }
    // Protocol codes other than the four handled above are not tested. When the tries get no good
    // answer, `detail` is left as it was.
    if (detail)
        *detail = "The protocol " + protocolName(protocolCode) + " cannot be tested.";
    return false;
}

} // namespace modcfg
