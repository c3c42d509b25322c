/*
 * Puts the modules on the network. openIcmp opens a raw socket that receives incoming ICMP and a
 * second raw socket for sending. A notifier then runs onIcmp, which drains the receive socket and
 * offers each echo request's payload to every module whose answersTo accepts the destination. Each
 * reply goes out as an echo reply with a hand-built IPv4 header whose source is the answering
 * module's address. openNetBios binds a UDP socket, and onNameQuery answers each query with the
 * address of every module whose host name matches. The module list is held by reference and must
 * outlive the responder.
 */
#include "netresponder.h"

#include "modcfg/icmppacket.h"
#include "modcfg/message.h"
#include "modcfg/namequery.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace enetsim {

using namespace modcfg;

namespace {

// Returns milliseconds since the first call, from a monotonic clock started on that call;
// ModuleModel only compares these values with each other.
qint64 nowMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock.elapsed();
}

} // namespace

NetResponder::NetResponder(std::vector<std::unique_ptr<ModuleModel>> &modules, QObject *parent)
    : QObject(parent), m_modules(modules)
{
}

NetResponder::~NetResponder()
{
    // The notifier is deleted before the descriptor it watches is closed.
    delete m_notifier;
    for (int fd : {m_receive, m_send})
        if (fd >= 0)
            ::close(fd);
}

bool NetResponder::openIcmp(QString *error)
{
    // The ICMP socket delivers incoming ICMP packets together with their IPv4 header. An
    // IPPROTO_RAW socket sends packets that carry their own header, which lets a reply leave from
    // any module's address. Non-blocking mode lets onIcmp read until the queue is empty.
    m_receive = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    m_send = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    // If only one of the two opened, that one stays open until the destructor closes it.
    if (m_receive < 0 || m_send < 0) {
        if (error)
            *error = QStringLiteral("raw ICMP socket: %1 (needs root or CAP_NET_RAW)")
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Asks for a 4 MiB receive buffer for bursts of requests. SO_RCVBUFFORCE needs CAP_NET_ADMIN
    // and its result is not checked, so the default size may remain.
    const int size = 4 << 20;
    ::setsockopt(m_receive, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // SO_BROADCAST keeps sendto from refusing a broadcast destination.
    const int on = 1;
    ::setsockopt(m_send, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    m_notifier = new QSocketNotifier(qintptr(m_receive), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NetResponder::onIcmp);
    return true;
}

bool NetResponder::openNetBios(quint16 port, QString *error)
{
    m_netbios = new QUdpSocket(this);
    // ShareAddress lets other sockets bind the same port.
    if (!m_netbios->bind(QHostAddress::AnyIPv4, port, QUdpSocket::ShareAddress)) {
        if (error)
            *error = "NetBIOS port: " + m_netbios->errorString();
        return false;
    }
    connect(m_netbios, &QUdpSocket::readyRead, this, &NetResponder::onNameQuery);
    return true;
}

void NetResponder::onIcmp()
{
    char buffer[2048];
    // Reads until recv fails, normally with EAGAIN once the queue is empty, so one notification
    // handles every queued packet.
    for (;;) {
        const ssize_t n = ::recv(m_receive, buffer, sizeof buffer, 0);
        if (n < 0)
            break;
        const QByteArray packet(buffer, int(n));
        const auto echo = splitEchoPacket(packet, true);
        // Type 8 is an echo request. The 20-byte minimum covers the IPv4 header fields read next:
        // the source at 12 and the destination at 16.
        if (!echo || echo->type != 8 || packet.size() < 20)
            continue;
        const quint32 source = readIp(packet, 12);
        const quint32 destination = readIp(packet, 16);
        // Every echo request is counted, including those that carry no configuration message.
        ++m_requests;
        if (m_log && hasSignature(echo->payload)) {
            std::printf("request %d from %s to %s\n", int(readU16(echo->payload, 4)),
                        qPrintable(LongToIp(source)), qPrintable(LongToIp(destination)));
            std::fflush(stdout);
        }
        // Every module that accepts the destination answers, so a broadcast request gets one reply
        // per module. Each reply leaves from that module's address and repeats the request's
        // identifier and sequence.
        for (auto &module : m_modules) {
            if (!module->answersTo(destination))
                continue;
            const auto reply = module->respond(echo->payload, nowMs());
            if (reply)
                sendEchoReply(module->state().record.ip, source, echo->identifier,
                              echo->sequence, *reply);
        }
    }
}

void NetResponder::sendEchoReply(quint32 from, quint32 to, quint16 id, quint16 seq,
                                 const QByteArray &message)
{
    // The reply is built as a request and then altered: the type becomes 0, the checksum field is
    // zeroed because it is part of what is summed, and the new sum is written low byte first. An
    // empty build means there is nothing to send.
    QByteArray icmp = buildEchoRequest(id, seq, message);
    if (icmp.isEmpty())
        return;
    icmp[0] = 0; // echo reply
    icmp[2] = icmp[3] = 0;
    const quint16 sum = internetChecksum(icmp);
    icmp[2] = char(sum & 0xFF);
    icmp[3] = char(sum >> 8);

    // In the IPv4 header, 0x45 means version 4 with a five-word header and no options. The
    // identification and header checksum stay zero; Linux fills in both for raw sockets that send
    // their own header.
    QByteArray ip(20, '\0');
    ip[0] = 0x45;
    ip[8] = 64; // TTL
    ip[9] = IPPROTO_ICMP;
    writeU16(ip, 2, quint16(20 + icmp.size()));
    writeIp(ip, 12, from);
    writeIp(ip, 16, to);
    const QByteArray packet = ip + icmp;
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    // The result of sendto is not checked, so a failed reply is simply lost.
    dest.sin_addr.s_addr = htonl(ipToHostOrder(to));
    ::sendto(m_send, packet.constData(), size_t(packet.size()), 0,
             reinterpret_cast<const sockaddr *>(&dest), sizeof dest);
}

void NetResponder::onNameQuery()
{
    while (m_netbios->hasPendingDatagrams()) {
        const QNetworkDatagram d = m_netbios->receiveDatagram();
        // Datagrams from which queriedName yields no name get no answer.
        const QString name = queriedName(d.data());
        if (name.isEmpty())
            continue;
        for (auto &module : m_modules) {
            const ModuleRecord &r = module->state().record;
            // Host names are compared trimmed and without regard to case, so "enet2" finds ENET2.
            // Several modules with the same name each answer, to the sender's address and port.
            if (r.host.trimmed().compare(name, Qt::CaseInsensitive) == 0)
                m_netbios->writeDatagram(buildNameAnswer(d.data(), r.ip), d.senderAddress(),
                                         quint16(d.senderPort()));
        }
    }
}

} // namespace enetsim
