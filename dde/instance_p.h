#pragma once

// The transport's private state: instances with their string handle tables, the global data
// handle table, and the string handle a transaction holds while it runs.

#include "dde/dde.h"
#include "dde/wire.h"

#include <QByteArray>
#include <QHash>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>

#include <map>

class QLocalServer;

Q_DECLARE_LOGGING_CATEGORY(lcDde)

namespace dde::detail {

class Instance;

struct StringEntry {
    QByteArray text;
    int refs = 0;
};

struct DataEntry {
    QByteArray bytes;
    uint format = 0;
    HSZ item = 0;
    quint32 owner = 0;
};

// Data handles are global so accessData needs no instance; counting from 0x10000 keeps them
// apart from the flag words (TRUE, DDE_FACK) that share the callback's return value.
extern QHash<HDDEDATA, DataEntry> g_data;
extern HDDEDATA g_nextData;

extern std::map<quint32, Instance *> g_instances;
extern quint32 g_nextInstance;

// A connection that has not connected or asked for topics by then is closed, so a peer that
// opens the socket and says nothing holds nothing for long.
extern int g_handshakeTimeoutMs;
// Advise data a client leaves unread beyond this many bytes is held back; while it is, only
// the latest data of each item and format waits, so a stalled client costs bounded memory.
constexpr qint64 kAdviseBacklogBytes = 64 * 1024;

Instance *instanceOf(quint32 id);

class ServerConversation;
class ClientConversation;

class Instance : public QObject
{
public:
    quint32 id = 0;
    Callback callback;
    uint flags = 0;
    quint64 token = 0;
    uint lastError = DMLERR_NO_ERROR;

    QHash<HSZ, StringEntry> strings;
    QHash<QByteArray, HSZ> byText; // lower-case text -> handle
    HSZ nextHsz = 0xC000;

    std::map<HSZ, QLocalServer *> services;
    std::map<HCONV, ServerConversation *> serverConvs;
    std::map<HCONV, ClientConversation *> clientConvs;
    HCONV nextConv = 1;

    HSZ addString(const QByteArray &text)
    {
        if (text.isEmpty() || text.size() > wire::kMaxName)
            return 0;
        // Every transaction names its item, so the lookup of an existing string allocates
        // nothing: the lower-case key is made on the stack.
        char lower[wire::kMaxName];
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char c = text[i];
            lower[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        }
        const QByteArray key = QByteArray::fromRawData(lower, text.size());
        auto it = byText.constFind(key);
        if (it != byText.constEnd()) {
            ++strings[*it].refs;
            return *it;
        }
        HSZ h = nextHsz++;
        while (h == 0 || strings.contains(h))
            h = nextHsz++;
        strings.insert(h, {text, 1});
        byText.insert(QByteArray(lower, text.size()), h);
        return h;
    }
    bool releaseString(HSZ h)
    {
        auto it = strings.find(h);
        if (it == strings.end())
            return false;
        if (--it->refs <= 0) {
            byText.remove(it->text.toLower());
            strings.erase(it);
        }
        return true;
    }
    bool retainString(HSZ h)
    {
        auto it = strings.find(h);
        if (it == strings.end())
            return false;
        ++it->refs;
        return true;
    }
    QByteArray text(HSZ h) const { return strings.value(h).text; }

    HCONV newConv()
    {
        HCONV h = nextConv++;
        while (h == 0 || serverConvs.count(h) || clientConvs.count(h))
            h = nextConv++;
        return h;
    }

    HDDEDATA call(uint type, uint format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                  quintptr data1, quintptr data2)
    {
        return callback(type, format, conv, hsz1, hsz2, data, data1, data2);
    }
};

HDDEDATA newData(quint32 owner, QByteArray bytes, HSZ item, uint format);

// A string handle that lives while this object does. The instance may end meanwhile (a
// callback may uninitialize it); instance identifiers are never reused, so looking the
// identifier up again tells.
class TempString
{
public:
    TempString(Instance *inst, const QByteArray &text)
        : m_id(inst->id), m_hsz(text.isEmpty() ? 0 : inst->addString(text))
    {
    }
    ~TempString()
    {
        if (!m_hsz)
            return;
        if (Instance *inst = instanceOf(m_id))
            inst->releaseString(m_hsz);
    }
    TempString(const TempString &) = delete;
    TempString &operator=(const TempString &) = delete;
    HSZ get() const { return m_hsz; }

private:
    quint32 m_id;
    HSZ m_hsz;
};

} // namespace dde::detail
