#pragma once

// A simulated PX-ENET module as a pure request -> reply handler: its configuration record,
// grant and server lists, password, link speed, and fault injection. No I/O and no threads;
// the pseudo-terminal and ICMP front ends put it on a carrier.

#include "modcfg/record.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace enetsim {

enum class Fault {
    None,
    NoAnswer,      // never answers
    WrongPassword, // refuses every password-checked command with 0x0100
    ShortReply,    // a configuration reply one byte short (124 bytes)
    ErrorFlags,    // every reply carries `errorFlags`
    SilentWrites,  // answers reads, never a command that writes (2, 6, 8, 12, 14)
};

struct ModuleState {
    modcfg::ModuleRecord record;
    modcfg::GrantIpList grants;
    modcfg::ServerList servers;
    QString password;
    bool autoNegotiation = true;
    int writes = 0; // accepted writes of the configuration
};

class ModuleModel
{
public:
    explicit ModuleModel(const ModuleState &state = {},
                         const modcfg::TextCodec &codec = modcfg::TextCodec());

    ModuleState &state() { return m_state; }
    const ModuleState &state() const { return m_state; }

    void setFault(Fault fault, quint16 errorFlags = 0x0400)
    {
        m_fault = fault;
        m_errorFlags = errorFlags;
    }
    // How long the module stays silent after taking a new configuration (its restart).
    void setRestartMs(qint64 ms) { m_restartMs = ms; }

    // The reply to one request message at time `nowMs` (any monotonic clock); nullopt when
    // the module stays silent: no signature, an injected silence, or a restart in progress.
    std::optional<QByteArray> respond(const QByteArray &request, qint64 nowMs);

    // Whether a message carried to this module by broadcast or to `address` concerns it.
    bool answersTo(quint32 address) const;

private:
    QByteArray header(int code, quint16 flags = 0) const;
    bool passwordOk(const QByteArray &request, int offset) const;

    ModuleState m_state;
    modcfg::TextCodec m_codec;
    Fault m_fault = Fault::None;
    quint16 m_errorFlags = 0x0400;
    qint64 m_restartMs = 3000;
    qint64 m_quietUntil = -1;
};

// A module with plausible settings: the address, "PX-ENET" as second name, firmware
// `version` ("1.4.9"), a MAC made from the address.
ModuleState defaultModule(quint32 ip, const QString &host, const QString &version = "1.4.9");

} // namespace enetsim
