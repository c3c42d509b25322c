#include "modcfg/icmpsocket.h"

#include "modcfg/icmppacket.h"
#include "modcfg/message.h"
#include "modcfg/texts.h"

#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace modcfg {

namespace {

// intSeq: one counter for the whole run, as the module sees it.
quint16 g_sequence = 0;

int openSocket(int type, int *error)
{
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    *error = fd < 0 ? errno : 0;
    return fd;
}

} // namespace

QString icmpUnavailableMessage(int datagramErrno, int rawErrno)
{
    QFile range("/proc/sys/net/ipv4/ping_group_range");
    QString rangeText = "?";
    if (range.open(QIODevice::ReadOnly))
        rangeText = QString::fromLatin1(range.readAll()).simplified();
    return texts::text(texts::IcmpUnavailable) +
           QStringLiteral(" [group %1 outside ping_group_range \"%2\": %3; raw socket: %4]")
               .arg(::getgid())
               .arg(rangeText, QString::fromLocal8Bit(std::strerror(datagramErrno)),
                    QString::fromLocal8Bit(std::strerror(rawErrno)));
}

IcmpSocket::IcmpSocket(QObject *parent) : QObject(parent) {}

IcmpSocket::~IcmpSocket() { close(); }

bool IcmpSocket::open(QString *error)
{
    close();
    int dgramError = 0, rawError = 0;
    m_fd = openSocket(SOCK_DGRAM, &dgramError);
    m_kind = Kind::Datagram;
    if (m_fd < 0) {
        m_fd = openSocket(SOCK_RAW, &rawError);
        m_kind = Kind::Raw;
    }
    if (m_fd < 0) {
        m_kind = Kind::Closed;
        if (error)
            *error = icmpUnavailableMessage(dgramError, rawError);
        return false;
    }
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // A broadcast is answered by every module at once; room for a few hundred replies.
    const int room = 1 << 20;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    m_notifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &IcmpSocket::readPending);
    m_replies.clear();
    m_sent.clear();
    m_ignored = 0;
    return true;
}

void IcmpSocket::close()
{
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_kind = Kind::Closed;
}

bool IcmpSocket::send(quint32 address, const QByteArray &payload, QString *error)
{
    if (m_fd < 0) {
        if (error)
            *error = texts::text(texts::IcmpSendFailed);
        return false;
    }
    // The datagram socket's kernel puts in an identifier of its own and hands the socket only
    // the replies that carry it.
    const quint16 sequence = g_sequence++;
    const QByteArray packet = buildEchoRequest(identifier(), sequence, payload);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ipToHostOrder(address));
    const ssize_t sent = ::sendto(m_fd, packet.constData(), size_t(packet.size()), 0,
                                  reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent != packet.size()) {
        if (error)
            *error = texts::text(texts::IcmpSendFailed) + " (" +
                     QString::fromLocal8Bit(std::strerror(errno)) + ")";
        return false;
    }
    m_sent.append(sequence);
    return true;
}

quint16 IcmpSocket::identifier()
{
    // The upper half of the process id, which modules used to see, is 0 for nearly every
    // process; the lower half tells this program's requests from another's.
    return quint16(quint32(::getpid()) & 0xFFFF);
}

void IcmpSocket::readPending()
{
    char buffer[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0)
            break;
        const QByteArray packet(buffer, int(n));
        const bool raw = m_kind == Kind::Raw;
        const auto message = moduleReplyOf(packet, raw);
        const auto echo = splitEchoPacket(packet, raw);
        const quint32 sender = ipFromHostOrder(ntohl(from.sin_addr.s_addr));
        // An answer to this socket's request: its sequence number, its identifier (the datagram
        // socket's kernel has checked that one), and, for a unicast exchange, its target.
        if (!message || !echo || !m_sent.contains(echo->sequence) ||
            (raw && echo->identifier != identifier()) || (m_onlyFrom != 0 && sender != m_onlyFrom)) {
            ++m_ignored;
            continue;
        }
        m_replies.append({*message, sender, echo->sequence});
        emit replyQueued();
    }
}

bool IcmpSocket::waitForReply(int timeoutMs)
{
    if (!m_replies.isEmpty())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &IcmpSocket::replyQueued, &loop, &QEventLoop::quit);
    deadline.start(timeoutMs);
    loop.exec();
    return !m_replies.isEmpty();
}

void IcmpSocket::collectFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

QList<ModuleReply> IcmpSocket::takeReplies()
{
    QList<ModuleReply> replies;
    replies.swap(m_replies);
    return replies;
}

} // namespace modcfg
