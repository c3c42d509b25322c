#pragma once

// Finding modules: a read-configuration probe as ICMP echo to the directed broadcast address
// of the local network (Intranet) or to one address (Internet), two passes each collecting
// answers for a whole half second; or command 1 on a COM port (RS-232).

#include "modcfg/client.h"
#include "modcfg/modulelist.h"

#include <QList>

namespace modcfg {

struct ProbeTiming {
    int passes = 2;
    int windowMs = 500;
};

struct ProbeStats {
    int replies = 0; // module replies taken
    int stored = 0;  // of them stored in the list
    // Senders whose configuration answer was too short ("Receive data is wrong!"), each once.
    QList<quint32> shortAnswers;
};

// The local address: the "LocalAddress" setting, else the first IPv4 address of an interface
// that is up, not loopback and can broadcast; 0 when there is none.
quint32 localAddress();
// The directed broadcast (address OR NOT mask) of the interface holding `local`; 0 when no
// interface holds it.
quint32 broadcastAddressOf(quint32 local);
// Where the Intranet probe goes: the "BroadcastAddress" setting, else the broadcast of the
// interface that holds the local address.
quint32 intranetTarget();

// The network probe: stores every module answer in `list` (FindSlot, else FreeSlot); answers
// from an address that is no module's (notModuleAddress) are ignored, short ones counted in
// `stats`. Outcome Refused with the message when no ICMP socket opens or the send fails. Lets
// events run.
Outcome probeNetwork(quint32 target, ModuleList &list, const TextCodec &codec,
                     QString *message, ProbeStats *stats = nullptr, const ProbeTiming &timing = {});

// "Receive data is wrong!" with the senders of short answers; empty when there were none.
QString shortAnswerMessage(const ProbeStats &stats, bool withSenders);

// The serial read: command 1 on `com`; the answer goes into slot 1 with the block's address.
Outcome readSerialModule(int com, ModuleList &list, ModuleClient &client);

} // namespace modcfg
