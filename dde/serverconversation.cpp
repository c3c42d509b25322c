// The server side: accepting conversations, registering services, pushing advise data.

#include "dde/serverconversation_p.h"

#include "dde/runtimedir.h"

#include <QFile>
#include <QLocalServer>

#include <unistd.h>

namespace dde {

namespace detail {

namespace {

// A listening service socket that hands each connection over as a bare descriptor, so its
// conversation reads and writes it without a socket object's buffering in between.
class ServiceServer : public QLocalServer
{
public:
    // Keeps the instance and the service handle so each accepted connection becomes a
    // ServerConversation of this service on this instance. The instance is also the Qt parent of
    // the server.
    ServiceServer(Instance *inst, HSZ service) : QLocalServer(inst), m_inst(inst), m_service(service)
    {
    }

protected:
    // Runs for each accepted connection. The descriptor already belongs to this process, so a
    // refused one has to be closed here or it would stay open.
    void incomingConnection(quintptr descriptor) override
    {
        const int fd = int(descriptor);
        if (!runtime::peerIsSameUser(fd)) {
            qCWarning(lcDde, "refused a connection from another user");
            ::close(fd);
            return;
        }
        // The conversation deletes itself when closed; the instance closes the remaining
        // ones when it ends.
        new ServerConversation(m_inst, fd, m_service);
    }

private:
    Instance *m_inst;
    HSZ m_service;
};

} // namespace

} // namespace detail

using namespace detail;

// DNS_UNREGISTER with a zero service removes every registered service; with a nonzero one it
// removes only that service. Each removal closes and deletes the server and releases the string
// retained at registration. Registering needs a string known to the instance and an instance not
// marked APPCMD_CLIENTONLY. A name that is already served succeeds without a second server.
HDDEDATA nameService(quint32 idInst, HSZ service, uint command)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return 0;
    if (command == DNS_UNREGISTER) {
        for (auto it = inst->services.begin(); it != inst->services.end();) {
            if (service && it->first != service) {
                ++it;
                continue;
            }
            it->second->close();
            delete it->second;
            inst->releaseString(it->first);
            it = inst->services.erase(it);
        }
        return CBR_TRUE;
    }
    if (command != DNS_REGISTER || !inst->strings.contains(service) ||
        (inst->flags & APPCMD_CLIENTONLY)) {
        inst->lastError = DMLERR_INVALIDPARAMETER;
        return 0;
    }
    if (inst->services.count(service))
        return CBR_TRUE;
    QString why;
    const QString dir = runtime::directory(&why);
    // When the folder check fails, its reason is left in why. An empty path with an empty why
    // means the socket path did not fit, which the warning reports as "name too long".
    const QString path = dir.isEmpty() ? QString() : runtime::socketPath(dir, inst->text(service));
    if (path.isEmpty()) {
        qCWarning(lcDde) << "cannot serve" << inst->text(service) << ":"
                         << (why.isEmpty() ? QStringLiteral("name too long") : why);
        inst->lastError = DMLERR_SYS_ERROR;
        return 0;
    }
    if (QFile::exists(path)) {
        // A socket left by a server that ended without cleaning up answers nobody.
        if (QLocalSocket *probe = openSocket(path, 1000)) {
            probe->abort();
            delete probe;
            qCWarning(lcDde) << "service" << inst->text(service) << "is already served";
            inst->lastError = DMLERR_DLL_USAGE;
            return 0;
        }
        QLocalServer::removeServer(path);
    }
    auto *server = new ServiceServer(inst, service);
    // UserAccessOption limits the socket file to its owner, on top of the private folder and the
    // per-connection peer check.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        qCWarning(lcDde) << "cannot listen on" << path << ":" << server->errorString();
        delete server;
        inst->lastError = DMLERR_SYS_ERROR;
        return 0;
    }
    // The service string is retained only after listen succeeds, so a failed registration leaves
    // no reference behind.
    inst->retainString(service);
    inst->services[service] = server;
    return CBR_TRUE;
}

void setHandshakeTimeout(int ms)
{
    g_handshakeTimeoutMs = ms;
}

// Snapshots the conversations on `topic` that link `item`, then asks the callback for data through
// XTYP_ADVREQ once per linked format and sends each result as AdvData. A callback may end the
// instance or the conversation, which guard and conv detect between calls.
bool postAdvise(quint32 idInst, HSZ topic, HSZ item)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return false;
    QPointer<Instance> guard(inst);
    const QByteArray itemName = inst->text(item);
    // A snapshot: callbacks may close conversations while the data goes out.
    QList<HCONV> convs;
    for (const auto &[h, c] : inst->serverConvs)
        if (c->topic == topic && c->links.contains(item))
            convs.append(h);
    for (HCONV h : convs) {
        if (!guard)
            return true;
        auto it = inst->serverConvs.find(h);
        if (it == inst->serverConvs.end())
            continue;
        QPointer<ServerConversation> conv(it->second);
        const QList<uint> formats = conv->links.value(item);
        for (uint format : formats) {
            const HDDEDATA data =
                inst->call(XTYP_ADVREQ, format, h, topic, item, 0, quintptr(formats.size()), 0);
            // If the conversation closed during the callback, its data is freed (while the
            // instance still exists) and its remaining formats are skipped.
            if (!guard || !conv || !conv->isOpen()) {
                if (guard)
                    freeDataHandle(data);
                break;
            }
            auto d = g_data.constFind(data);
            if (data && d != g_data.constEnd()) {
                wire::Message m;
                m.type = wire::Type::AdvData;
                m.name1 = itemName;
                // A data handle whose format is 0 is sent under the link's format instead.
                m.format = quint16(d->format ? d->format : format);
                m.data = d->bytes;
                conv->sendAdvise(std::move(m));
                freeDataHandle(data);
            }
        }
    }
    return true;
}

} // namespace dde
