/*
 * Answers every transaction the transport delivers to StdDDECallback. Connect, wild connect,
 * confirm and disconnect are handled on the spot, and confirm and disconnect keep
 * state().conversations in step. Request, advise and poke transactions are first matched to a
 * registered topic, item and format, then passed to the item's own handler. Those handlers are the
 * value handlers, which serve an item's decimal text and pass pokes to the host, or the list
 * handlers, which build tab-separated text of topic names, item names or format names.
 */
#include "ddecore/ddecore_p.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace ddecore {

using dde::HDDEDATA;
using dde::HSZ;

namespace {

constexpr char kProtocols[] = "Execute Control 1";
constexpr int kMaxFormats = 128;

// Names joined by tabs, then one zero byte.
HDDEDATA MakeListData(const QList<QByteArray> &names, HSZ item)
{
    // Example: {"A","B"} gives "A\tB" plus a zero byte, 4 bytes in all; an empty list gives the
    // zero byte alone.
    QByteArray text = names.join('\t');
    text.append('\0');
    return dde::createDataHandle(state().instance, text.constData(), text.size(), item,
                                 dde::CF_TEXT);
}

void AddFormatsToList(const DdeTopicRecord *topic, std::vector<quint16> &list)
{
    trace("AddFormatsToList(%x, %x, %x)", topic->hsz, unsigned(list.size()), kMaxFormats);
    for (const auto &item : topic->items)
        for (quint16 f : item->formats) {
            // Once kMaxFormats distinct formats are listed, the whole scan stops, including later
            // topics passed by the caller.
            if (int(list.size()) >= kMaxFormats)
                return;
            if (std::find(list.begin(), list.end(), f) == list.end())
                list.push_back(f);
        }
}

HDDEDATA MakeDataFromFormatList(const std::vector<quint16> &list, uint format, HSZ item)
{
    trace("MakeDataFromFormatList(%x, %x, %x)", unsigned(list.size()), format, item);
    QList<QByteArray> names;
    // A format with no standard name adds an empty name, which shows as two adjacent tabs.
    for (quint16 f : list)
        names.append(GetCFNameFromId(f));
    return MakeListData(names, item);
}

ConversationRecord *FindConversation(dde::HCONV conv)
{
    trace("FindConversation(%x)", conv);
    for (ConversationRecord &c : state().conversations)
        if (c.conversation == conv)
            return &c;
    return nullptr;
}

void AddConversation(dde::HCONV conv, HSZ topic)
{
    trace("AddConversation(%x, %x)", conv, topic);
    state().conversations.push_front({conv, topic});
}

void RemoveConversation(dde::HCONV conv, HSZ topic)
{
    trace("RemoveConversation(%x, %x)", conv, topic);
    // Drops every record of that conversation; the topic argument is used only in the trace.
    state().conversations.remove_if(
        [conv](const ConversationRecord &c) { return c.conversation == conv; });
}

// Wild connect: (service, topic) pairs closed by an empty pair, or no data.
HDDEDATA DoWildConnect(HSZ topic, HSZ service)
{
    trace("DoWildConnect(%x)", topic);
    LibraryState &s = state();
    // Service 0 means any service.
    if (service && service != s.service)
        return 0;
    QList<dde::HSZPAIR> pairs;
    if (topic) {
        const DdeTopicRecord *t = FindTopicFromHsz(topic);
        if (!t)
            return 0;
        pairs.append({s.service, t->hsz});
    } else {
        for (const auto &t : s.topics)
            pairs.append({s.service, t->hsz});
    }
    // The zero pair closes the list for the reader.
    pairs.append({0, 0});
    return dde::createDataHandle(s.instance, pairs.constData(),
                                 pairs.size() * qsizetype(sizeof(dde::HSZPAIR)), 0, 0);
}

} // namespace

QByteArray GetCFNameFromId(uint format)
{
    static const char *const names[] = {"TEXT",    "BITMAP", "METAFILEPICT", "SYLK",
                                        "DIF",     "TIFF",   "OEMTEXT",      "DIB",
                                        "PALETTE", "PENDATA", "RIFF",        "WAVE"};
    // Format numbers 1 to 12 have names; 0 and anything above get an empty name.
    if (format >= 1 && format <= std::size(names)) {
        trace("GetCFNameFromId(%x, %s)", format, names[format - 1]);
        return names[format - 1];
    }
    return {};
}

