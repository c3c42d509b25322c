#pragma once

// The network carrier: configuration messages as ICMP echo payloads. An unprivileged ICMP
// datagram socket is tried first (users in net.ipv4.ping_group_range; the kernel then owns the
// identifier), then a raw ICMP socket (root or CAP_NET_RAW). Replies are read when the socket
// signals them (QSocketNotifier), never by polling; only module replies are kept (see
// moduleReplyOf), and of them only the answers to this socket's own requests: a raw socket sees
// every echo reply that reaches the host, also those meant for other programs.

#include <QByteArray>
#include <QList>
#include <QObject>

class QSocketNotifier;

namespace modcfg {

struct ModuleReply {
    QByteArray message;
    quint32 sender = 0; // first octet in the lowest byte
    quint16 sequence = 0;
};

class IcmpSocket : public QObject
{
    Q_OBJECT
public:
    enum class Kind { Closed, Datagram, Raw };

    explicit IcmpSocket(QObject *parent = nullptr);
    ~IcmpSocket() override;

    // False with one message naming the missing permission when neither socket opens.
    bool open(QString *error);
    void close();
    Kind kind() const { return m_kind; }

    // Sends one echo request carrying `payload` to `address`. False with the reason. The
    // sequence numbers run on across sockets, so a late answer to an earlier exchange is never
    // taken for the answer to this one.
    bool send(quint32 address, const QByteArray &payload, QString *error);
    // Keeps only replies from `address` (a unicast exchange); 0 takes every sender (a probe).
    void acceptOnlyFrom(quint32 address) { m_onlyFrom = address; }
    // The identifier of the raw socket's requests: the process's own, so two programs never
    // share one.
    static quint16 identifier();

    // Waits, serving events, until a module reply is queued or `timeoutMs` has passed.
    bool waitForReply(int timeoutMs);
    // Serves events for `ms` milliseconds, collecting every reply that arrives meanwhile.
    void collectFor(int ms);
    QList<ModuleReply> takeReplies();
    bool hasReplies() const { return !m_replies.isEmpty(); }
    // Echo packets read and dropped because they were no module reply.
    int ignoredCount() const { return m_ignored; }

signals:
    void replyQueued();

private:
    void readPending();

    int m_fd = -1;
    Kind m_kind = Kind::Closed;
    QList<quint16> m_sent; // sequence numbers of this socket's requests
    quint32 m_onlyFrom = 0;
    QSocketNotifier *m_notifier = nullptr;
    QList<ModuleReply> m_replies;
    int m_ignored = 0;
};

// The message for when no ICMP socket opens: which sysctl or capability is missing.
QString icmpUnavailableMessage(int datagramErrno, int rawErrno);

} // namespace modcfg
