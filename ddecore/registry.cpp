/*
 * Keeps the registry of topics and items behind the exported C calls, each of which forwards to
 * one function here. A topic owns its items through unique_ptr and is itself owned by
 * state().topics. Each topic or item is also indexed by string handle (for transactions) and by
 * library handle (for the host). Every add or remove keeps the list and both indexes in step.
 * Topics are found by a case-insensitive walk over names, newest first, and PostValue is where
 * host values enter and advise posts leave.
 */
#include "ddecore/ddecore_p.h"

#include <QLoggingCategory>

#include <cstdarg>
#include <cstdio>

// Both categories start at warning level, so qCDebug trace lines print only when logging rules
// lower the threshold.
Q_LOGGING_CATEGORY(lcTrace, "oltan.ddecore.trace", QtWarningMsg)
Q_LOGGING_CATEGORY(lcCore, "oltan.ddecore", QtWarningMsg)

namespace ddecore {

LibraryState &state()
{
    // Function-local static, built on first use and shared by every file of the library.
    static LibraryState s;
    return s;
}

bool traceOn()
{
    return lcTrace().isDebugEnabled();
}

void trace(const char *format, ...)
{
    // Returns before formatting, so a disabled trace costs only the level check.
    if (!traceOn())
        return;
    char line[256];
    va_list args;
    va_start(args, format);
    // vsnprintf stops at 255 characters plus the terminator, which makes the cut at 255.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    qCDebug(lcTrace, "%s", line);
}

namespace {

// Skips 0 and any handle a live record holds, so a counter that wraps past 0xFFFFFFFF goes on at 1
// instead of reusing 0 or a live handle.
uint32_t newHandle()
{
    LibraryState &s = state();
    uint32_t h = s.nextHandle++;
    while (h == 0 || s.liveItems.contains(h) || s.liveTopics.contains(h))
        h = s.nextHandle++;
    return h;
}

bool sameName(const QByteArray &a, const char *b)
{
    return qstricmp(a.constData(), b) == 0;
}

// Takes the item out of its topic's hsz index and the live-handle table and frees its string
// handle. It does not delete the record, so the caller must erase it from topic->items afterwards.
void freeItem(DdeItemRecord *item)
{
    LibraryState &s = state();
    item->topic->itemByHsz.remove(item->hsz);
    if (item->hsz)
        dde::freeStringHandle(s.instance, item->hsz);
    s.liveItems.remove(item->handle);
}

} // namespace

DdeTopicRecord *FindTopicFromName(const char *name)
{
    DdeTopicRecord *found = nullptr;
    for (const auto &t : state().topics) {
        if (sameName(t->name, name)) {
            found = t.get();
            break;
        }
    }
    trace("FindTopicFromName(%s)=%x", name, found ? found->handle : 0u);
    return found;
}

DdeTopicRecord *FindTopicFromHsz(dde::HSZ hsz)
{
    // A zero handle is never looked up, so 0 always gives nullptr. Only hits are traced.
    DdeTopicRecord *t = hsz ? state().topicByHsz.value(hsz) : nullptr;
    if (t)
        trace("FindTopicFromHsz(%x), %s", hsz, t->name.constData());
    return t;
}

DdeItemRecord *FindItemFromName(DdeTopicRecord *topic, const char *name)
{
    DdeItemRecord *found = nullptr;
    for (const auto &i : topic->items) {
        if (sameName(i->name, name)) {
            found = i.get();
            break;
        }
    }
    trace("FindItemFromName(%s)=%x", name, found ? found->handle : 0u);
    return found;
}

DdeItemRecord *FindItemFromHsz(DdeTopicRecord *topic, dde::HSZ hsz)
{
    DdeItemRecord *i = hsz ? topic->itemByHsz.value(hsz) : nullptr;
    if (i)
        trace("FindItemFromHsz(%x)=%s", hsz, i->name.constData());
    return i;
}

DdeTopicRecord *AddDDETopic(const char *name)
{
    // An empty or null name creates nothing.
    if (!name || !*name)
        return nullptr;
    if (DdeTopicRecord *t = FindTopicFromName(name))
        return t;
    LibraryState &s = state();
    auto topic = std::make_unique<DdeTopicRecord>();
    topic->name = name;
    topic->hsz = dde::createStringHandle(s.instance, topic->name, dde::CP_WINANSI);
    // Returning here destroys the half-built record, so no index ever sees it.
    if (!topic->hsz)
        return nullptr; // no string handle for it (over 255 characters, or not set up)
    topic->handle = newHandle();
    DdeTopicRecord *t = topic.get();
    s.topics.push_front(std::move(topic));
    s.liveTopics.insert(t->handle, t);
    s.topicByHsz.insert(t->hsz, t);
    trace("AddDDETopic(%s) = %x, %x", name, t->handle, t->hsz);
    // Every new topic gets these two items, answered with its item names and its format list. This
    // call finds the topic just pushed and does not recurse into AddDDETopic.
    AddDDEItem(name, "TopicItemList", {quint16(dde::CF_TEXT)}, SysReqItems, nullptr);
    AddDDEItem(name, "Formats", {quint16(dde::CF_TEXT)}, TopicReqTopics, nullptr);
    return t;
}

DdeItemRecord *AddDDEItem(const char *topicName, const char *name, std::vector<quint16> formats,
                          RequestHandler request, PokeHandler poke)
{
    if (!topicName || !name || !*name)
        return nullptr;
    DdeTopicRecord *topic = FindTopicFromName(topicName);
    if (!topic)
        topic = AddDDETopic(topicName);
    if (!topic)
        return nullptr;
    // An existing item keeps its handle, string handle, value text and advise flag; only its
    // handlers and formats are replaced.
    if (DdeItemRecord *existing = FindItemFromName(topic, name)) {
        existing->request = request;
        existing->poke = poke;
        existing->formats = std::move(formats);
        return existing;
    }
    LibraryState &s = state();
    auto item = std::make_unique<DdeItemRecord>();
    item->name = name;
    item->hsz = dde::createStringHandle(s.instance, item->name, dde::CP_WINANSI);
    if (!item->hsz)
        return nullptr;
    item->handle = newHandle();
    item->topic = topic;
    item->formats = std::move(formats);
    item->request = request;
    item->poke = poke;
    DdeItemRecord *i = item.get();
    topic->items.push_front(std::move(item));
    s.liveItems.insert(i->handle, i);
    topic->itemByHsz.insert(i->hsz, i);
    trace("AddDDEItem(%s, %s)=%x, %x", topicName, name, i->handle, i->hsz);
    return i;
}

bool RemoveDDEItem(const char *topicName, const char *name)
{
    if (!topicName || !name)
        return false;
    trace("RemoveDDEItem(%s, %s)", topicName, name);
    DdeTopicRecord *topic = FindTopicFromName(topicName);
    if (!topic)
        return false;
    // Removes the first match in newest-first order; an item removed this way is not disconnected
    // or advised.
    for (auto it = topic->items.begin(); it != topic->items.end(); ++it) {
        if (sameName((*it)->name, name)) {
            freeItem(it->get());
            topic->items.erase(it);
            return true;
        }
    }
    return false;
}

bool RemoveDDETopic(const char *name)
{
    if (!name)
        return false;
    trace("RemoveDDETopic(%s)", name);
    LibraryState &s = state();
    auto it = std::find_if(s.topics.begin(), s.topics.end(),
                           [name](const auto &t) { return sameName(t->name, name); });
    if (it == s.topics.end())
        return false;
    DdeTopicRecord *topic = it->get();
    // Conversations go before the items, so no transaction can reach an item that is half freed.
    RemoveConversationsOn(topic->hsz);
    while (!topic->items.empty()) {
        DdeItemRecord *head = topic->items.front().get();
        // By the record itself: the name may also fit an older item of the same topic.
        trace("RemoveDDEItem(%s, %s)", topic->name.constData(), head->name.constData());
        freeItem(head);
        topic->items.pop_front();
    }
    if (topic->hsz)
        dde::freeStringHandle(s.instance, topic->hsz);
    s.liveTopics.remove(topic->handle);
    s.topicByHsz.remove(topic->hsz);
    // Disconnecting let no events run, so `it` still designates the topic.
    s.topics.erase(it);
    return true;
}

void PostDDEAdvise(DdeItemRecord *item)
{
    trace("PostDDEAdvise(%s)", item->name.constData());
    dde::postAdvise(state().instance, item->topic->hsz, item->hsz);
}

void PostValue(uint32_t handle, int32_t value)
{
    DdeItemRecord *item = state().liveItems.value(handle);
    // An item that never had a value serves no text; its first value is posted even when it
    // is 0, the last value a new item starts with.
    if (!item || (value == item->lastValue && item->valueText[0] != '\0'))
        return;
    item->lastValue = value;
    // 16 bytes hold the longest int32 text, "-2147483648", with its terminator.
    std::snprintf(item->valueText, sizeof item->valueText, "%d", int(value));
    if (item->advise)
        PostDDEAdvise(item);
}

uint32_t InitializeDDE(uint32_t hostInstance, DdeValueCallback reserved, DdePokeCallback poke)
{
    trace("InitializeDDE(%s)", "ddecoreer");
    if (hostInstance == 0)
        return 0;
    LibraryState &s = state();
    s.reserved = reserved;
    s.poke = poke;
    // The host callbacks are stored before the transport starts, so they are in place for any
    // transaction.
    if (dde::initialize(&s.instance, StdDDECallback, 0) != dde::DMLERR_NO_ERROR)
        return s.instance;
    s.service = dde::createStringHandle(s.instance, "ddecoreer", dde::CP_WINANSI);
    const std::vector<quint16> text{quint16(dde::CF_TEXT)};
    // The first call creates "System", which brings TopicItemList and Formats. The TopicItemList
    // call below then finds the existing item, and the Formats call replaces that item's handler
    // with SysReqFormats. The System items end up listed as Protocols, SysItems, Topics, Formats,
    // TopicItemList.
    AddDDEItem("System", "Topics", text, SysReqTopics, nullptr);
    AddDDEItem("System", "SysItems", text, SysReqItems, nullptr);
    AddDDEItem("System", "TopicItemList", text, SysReqItems, nullptr);
    AddDDEItem("System", "Formats", text, SysReqFormats, nullptr);
    AddDDEItem("System", "Protocols", text, SysReqProtocols, nullptr);
    if (!dde::nameService(s.instance, s.service, dde::DNS_REGISTER)) {
        // Serving nothing while saying it started would leave the host waiting for clients
        // that can never come: it hears 0 and the reason goes to the log.
        const uint error = dde::getLastError(s.instance);
        qCWarning(lcCore, "SetupDDE: the service \"ddecoreer\" could not be registered: %s",
                  error == dde::DMLERR_DLL_USAGE
                      ? "another server already serves it"
                      : "the runtime folder cannot be used (it must be the user's own, mode "
                        "0700)");
        // Drops the service handle and the System topic just made, so a retry starts empty.
        UninitializeAll();
        return 0;
    }
    return s.instance;
}

int32_t UninitializeAll()
{
    trace("UninitializeDDE");
    LibraryState &s = state();
    // Returns 0 when SetupDDE never succeeded or this already ran.
    if (!s.instance)
        return 0;
    dde::nameService(s.instance, s.service, dde::DNS_UNREGISTER);
    dde::freeStringHandle(s.instance, s.service);
    s.service = 0;
    for (auto &t : s.topics) {
        for (auto &i : t->items) {
            freeItem(i.get());
            // Cleared because freeItem has released the handle.
            i->hsz = 0;
        }
        dde::freeStringHandle(s.instance, t->hsz);
        t->hsz = 0;
    }
    // The host calls this only at shutdown; the records go too, so a later SetupDDE starts
    // from an empty registry and no handle of this session stays valid.
    s.topics.clear();
    s.topicByHsz.clear();
    s.liveTopics.clear();
    s.liveItems.clear();
    s.conversations.clear();
    // The conversation list is emptied without disconnecting each one here.
    const bool ok = dde::uninitialize(s.instance);
    s.instance = 0;
    return ok ? 1 : 0;
}

} // namespace ddecore

using namespace ddecore;

extern "C" {

uint32_t SetupDDE(uint32_t hostInstance, DdeValueCallback reserved, DdePokeCallback poke)
{
    return InitializeDDE(hostInstance, reserved, poke);
}

int32_t UninitializeDDE(void)
{
    return UninitializeAll();
}

uint32_t AddTopicDDE(const char *topic)
{
    DdeTopicRecord *t = AddDDETopic(topic);
    return t ? t->handle : 0;
}

int32_t RemoveTopicDDE(const char *topic)
{
    return RemoveDDETopic(topic) ? 1 : 0;
}

uint32_t AddItemDDE(const char *topic, const char *item)
{
    // Called on an existing item, even "TopicItemList" or "Formats", this puts the value handlers
    // on it in place of the list handlers.
    DdeItemRecord *i =
        AddDDEItem(topic, item, {quint16(dde::CF_TEXT)}, ValueRequest, ValuePoke);
    return i ? i->handle : 0;
}

int32_t RemoveItemDDE(const char *topic, const char *item)
{
    return RemoveDDEItem(topic, item) ? 1 : 0;
}

void PostAdviseDDE(uint32_t item, int32_t value)
{
    PostValue(item, value);
}

} // extern "C"
