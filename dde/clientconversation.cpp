// The client side: opening conversations, asking for topics, synchronous transactions.

#include "dde/clientconversation_p.h"

#include "dde/runtimedir.h"
#include "platform/waits.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <optional>

namespace dde {

using namespace detail;

namespace {

// Serves events until `done` holds or `timeoutMs` has passed; returns whether it holds.
// A transaction waits this way for its answer, once per request, so the wait costs little:
// one wake-up timer per thread stays armed from one wait to the next (it only has to end the
// event wait before this wait's deadline, and an early or spare tick just loops once), where
// a timer made for every wait would cost more than the answer's own handling.
template <typename Done> bool waitFor(const Done &done, int timeoutMs)
{
    // Checks first, so an answer that has already arrived costs no timer and no event wait.
    if (done())
        return true;
    static thread_local QPointer<QTimer> wake;
    static thread_local qint64 wakeAt = 0; // when the armed timer fires, on `clock`'s scale
    // The QPointer becomes null once the application that owned the timer deletes it.
    if (!wake) { // first wait, or the application it belonged to has ended
        wake = new QTimer(QCoreApplication::instance());
        wake->setSingleShot(true);
        wake->setTimerType(Qt::PreciseTimer);
    }
    // Deadline in milliseconds on the precise clock, the same scale as `wakeAt`.
    const qint64 deadline = QDeadlineTimer::current(Qt::PreciseTimer).deadline() +
                            timeoutMs;
    while (!done()) {
        const qint64 now = QDeadlineTimer::current(Qt::PreciseTimer).deadline();
        if (now >= deadline)
            return false;
        // Re-arms only when the timer is idle or due after this deadline. E.g. if it is armed for
        // 1500 and the deadline is 1200, it restarts for 1200 - now; if it is armed for 1100, it
        // is left alone and simply loops once.
        if (!wake->isActive() || wakeAt > deadline) {
            wake->start(int(deadline - now));
            wakeAt = deadline;
        }
        // Blocks until any event arrives, the wake-up timer's included.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace

// Returns 0 on every failure and records the reason in lastError; an empty service or topic name
// counts as an invalid parameter.
HCONV connect(quint32 idInst, HSZ service, HSZ topic, int timeoutMs)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return 0;
    const QByteArray serviceName = inst->text(service), topicName = inst->text(topic);
    if (serviceName.isEmpty() || topicName.isEmpty()) {
        inst->lastError = DMLERR_INVALIDPARAMETER;
        return 0;
    }
    const QString dir = runtime::directory();
    const QString path = dir.isEmpty() ? QString() : runtime::socketPath(dir, serviceName);
    // With no runtime directory there is no path and no socket, which reports as no conversation.
    const int fd = path.isEmpty() ? -1 : connectStream(path, timeoutMs);
    if (fd < 0) {
        inst->lastError = DMLERR_NO_CONV_ESTABLISHED;
        return 0;
    }
    // Waiting runs events that may delete the instance or the conversation, so both are watched
    // through QPointer.
    QPointer<Instance> guard(inst);
    QPointer<ClientConversation> conv(new ClientConversation(inst, fd));
    wire::Message m;
    m.type = wire::Type::Connect;
    m.seq = 0;
    m.name1 = serviceName;
    m.name2 = topicName;
    m.token = inst->token;
    conv->send(m);
    const bool answered = platform::waitUntil(
        [&] { return !conv || !conv->isOpen() || conv->connectReply.done; }, timeoutMs, true);
    if (!guard)
        return 0;
    // Only an answer with arg 1 opens the conversation. The error is a timeout only if the wait
    // ran out without any answer.
    if (!conv || !conv->isOpen() || !conv->connectReply.done ||
        conv->connectReply.message.arg != 1) {
        inst->lastError = answered ? DMLERR_NO_CONV_ESTABLISHED : DMLERR_TIMEOUT;
        if (conv)
            conv->closeBy(false);
        return 0;
    }
    // Gets a handle and retains both strings only after the peer has accepted.
    conv->hconv = inst->newConv();
    conv->service = service;
    conv->topic = topic;
    conv->peerToken = conv->connectReply.message.token;
    inst->retainString(service);
    inst->retainString(topic);
    inst->clientConvs[conv->hconv] = conv;
    return conv->hconv;
}

// Asks each candidate service socket for its (service, topic) pairs: the named service only, or
// every socket found when `service` is 0. Sockets that fail or give no answer are skipped.
QList<QPair<QByteArray, QByteArray>> wildConnect(quint32 idInst, HSZ service, HSZ topic,
                                                 int timeoutMs)
{
    QList<QPair<QByteArray, QByteArray>> out;
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return out;
    const QByteArray serviceName = inst->text(service), topicName = inst->text(topic);
    const QString dir = runtime::directory();
    if (dir.isEmpty())
        return out;
    QStringList paths;
    if (service) {
        const QString p = runtime::socketPath(dir, serviceName);
        if (!p.isEmpty() && QFile::exists(p))
            paths.append(p);
    } else {
        paths = runtime::serviceSockets(dir);
    }
    for (const QString &path : paths) {
        QLocalSocket *socket = openSocket(path, timeoutMs);
        if (!socket)
            continue; // left behind by a server that ended
        QByteArray buffer;
        std::optional<wire::Message> reply;
        bool broken = false;
        wire::Message m;
        m.type = wire::Type::WildConnect;
        m.name1 = serviceName;
        m.name2 = topicName;
        socket->write(wire::encode(m));
        // The lambdas capture locals by reference; the socket is deleted before those locals go
        // out of scope, and the connections go with it.
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [&] {
            buffer.append(socket->readAll());
            qsizetype pos = 0;
            wire::Message r;
            const wire::Parse p = wire::takeFrame(buffer, &pos, wire::Side::Client, r);
            // A complete frame of any other type, or a frame that fails to parse, marks the
            // exchange as broken and ends the wait.
            if (p == wire::Parse::Complete && r.type == wire::Type::WildReply)
                reply = r;
            else if (p != wire::Parse::NeedMore)
                broken = true;
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, [&] { broken = true; });
        platform::waitUntil([&] { return reply.has_value() || broken; }, timeoutMs, true);
        socket->abort();
        delete socket;
        if (reply)
            out.append(reply->pairs);
    }
    return out;
}

// Sends one request and waits for its answer. `result` is zeroed first, so every failure path
// leaves it 0.
HDDEDATA clientTransaction(quint32 idInst, const QByteArray &data, HCONV conv, HSZ item,
                           uint format, uint type, int timeoutMs, uint *result)
{
    if (result)
        *result = 0;
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return 0;
    auto it = inst->clientConvs.find(conv);
    if (it == inst->clientConvs.end()) {
        inst->lastError = DMLERR_NO_CONV_ESTABLISHED;
        return 0;
    }
    QPointer<ClientConversation> c(it->second);
    wire::Message m;
    m.format = quint16(format);
    switch (type) {
    case XTYP_REQUEST:
        m.type = wire::Type::Request;
        break;
    case XTYP_POKE:
        m.type = wire::Type::Poke;
        m.data = data;
        break;
    case XTYP_EXECUTE:
        m.type = wire::Type::Execute;
        m.data = data;
        // Execute sends no item and format 0.
        m.format = 0;
        break;
    case XTYP_ADVSTART:
        m.type = wire::Type::AdvStart;
        break;
    case XTYP_ADVSTOP:
        m.type = wire::Type::AdvStop;
        break;
    default:
        inst->lastError = DMLERR_INVALIDPARAMETER;
        return 0;
    }
    if (type != XTYP_EXECUTE) {
        m.name1 = inst->text(item);
        if (m.name1.isEmpty()) {
            inst->lastError = DMLERR_INVALIDPARAMETER;
            return 0;
        }
    }
    // The pending slot is created before sending, so an answer handled during the wait has
    // somewhere to land.
    m.seq = c->nextSeq++;
    const quint32 seq = m.seq;
    c->pending[seq] = {};
    if (!c->send(m)) {
        // If the send fails, the slot is removed so it does not linger.
        c->pending.erase(seq);
        inst->lastError = DMLERR_INVALIDPARAMETER;
        return 0;
    }
    QPointer<Instance> guard(inst);
    const bool answered =
        waitFor([&] { return !c || !c->isOpen() || c->pending[seq].done; }, timeoutMs);
    if (!guard)
        return 0;
    ClientConversation::Answer answer;
    // If the conversation is gone, the answer stays default with done false, which reports as no
    // conversation or as a timeout.
    if (c) {
        auto it = c->pending.find(seq);
        answer = std::move(it->second);
        c->pending.erase(it);
    }
    const wire::Message *reply = answer.done ? &answer.message : nullptr;
    if (!reply) {
        inst->lastError = answered ? DMLERR_NO_CONV_ESTABLISHED : DMLERR_TIMEOUT;
        return 0;
    }
    if (result)
        *result = reply->arg;
    if (type == XTYP_REQUEST) {
        if (reply->arg != 1) {
            inst->lastError = DMLERR_NOTPROCESSED;
            return 0;
        }
        // A request succeeds only with arg 1, and returns a new data handle for the reply.
        return newData(idInst, reply->data, item, reply->format);
    }
    // Poke and execute need the DDE_FACK bit; advise start and stop accept any non-zero arg.
    const bool accepted = (type == XTYP_POKE || type == XTYP_EXECUTE)
                              ? (reply->arg & DDE_FACK) != 0
                              : reply->arg != 0;
    if (!accepted) {
        inst->lastError = DMLERR_NOTPROCESSED;
        return 0;
    }
    return CBR_TRUE;
}

} // namespace dde
