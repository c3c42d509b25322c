#pragma once

// A request for the serial line as the engine keeps it, and its queue: round robin over the
// sources (a UDP sender, a TCP or Modbus connection), each with a share of its own.

#include "modbus.h"
#include "streamsocket.h"
#include "sourcequeue.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace netbridge {

enum class Source : qint32 { None = 0, Udp = 1, Tcp = 2, Modbus = 3 };

struct GatewayRequest {
    Source source = Source::None;
    QString host;                                // UDP: the sender's address; otherwise "0"
    quint16 port = 0;                            // UDP: the sender's port; otherwise 0
    QByteArray frame;                            // written to the serial port as it stands
    std::shared_ptr<const ModbusContext> modbus; // a Modbus request's own context
    QPointer<StreamSocket> peer;                 // TCP and Modbus: the connection that asked

    // Requests of one source share a key: the UDP sender's address and port, or the
    // connection.
    QString sourceKey() const;
};

// The engine's requests, queued per source key.
class RequestQueue
{
  public:
    static constexpr int kPerSource = SourceQueue<GatewayRequest>::kPerSource;
    static constexpr int kTotal = SourceQueue<GatewayRequest>::kTotal;

    // False when the request's source already has kPerSource waiting or the queue is full.
    bool push(GatewayRequest request)
    {
        const std::string key = request.sourceKey().toStdString();
        return m_queue.push(key, std::move(request));
    }
    std::optional<GatewayRequest> pop() { return m_queue.pop(); }
    // Drops what `sourceKey` has waiting (its connection is gone).
    void dropSource(const QString &sourceKey) { m_queue.dropSource(sourceKey.toStdString()); }
    void clear() { m_queue.clear(); }
    int waiting(const QString &sourceKey) const { return m_queue.waiting(sourceKey.toStdString()); }
    int size() const { return m_queue.size(); }
    bool isEmpty() const { return m_queue.isEmpty(); }

  private:
    SourceQueue<GatewayRequest> m_queue;
};

} // namespace netbridge
