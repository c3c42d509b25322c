/*
 * Wraps a client-only instance of the dde transport for tests. The constructor registers a
 * callback that records advise updates and disconnects as they arrive. Every call turns its
 * QByteArray names into string handles, runs one transaction and frees those handles before
 * returning. Poke, execute and the advise calls share transact, which turns a failed transaction
 * into kFailed. A Client cannot be copied and uninitializes its instance in the destructor, so the
 * callback that captures this never outlives it.
 */
#include "testclient.h"

namespace testdde {

using namespace dde;

Client::Client()
{
    initialize(&m_id,
               [this](uint type, uint, HCONV conv, HSZ, HSZ item, HDDEDATA data, quintptr,
                      quintptr) -> HDDEDATA {
                   if (type == XTYP_ADVDATA) {
                       QByteArray text = getData(data);
                       // Advise text arrives with its zero byte; chopping it makes updates read
                       // like "D100=-15".
                       if (text.endsWith('\0'))
                           text.chop(1);
                       updates.push_back(queryString(m_id, item) + "=" + text);
                       // DDE_FACK acknowledges the advise data; every other callback type gets 0.
                       return DDE_FACK;
                   }
                   if (type == XTYP_DISCONNECT)
                       disconnected.push_back(conv);
                   return 0;
               },
               APPCMD_CLIENTONLY);
}

Client::~Client()
{
    uninitialize(m_id);
}

HCONV Client::open(const QByteArray &topic, const QByteArray &service)
{
    const HSZ s = createStringHandle(m_id, service), t = createStringHandle(m_id, topic);
    // Waits up to 5000 ms; both string handles are freed whether or not the connect succeeded.
    const HCONV c = connect(m_id, s, t, 5000);
    freeStringHandle(m_id, s);
    freeStringHandle(m_id, t);
    return c;
}

QByteArray Client::request(HCONV conv, const QByteArray &item, uint format)
{
    const HSZ i = createStringHandle(m_id, item);
    const HDDEDATA d = clientTransaction(m_id, {}, conv, i, format, XTYP_REQUEST);
    freeStringHandle(m_id, i);
    if (!d)
        return "<none>";
    const QByteArray out = getData(d);
    freeDataHandle(d);
    return out;
}

uint Client::transact(HCONV conv, const QByteArray &item, uint type, const QByteArray &data,
                      uint *status)
{
    // An empty item maps to handle 0, which execute uses because it names no item.
    const HSZ i = item.isEmpty() ? 0 : createStringHandle(m_id, item);
    uint result = 0;
    const HDDEDATA ok = clientTransaction(m_id, data, conv, i, CF_TEXT, type, 5000, &result);
    if (i)
        freeStringHandle(m_id, i);
    // The status is passed back even when the transaction fails, so callers can see
    // DDE_FNOTPROCESSED.
    if (status)
        *status = result;
    return ok ? result : kFailed;
}

uint Client::poke(HCONV conv, const QByteArray &item, const QByteArray &text, uint *status)
{
    return transact(conv, item, XTYP_POKE, text + '\0', status);
}

uint Client::execute(HCONV conv, const QByteArray &command, uint *status)
{
    return transact(conv, {}, XTYP_EXECUTE, command + '\0', status);
}

bool Client::adviseStart(HCONV conv, const QByteArray &item)
{
    return transact(conv, item, XTYP_ADVSTART, {}, nullptr) != kFailed;
}

bool Client::adviseStop(HCONV conv, const QByteArray &item)
{
    return transact(conv, item, XTYP_ADVSTOP, {}, nullptr) != kFailed;
}

QList<QPair<QByteArray, QByteArray>> Client::wild(const QByteArray &service,
                                                  const QByteArray &topic)
{
    // An empty service or topic becomes handle 0, so that part of the wild connect matches
    // anything.
    const HSZ s = service.isEmpty() ? 0 : createStringHandle(m_id, service);
    const HSZ t = topic.isEmpty() ? 0 : createStringHandle(m_id, topic);
    auto out = wildConnect(m_id, s, t, 5000);
    if (s)
        freeStringHandle(m_id, s);
    if (t)
        freeStringHandle(m_id, t);
    return out;
}

} // namespace testdde
