#pragma once

// The data-exchange transport: a small DDEML-like API for one process's servers and clients.
//
// An instance (one per user of the API in a process) carries a transaction callback. A server
// registers service names; a client connects to a (service, topic) pair and opens a
// conversation, then sends requests, pokes, executes and advise starts/stops, each waiting for
// its answer with a timeout. A server pushes hot-link data with postAdvise: for every advise
// link on the item the callback is asked once (XTYP_ADVREQ) and the data goes to that link's
// client, which sees it as XTYP_ADVDATA.
//
// Between processes every conversation is one Unix-domain stream connection to the service's
// socket in the per-user runtime directory (see runtimedir.h), carrying the length-prefixed
// messages of wire.h. Both ends run on the Qt event loop of their thread; all functions must be
// called from the thread that owns the QCoreApplication, and callbacks run on it too, from the
// event loop or from inside a call that waits (client transactions let events run).
//
// String handles are case-insensitive (ASCII) and reference counted per instance: creating a
// string equal to an existing one gives the same handle and one more reference. Data handles
// belong to the instance; a handle returned by a callback is taken over and freed by the
// transport, a handle returned by clientTransaction belongs to the caller (freeDataHandle).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QtGlobal>

#include <functional>

namespace dde {

using HSZ = quint32;      // string handle, 0 = none
using HCONV = quint32;    // conversation handle, 0 = none
using HDDEDATA = quintptr; // data handle, or a flag word such as TRUE or DDE_FACK, 0 = none

// Transaction types, as the callback and clientTransaction see them.
enum Transaction : uint {
    XTYP_ERROR = 1,
    XTYP_ADVDATA,
    XTYP_ADVREQ,
    XTYP_ADVSTART,
    XTYP_ADVSTOP,
    XTYP_EXECUTE,
    XTYP_CONNECT,
    XTYP_CONNECT_CONFIRM,
    XTYP_XACT_COMPLETE,
    XTYP_POKE,
    XTYP_REGISTER,
    XTYP_REQUEST,
    XTYP_DISCONNECT,
    XTYP_UNREGISTER,
    XTYP_WILDCONNECT,
};

// Names of the transaction types ("XTYP_POKE"), or nullptr for anything else.
const char *transactionName(uint type);

constexpr HDDEDATA CBR_FALSE = 0;
constexpr HDDEDATA CBR_TRUE = 1;
constexpr uint DDE_FACK = 0x8000;
constexpr uint DDE_FNOTPROCESSED = 0;

constexpr uint CF_TEXT = 1;
constexpr int CP_WINANSI = 1004;

// initialize flags. APPCMD_CLIENTONLY: the instance never registers a service.
constexpr uint APPCMD_CLIENTONLY = 0x10;
// nameService commands.
constexpr uint DNS_REGISTER = 1;
constexpr uint DNS_UNREGISTER = 2;

// Conversation status bits (ConvInfo::status).
constexpr uint ST_CONNECTED = 0x0001;
constexpr uint ST_ADVISE = 0x0002;
constexpr uint ST_CLIENT = 0x0010;
constexpr uint ST_ISSELF = 0x0100;

// Error codes of getLastError.
enum Error : uint {
    DMLERR_NO_ERROR = 0,
    DMLERR_DLL_NOT_INITIALIZED = 0x4003,
    DMLERR_INVALIDPARAMETER = 0x4006,
    DMLERR_NO_CONV_ESTABLISHED = 0x400A,
    DMLERR_NOTPROCESSED = 0x4009,
    DMLERR_TIMEOUT = 0x4012, // the answer did not come in time
    DMLERR_DLL_USAGE = 0x4004,
    DMLERR_SYS_ERROR = 0x400F, // runtime directory or socket could not be used
    DMLERR_PROTOCOL = 0x4010,  // the peer sent a malformed message; the conversation closed
};

// The transaction callback: type, format, conversation, two string handles (topic, item for
// item transactions; topic, service for connects), a data handle and two data words. Its
// answer depends on the type: a data handle, CBR_TRUE/CBR_FALSE, or a DDE_F* status word.
// String and data handles passed in are valid until the callback returns.
using Callback = std::function<HDDEDATA(uint type, uint format, HCONV conv, HSZ hsz1, HSZ hsz2,
                                        HDDEDATA data, quintptr data1, quintptr data2)>;

struct HSZPAIR {
    HSZ service;
    HSZ topic;
};

struct ConvInfo {
    HSZ service = 0;
    HSZ topic = 0;
    uint status = 0; // ST_* bits
};

// --- Instances ---

// Starts an instance; stores its identifier in *idInst. Returns DMLERR_NO_ERROR, or
// DMLERR_INVALIDPARAMETER when idInst is null, *idInst is not 0 or there is no callback, or
// DMLERR_DLL_USAGE when no QCoreApplication exists. Lets no events run.
uint initialize(quint32 *idInst, Callback callback, uint flags);
// Ends an instance: unregisters its services, closes its conversations (the partners see
// XTYP_DISCONNECT), frees its string and data handles. False for an unknown instance.
bool uninitialize(quint32 idInst);
// The last error of a call on the instance, cleared by the call.
uint getLastError(quint32 idInst);

// --- String handles ---

// A handle for `text` (at most 255 bytes, not empty): the existing handle with one more
// reference when an equal string (ignoring ASCII case) exists, else a new one. 0 on failure.
HSZ createStringHandle(quint32 idInst, const QByteArray &text, int codePage = CP_WINANSI);
// Drops one reference, the handle dies with the last; false for an unknown handle.
bool freeStringHandle(quint32 idInst, HSZ hsz);
// The text of a handle (as first created), empty for 0 or an unknown handle.
QByteArray queryString(quint32 idInst, HSZ hsz);
// <0, 0, >0 by comparing the texts without regard to ASCII case; 0 handles sort first.
int cmpStringHandles(quint32 idInst, HSZ a, HSZ b);

// --- Data handles ---

// A data handle holding `length` bytes of `data` (a null `data` gives zero-filled bytes),
// for item `item` in format `format`. 0 on failure (no instance, negative length).
HDDEDATA createDataHandle(quint32 idInst, const void *data, qsizetype length, HSZ item,
                          uint format);
// Pointer to the bytes of a live data handle and their count; nullptr for an unknown handle.
// The pointer stays valid until the handle is freed.
const char *accessData(HDDEDATA data, qsizetype *length);
bool unaccessData(HDDEDATA data);
// A copy of the bytes; empty for an unknown handle.
QByteArray getData(HDDEDATA data);
uint dataFormat(HDDEDATA data);
bool freeDataHandle(HDDEDATA data);

// --- Server side ---

// Registers (DNS_REGISTER) or withdraws (DNS_UNREGISTER) a service name. Registering listens
// on the service's socket; it fails (0) when the runtime directory cannot be used or another
// live server holds the name. Returns CBR_TRUE on success.
HDDEDATA nameService(quint32 idInst, HSZ service, uint command);
// For every advise link on (topic, item) of the instance's server conversations: asks the
// callback with XTYP_ADVREQ and sends the data to that link's client. False for an unknown
// instance. Runs the callbacks before it returns; lets no other events run.
bool postAdvise(quint32 idInst, HSZ topic, HSZ item);

// How long a connection to a service may stay before it connects or asks for topics; it is
// closed then (default 10000 ms). For tests.
void setHandshakeTimeout(int ms);

// --- Both sides ---

// Status and names of a conversation of the instance; false for an unknown one.
bool queryConvInfo(quint32 idInst, HCONV conv, ConvInfo *info);
// Closes a conversation; the partner sees XTYP_DISCONNECT, this side does not. False for an
// unknown one.
bool disconnect(quint32 idInst, HCONV conv);

// --- Client side ---

// Opens a conversation on (service, topic). 0 when the service is not running
// (DMLERR_NO_CONV_ESTABLISHED), the server refused the topic (same error) or did not answer
// in `timeoutMs` (DMLERR_TIMEOUT). Lets events run while it waits.
HCONV connect(quint32 idInst, HSZ service, HSZ topic, int timeoutMs = 5000);

// Asks every running service (or only `service` when not 0) which topics it serves (all, or
// only `topic` when not 0). Returns (service, topic) name pairs in the servers' order; a
// service that does not answer in time adds nothing. Lets events run.
QList<QPair<QByteArray, QByteArray>> wildConnect(quint32 idInst, HSZ service, HSZ topic,
                                                 int timeoutMs = 5000);

// A synchronous transaction on a client conversation. `type` is XTYP_REQUEST, XTYP_POKE,
// XTYP_EXECUTE, XTYP_ADVSTART or XTYP_ADVSTOP. Returns for a request the data handle (the
// caller frees it), for the others CBR_TRUE when the server accepted (poke and execute:
// DDE_FACK); 0 on refusal (DMLERR_NOTPROCESSED), timeout or lost conversation. `*result`, when
// given, receives the server's status word. Lets events run while it waits, so XTYP_ADVDATA
// and XTYP_DISCONNECT callbacks may come in meanwhile.
HDDEDATA clientTransaction(quint32 idInst, const QByteArray &data, HCONV conv, HSZ item,
                           uint format, uint type, int timeoutMs = 5000, uint *result = nullptr);

} // namespace dde
