// String and data handles: the tables every instance and the whole process keep.

#include "dde/instance_p.h"

namespace dde {

namespace detail {

// Data handles are global so accessData needs no instance; counting from 0x10000 keeps them
// apart from the flag words (TRUE, DDE_FACK) that share the callback's return value.
QHash<HDDEDATA, DataEntry> g_data;
HDDEDATA g_nextData = 0x10000;

std::map<quint32, Instance *> g_instances;
quint32 g_nextInstance = 1;

// A connection that has not connected or asked for topics by then is closed, so a peer that
// opens the socket and says nothing holds nothing for long.
int g_handshakeTimeoutMs = 10000;

Instance *instanceOf(quint32 id)
{
    auto it = g_instances.find(id);
    return it == g_instances.end() ? nullptr : it->second;
}

HDDEDATA newData(quint32 owner, QByteArray bytes, HSZ item, uint format)
{
    const HDDEDATA h = g_nextData++;
    g_data.insert(h, {std::move(bytes), format, item, owner});
    return h;
}

} // namespace detail

using namespace detail;

HSZ createStringHandle(quint32 idInst, const QByteArray &text, int)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return 0;
    const HSZ h = inst->addString(text);
    if (!h)
        inst->lastError = DMLERR_INVALIDPARAMETER;
    return h;
}

bool freeStringHandle(quint32 idInst, HSZ hsz)
{
    Instance *inst = instanceOf(idInst);
    return inst && inst->releaseString(hsz);
}

QByteArray queryString(quint32 idInst, HSZ hsz)
{
    Instance *inst = instanceOf(idInst);
    return inst ? inst->text(hsz) : QByteArray();
}

int cmpStringHandles(quint32 idInst, HSZ a, HSZ b)
{
    if (a == b)
        return 0;
    if (!a || !b)
        return a ? 1 : -1;
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return a < b ? -1 : 1;
    const int c = qstricmp(inst->text(a).constData(), inst->text(b).constData());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

HDDEDATA createDataHandle(quint32 idInst, const void *data, qsizetype length, HSZ item,
                          uint format)
{
    if (!instanceOf(idInst) || length < 0)
        return 0;
    QByteArray bytes = data ? QByteArray(static_cast<const char *>(data), length)
                            : QByteArray(length, '\0');
    return newData(idInst, std::move(bytes), item, format);
}

const char *accessData(HDDEDATA data, qsizetype *length)
{
    auto it = g_data.find(data);
    if (!data || it == g_data.end())
        return nullptr;
    if (length)
        *length = it->bytes.size();
    return it->bytes.constData();
}

bool unaccessData(HDDEDATA data)
{
    return g_data.contains(data);
}

QByteArray getData(HDDEDATA data)
{
    return g_data.value(data).bytes;
}

uint dataFormat(HDDEDATA data)
{
    return g_data.value(data).format;
}

bool freeDataHandle(HDDEDATA data)
{
    return g_data.remove(data) > 0;
}

} // namespace dde
