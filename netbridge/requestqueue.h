#pragma once

// Requests waiting for the serial line, one queue per source (a UDP sender, a TCP or Modbus
// connection), served round robin: a busy or flooding source waits behind its own requests
// and never starves the others.

#include "modbus.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

namespace netbridge {

enum class Source : qint32 { None = 0, Udp = 1, Tcp = 2, Modbus = 3 };

struct GatewayRequest {
    Source source = Source::None;
    QString host;                                // UDP: the sender's address; otherwise "0"
    quint16 port = 0;                            // UDP: the sender's port; otherwise 0
    QByteArray frame;                            // written to the serial port as it stands
    std::shared_ptr<const ModbusContext> modbus; // a Modbus request's own context
    QPointer<QTcpSocket> peer;                   // TCP and Modbus: the connection that asked

    // Requests of one source share a key: the UDP sender's address and port, or the
    // connection.
    QString sourceKey() const;
};

class RequestQueue
{
  public:
    static constexpr int kPerSource = 10; // what the whole queue once held
    static constexpr int kTotal = 640;    // every source together

    // False when the request's source already has kPerSource waiting or the queue is full.
    bool push(GatewayRequest request);
    // The next source's oldest request, round robin; nullopt when nothing waits.
    std::optional<GatewayRequest> pop();
    // Drops what `sourceKey` has waiting (its connection is gone).
    void dropSource(const QString &sourceKey);
    void clear();
    int size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

  private:
    std::unordered_map<std::string, std::deque<GatewayRequest>> m_bySource;
    std::deque<std::string> m_turns; // sources with something waiting, next first
    int m_size = 0;
};

} // namespace netbridge
