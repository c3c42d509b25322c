// The API's instances and conversations as a whole; handles, the socket endpoint and the two
// conversation sides live in files of their own (handles.cpp, endpoint.cpp,
// serverconversation.cpp, clientconversation.cpp).

#include "dde/dde.h"

#include "dde/clientconversation_p.h"
#include "dde/serverconversation_p.h"

#include <QCoreApplication>
#include <QRandomGenerator>

Q_LOGGING_CATEGORY(lcDde, "oltan.dde", QtWarningMsg)

namespace dde {

using namespace detail;

const char *transactionName(uint type)
{
    // Indexed by transaction value: XTYP_ERROR is 1, so slot 0 stays null, and 10 gives XTYP_POKE.
    static const char *const names[] = {
        nullptr,           "XTYP_ERROR",      "XTYP_ADVDATA",         "XTYP_ADVREQ",
        "XTYP_ADVSTART",   "XTYP_ADVSTOP",    "XTYP_EXECUTE",         "XTYP_CONNECT",
        "XTYP_CONNECT_CONFIRM", "XTYP_XACT_COMPLETE", "XTYP_POKE",   "XTYP_REGISTER",
        "XTYP_REQUEST",    "XTYP_DISCONNECT", "XTYP_UNREGISTER",      "XTYP_WILDCONNECT",
    };
    return type < std::size(names) ? names[type] : nullptr;
}

uint initialize(quint32 *idInst, Callback callback, uint flags)
{
    // A nonzero *idInst is refused, so an identifier variable must be reset to 0 before it is
    // reused.
    if (!idInst || *idInst != 0 || !callback)
        return DMLERR_INVALIDPARAMETER;
    if (!QCoreApplication::instance())
        return DMLERR_DLL_USAGE;
    auto *inst = new Instance;
    inst->id = g_nextInstance++;
    inst->callback = std::move(callback);
    inst->flags = flags;
    // Setting the low bit keeps the token nonzero; queryConvInfo compares a client conversation's
    // peerToken with it to set ST_ISSELF.
    inst->token = QRandomGenerator::system()->generate64() | 1;
    g_instances[inst->id] = inst;
    *idInst = inst->id;
    return DMLERR_NO_ERROR;
}

bool uninitialize(quint32 idInst)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return false;
    nameService(idInst, 0, DNS_UNREGISTER);
    // The maps are emptied before the closes below, so the conversations' closed handlers erase
    // nothing from them.
    inst->serverConvs.clear();
    inst->clientConvs.clear();
    g_instances.erase(idInst);
    // Conversations outlive the instance until their deferred deletion, so a callback that
    // ends the instance does not pull its own conversation away under it.
    const QList<Endpoint *> ends = inst->findChildren<Endpoint *>(Qt::FindDirectChildrenOnly);
    for (Endpoint *e : ends) {
        e->closeBy(false);
        // Detached so that deleting the instance does not delete them as Qt children; closeBy has
        // already scheduled each one for deleteLater, and their m_owner pointer turns null.
        e->setParent(nullptr);
    }
    // Only data handles created under this instance are freed; those of other instances stay.
    for (auto it = g_data.begin(); it != g_data.end();) {
        if (it->owner == idInst)
            it = g_data.erase(it);
        else
            ++it;
    }
    delete inst;
    return true;
}

uint getLastError(quint32 idInst)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return DMLERR_DLL_NOT_INITIALIZED;
    // Read and cleared in one call, so a second query returns DMLERR_NO_ERROR unless another call
    // failed in between.
    const uint e = inst->lastError;
    inst->lastError = DMLERR_NO_ERROR;
    return e;
}

bool queryConvInfo(quint32 idInst, HCONV conv, ConvInfo *info)
{
    Instance *inst = instanceOf(idInst);
    if (!inst || !info)
        return false;
    if (auto it = inst->serverConvs.find(conv); it != inst->serverConvs.end()) {
        ServerConversation *c = it->second;
        info->service = c->service();
        info->topic = c->topic;
        info->status = ST_CONNECTED | (c->links.isEmpty() ? 0 : ST_ADVISE) |
                       (c->isSelf() ? ST_ISSELF : 0);
        return true;
    }
    if (auto it = inst->clientConvs.find(conv); it != inst->clientConvs.end()) {
        ClientConversation *c = it->second;
        info->service = c->service;
        info->topic = c->topic;
        // A client conversation is flagged as self when its peerToken equals this instance's
        // token.
        info->status = ST_CONNECTED | ST_CLIENT | (c->peerToken == inst->token ? ST_ISSELF : 0);
        return true;
    }
    inst->lastError = DMLERR_NO_CONV_ESTABLISHED;
    return false;
}

bool disconnect(quint32 idInst, HCONV conv)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return false;
    Endpoint *e = findEndpoint(inst, conv);
    if (!e) {
        inst->lastError = DMLERR_NO_CONV_ESTABLISHED;
        return false;
    }
    // Passing false keeps this side's callback from hearing XTYP_DISCONNECT; a client
    // conversation's closed() also removes its handle from the instance's map at once.
    e->closeBy(false);
    return true;
}

} // namespace dde
