#pragma once

// The simulator's network side: answers configuration messages carried by ICMP echo requests
// (a raw socket; run it in a network namespace whose kernel echo replies are switched off,
// net.ipv4.icmp_echo_ignore_all=1, so only the simulator answers) and NetBIOS name queries
// for its modules' host names. Each reply leaves from the answering module's own address.

#include "modulemodel.h"

#include <QObject>

#include <memory>
#include <vector>

class QSocketNotifier;
class QUdpSocket;

namespace enetsim {

class NetResponder : public QObject
{
    Q_OBJECT
public:
    explicit NetResponder(std::vector<std::unique_ptr<ModuleModel>> &modules,
                          QObject *parent = nullptr);
    ~NetResponder() override;

    // Opens the raw ICMP sockets. False with the reason.
    bool openIcmp(QString *error);
    // Listens for name queries on UDP `port`. False with the reason.
    bool openNetBios(quint16 port, QString *error);

    int requestsSeen() const { return m_requests; }
    // Prints "request CODE from ADDR to ADDR" for every echo request received.
    void setLogRequests(bool on) { m_log = on; }

private:
    void onIcmp();
    void onNameQuery();
    void sendEchoReply(quint32 from, quint32 to, quint16 id, quint16 seq,
                       const QByteArray &message);

    std::vector<std::unique_ptr<ModuleModel>> &m_modules;
    int m_receive = -1, m_send = -1;
    QSocketNotifier *m_notifier = nullptr;
    QUdpSocket *m_netbios = nullptr;
    int m_requests = 0;
    bool m_log = false;
};

} // namespace enetsim