int32_t pokedValue(const char *text, qsizetype length, qsizetype limit)
{
    const qsizetype n = std::min(length, limit);
    qsizetype i = 0;
    // The zero check here and the digit test below end the scan at a terminator, even inside
    // `length`.
    while (i < n && text[i] && std::isspace(uchar(text[i])))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    qint64 value = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The cap keeps 39 digits from overflowing qint64. Example: "-2147483649" reaches
        // 2147483649, is capped to 2147483648, and is negated to INT_MIN. "99999999999" is capped
        // the same way and clamped to INT_MAX.
        if (value > qint64(INT_MAX) + 1)
            value = qint64(INT_MAX) + 1; // stays past the bound; saturated below
    }
    if (negative)
        value = -value;
    return int32_t(std::clamp<qint64>(value, INT_MIN, INT_MAX));
}

void RemoveConversationsOn(HSZ topic)
{
    LibraryState &s = state();
    // Searches again from the start after each removal, because RemoveConversation erases the
    // record `it` pointed to.
    for (;;) {
        auto it = std::find_if(s.conversations.begin(), s.conversations.end(),
                               [topic](const ConversationRecord &c) { return c.topic == topic; });
        if (it == s.conversations.end())
            return;
        const dde::HCONV conv = it->conversation;
        dde::disconnect(s.instance, conv);
        RemoveConversation(conv, topic);
    }
}

HDDEDATA ValueRequest(uint format, HSZ topicHsz, HSZ itemHsz)
{
    DdeTopicRecord *topic = FindTopicFromHsz(topicHsz);
    const DdeItemRecord *item = topic ? FindItemFromHsz(topic, itemHsz) : nullptr;
    if (format != dde::CF_TEXT || !item)
        return 0;
    trace("ValueRequest(%x) = %s", itemHsz, item->valueText);
    // The length includes the terminator, so an item never posted sends a single zero byte.
    return dde::createDataHandle(state().instance, item->valueText,
                                 qsizetype(strlen(item->valueText)) + 1, itemHsz, dde::CF_TEXT);
}

uint ValuePoke(uint, HSZ topicHsz, HSZ itemHsz, HDDEDATA data)
{
    LibraryState &s = state();
    DdeTopicRecord *topic = FindTopicFromHsz(topicHsz);
    DdeItemRecord *item = topic ? FindItemFromHsz(topic, itemHsz) : nullptr;
    qsizetype length = 0;
    const char *bytes = dde::accessData(data, &length);
    if (!item || !bytes)
        return dde::DDE_FNOTPROCESSED;
    // At most 39 bytes go into a zeroed 40-byte buffer, so strlen always stops inside it.
    char text[40] = {};
    memcpy(text, bytes, size_t(std::min<qsizetype>(length, sizeof text - 1)));
    const int32_t value = pokedValue(text, qsizetype(strlen(text)));
    trace("ValuePoke(%x, %x)", itemHsz, unsigned(value));
    char former[sizeof item->valueText];
    memcpy(former, item->valueText, sizeof former);
    // Written before the host is called, so a request made from inside the callback already sees
    // the poked value.
    std::snprintf(item->valueText, sizeof item->valueText, "%d", int(value));
    const uint32_t itemHandle = item->handle;
    const int32_t answer = s.poke ? s.poke(topic->handle, itemHandle, value) : DDECORE_POKE_SERVE;
    dde::unaccessData(data);
    // Read by StdDDECallback right after this returns, to decide whether other clients are
    // advised.
    s.pokeHeld = answer > 0;
    if (answer == DDECORE_POKE_SERVE)
        return dde::DDE_FACK;
    // The host may have removed the item meanwhile; its handle says whether it is still there.
    if (DdeItemRecord *still = s.liveItems.value(itemHandle))
        memcpy(still->valueText, former, sizeof former);
    // Example: former "5", poke "12", host returns 1. The item serves "5" again, the client gets
    // DDE_FACK, and pokeHeld is set.
    return answer > 0 ? dde::DDE_FACK : dde::DDE_FNOTPROCESSED;
}

HDDEDATA SysReqTopics(uint format, HSZ topic, HSZ item)
{
    trace("SysReqTopics(%x, %x, %x)", format, topic, item);
    QList<QByteArray> names;
    // Every topic, System included, newest first.
    for (const auto &t : state().topics)
        names.append(t->name);
    return MakeListData(names, item);
}

HDDEDATA SysReqItems(uint format, HSZ topic, HSZ item)
{
    trace("SysReqItems(%x, %x, %x)", format, topic, item);
    // Serves each topic's TopicItemList and System's SysItems and TopicItemList, listing the item
    // names of the conversation's own topic.
    const DdeTopicRecord *t = FindTopicFromHsz(topic);
    if (!t)
        return 0;
    QList<QByteArray> names;
    for (const auto &i : t->items)
        names.append(i->name);
    return MakeListData(names, item);
}

