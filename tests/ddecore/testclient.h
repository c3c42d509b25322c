#pragma once

// A client instance of the transport for tests: connects, requests, pokes, advises, and
// records advise data and disconnects as they come.

#include "dde/dde.h"

#include <QByteArray>

#include <vector>

namespace testdde {

class Client
{
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    quint32 id() const { return m_id; }
    // A conversation on (service, topic), 0 when refused.
    dde::HCONV open(const QByteArray &topic, const QByteArray &service = "ddecoreer");
    // The data of a request, or "<none>" when there is none.
    QByteArray request(dde::HCONV conv, const QByteArray &item, uint format = dde::CF_TEXT);
    // The server's status word, or kFailed when the transaction failed or was refused.
    static constexpr uint kFailed = 0xFFFFFFFF;
    uint poke(dde::HCONV conv, const QByteArray &item, const QByteArray &text,
              uint *status = nullptr);
    uint execute(dde::HCONV conv, const QByteArray &command, uint *status = nullptr);
    bool adviseStart(dde::HCONV conv, const QByteArray &item);
    bool adviseStop(dde::HCONV conv, const QByteArray &item);
    // (service, topic) pairs of a wild connect.
    QList<QPair<QByteArray, QByteArray>> wild(const QByteArray &service = {},
                                               const QByteArray &topic = {});

    // "item=text" per advise update, text without its zero byte.
    std::vector<QByteArray> updates;
    std::vector<dde::HCONV> disconnected;

private:
    uint transact(dde::HCONV conv, const QByteArray &item, uint type, const QByteArray &data,
                  uint *status);
    quint32 m_id = 0;
};

} // namespace testdde
