#pragma once

// Inside libddecore: the topic and item registry, the conversation list and the transaction
// callback, all process-global state used from one thread.

#include "ddecore/ddecore.h"
#include "dde/dde.h"

#include <QByteArray>
#include <QHash>

#include <list>
#include <memory>
#include <vector>

namespace ddecore {

struct DdeTopicRecord;

// Makes the item's data in `format`; 0 for no data.
using RequestHandler = dde::HDDEDATA (*)(uint format, dde::HSZ topic, dde::HSZ item);
// Takes written data; DDE_FACK when accepted, DDE_FNOTPROCESSED when declined.
using PokeHandler = uint (*)(uint format, dde::HSZ topic, dde::HSZ item, dde::HDDEDATA data);

struct DdeItemRecord {
    uint32_t handle = 0;
    QByteArray name;
    dde::HSZ hsz = 0;
    DdeTopicRecord *topic = nullptr;
    std::vector<quint16> formats;
    RequestHandler request = nullptr;
    PokeHandler poke = nullptr;
    bool advise = false;
    int32_t lastValue = 0;
    char valueText[16] = {};
};

struct DdeTopicRecord {
    uint32_t handle = 0;
    QByteArray name;
    dde::HSZ hsz = 0;
    std::list<std::unique_ptr<DdeItemRecord>> items; // newest first
    QHash<dde::HSZ, DdeItemRecord *> itemByHsz;       // transactions look items up by handle
};

struct ConversationRecord {
    dde::HCONV conversation = 0;
    dde::HSZ topic = 0;
};

struct LibraryState {
    quint32 instance = 0;
    dde::HSZ service = 0;
    std::list<std::unique_ptr<DdeTopicRecord>> topics; // newest first
    QHash<dde::HSZ, DdeTopicRecord *> topicByHsz;
    std::list<ConversationRecord> conversations;       // newest first
    DdePokeCallback poke = nullptr;
    DdeValueCallback reserved = nullptr;
    // Handles of live records; a handle from the host counts only when it is in here.
    QHash<uint32_t, DdeItemRecord *> liveItems;
    QHash<uint32_t, DdeTopicRecord *> liveTopics;
    uint32_t nextHandle = 1;
    // Set by ValuePoke when the host accepted a poke but keeps the item's text until it
    // posts a value: the other clients are told nothing yet.
    bool pokeHeld = false;
};

LibraryState &state();

// Writes one trace line (printf format, cut at 255 characters) to the logging category
// "oltan.ddecore.trace" at debug level, which is off unless switched on
// (QT_LOGGING_RULES="oltan.ddecore.trace.debug=true").
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool traceOn();

// Registry (registry.cpp).
uint32_t InitializeDDE(uint32_t hostInstance, DdeValueCallback reserved, DdePokeCallback poke);
int32_t UninitializeAll();
DdeTopicRecord *AddDDETopic(const char *name);
bool RemoveDDETopic(const char *name);
DdeItemRecord *AddDDEItem(const char *topic, const char *item, std::vector<quint16> formats,
                          RequestHandler request, PokeHandler poke);
bool RemoveDDEItem(const char *topic, const char *item);
DdeTopicRecord *FindTopicFromName(const char *name);
DdeTopicRecord *FindTopicFromHsz(dde::HSZ hsz);
DdeItemRecord *FindItemFromName(DdeTopicRecord *topic, const char *name);
DdeItemRecord *FindItemFromHsz(DdeTopicRecord *topic, dde::HSZ hsz);
void PostDDEAdvise(DdeItemRecord *item);
void PostValue(uint32_t item, int32_t value);

// Transactions (transactions.cpp).
dde::HDDEDATA StdDDECallback(uint type, uint format, dde::HCONV conv, dde::HSZ hsz1,
                             dde::HSZ hsz2, dde::HDDEDATA data, quintptr data1, quintptr data2);
dde::HDDEDATA ValueRequest(uint format, dde::HSZ topic, dde::HSZ item);
uint ValuePoke(uint format, dde::HSZ topic, dde::HSZ item, dde::HDDEDATA data);
dde::HDDEDATA SysReqTopics(uint format, dde::HSZ topic, dde::HSZ item);
dde::HDDEDATA SysReqItems(uint format, dde::HSZ topic, dde::HSZ item);
dde::HDDEDATA SysReqFormats(uint format, dde::HSZ topic, dde::HSZ item);
dde::HDDEDATA TopicReqTopics(uint format, dde::HSZ topic, dde::HSZ item);
dde::HDDEDATA SysReqProtocols(uint format, dde::HSZ topic, dde::HSZ item);
void RemoveConversationsOn(dde::HSZ topic);

// Name of a clipboard format number: the standard names, else empty (no registry of custom
// format names exists here).
QByteArray GetCFNameFromId(uint format);
// The value a poked text gives: leading white space skipped, optional sign, decimal digits
// up to the first other character, at most `limit` characters examined; no digits give 0,
// and values beyond 32 bits stop at the nearest bound.
int32_t pokedValue(const char *text, qsizetype length, qsizetype limit = 39);

} // namespace ddecore