HDDEDATA SysReqFormats(uint format, HSZ topic, HSZ item)
{
    trace("SysReqFormats(%x, %x, %x)", format, topic, item);
    std::vector<quint16> list;
    // Union over all topics, in first-seen order, under the same kMaxFormats cap.
    for (const auto &t : state().topics)
        AddFormatsToList(t.get(), list);
    return MakeDataFromFormatList(list, format, item);
}

HDDEDATA TopicReqTopics(uint format, HSZ topic, HSZ item)
{
    trace("TopicReqTopics(%x, %x, %x)", format, topic, item);
    // Answers each topic's Formats item with only that topic's formats.
    const DdeTopicRecord *t = FindTopicFromHsz(topic);
    if (!t)
        return 0;
    std::vector<quint16> list;
    AddFormatsToList(t, list);
    return MakeDataFromFormatList(list, format, item);
}

HDDEDATA SysReqProtocols(uint format, HSZ topic, HSZ item)
{
    trace("SysReqProtocols(%x, %x, %x)", format, topic, item);
    if (format != dde::CF_TEXT)
        return 0;
    // sizeof counts the terminator of kProtocols, so the zero byte is sent too.
    return dde::createDataHandle(state().instance, kProtocols, sizeof kProtocols, item,
                                 dde::CF_TEXT);
}

HDDEDATA StdDDECallback(uint type, uint format, dde::HCONV conv, HSZ hsz1, HSZ hsz2,
                        HDDEDATA data, quintptr data1, quintptr data2)
{
    // Checked first so the transaction name is looked up only when tracing.
    if (traceOn()) {
        const char *name = dde::transactionName(type);
        trace("StdDDECallback(%s, %x, %x, %x, %x, %x, %x, %x)", name ? name : "Unknown", format,
              conv, hsz1, hsz2, unsigned(data), unsigned(data1), unsigned(data2));
    }
    LibraryState &s = state();
    switch (type) {
    case dde::XTYP_CONNECT:
        // Only the topic is checked here; a conversation is recorded later, on confirm.
        return FindTopicFromHsz(hsz1) ? dde::CBR_TRUE : dde::CBR_FALSE;
    case dde::XTYP_WILDCONNECT:
        return DoWildConnect(hsz1, hsz2);
    case dde::XTYP_CONNECT_CONFIRM:
        AddConversation(conv, hsz1);
        return 0;
    case dde::XTYP_DISCONNECT:
        if (const ConversationRecord *c = FindConversation(conv))
            RemoveConversation(conv, c->topic);
        return 0;
    case dde::XTYP_EXECUTE:
        return dde::DDE_FNOTPROCESSED;
    case dde::XTYP_REQUEST:
    case dde::XTYP_ADVREQ:
    case dde::XTYP_ADVSTART:
    case dde::XTYP_ADVSTOP:
    case dde::XTYP_POKE:
        break;
    default:
        return 0;
    }

    DdeTopicRecord *topic = FindTopicFromHsz(hsz1);
    DdeItemRecord *item = topic ? FindItemFromHsz(topic, hsz2) : nullptr;
    // A transaction for an unknown topic or item, or a format the item does not list, gets 0.
    if (!item || std::find(item->formats.begin(), item->formats.end(), format) ==
                     item->formats.end())
        return 0;

    switch (type) {
    case dde::XTYP_REQUEST:
    case dde::XTYP_ADVREQ:
        return item->request ? item->request(format, hsz1, hsz2) : 0;
    case dde::XTYP_ADVSTART:
        // One flag per item, shared by all conversations: the latest start or stop decides whether
        // PostValue posts.
        item->advise = true;
        return dde::CBR_TRUE;
    case dde::XTYP_ADVSTOP:
        item->advise = false;
        return 0;
    case dde::XTYP_POKE: {
        if (!item->poke)
            return dde::DDE_FNOTPROCESSED;
        // The host's callback may remove the item; only the handles are used from here on.
        const HSZ topicHsz = hsz1, itemHsz = hsz2;
        // Reset before the handler so only a handler that sets it, as ValuePoke does, can hold the
        // advise.
        s.pokeHeld = false;
        if (item->poke(format, hsz1, hsz2, data) != dde::DDE_FACK)
            return dde::DDE_FNOTPROCESSED;
        dde::ConvInfo info;
        const bool self = dde::queryConvInfo(s.instance, conv, &info) &&
                          (info.status & dde::ST_ISSELF);
        // The poking conversation itself is skipped when the transport marks it ST_ISSELF. This
        // posts without reading item->advise, since the item may no longer be live.
        if (!self && !s.pokeHeld) {
            trace("PostDDEAdvise(%s)", dde::queryString(s.instance, itemHsz).constData());
            dde::postAdvise(s.instance, topicHsz, itemHsz);
        }
        return dde::DDE_FACK;
    }
    }
    return 0;
}

} // namespace ddecore
