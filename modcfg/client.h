#pragma once

// The module operations the editor, the main window and the command line share: each builds
// its request, runs one transaction (ModuleLink), checks the reply and shows what went wrong
// through the message sink. Requests whose size the command table leaves open get the size
// of the previous request, zero-filled (never the previous request's bytes, which may hold
// the password).

#include "modcfg/record.h"
#include "modcfg/transport.h"

namespace modcfg {

inline constexpr char kCaption[] = "PX-ENET Configuration";

class ModuleClient
{
public:
    explicit ModuleClient(const TextCodec &codec, const LinkTiming &timing = {});

    const TextCodec &codec() const { return m_codec; }
    // The text of the last failure (also shown through the message sink).
    QString lastMessage() const { return m_lastMessage; }
    // Whether messages go to the message sink; the texts stay in lastMessage either way.
    void setShowMessages(bool on) { m_show = on; }
    bool showMessages() const { return m_show; }
    // A transaction is running; whatever else would talk to modules waits for its end.
    bool inTransaction() const { return m_link.inTransaction(); }

    // Command 1. Serial failures add the hint about running links.
    Outcome readConfig(const Target &target, ModuleRecord &record, quint32 *sender = nullptr);
    // Command 2 with the password, then CheckReply.
    Outcome writeConfig(const Target &target, const ModuleRecord &record,
                        const QString &password);
    // Command 6 (at most 7 characters of each password arrive).
    Outcome changePassword(const Target &target, const QString &oldPassword,
                           const QString &newPassword);
    // Command 5, serial only: the password up to its first zero byte.
    Outcome readPassword(int com, QString *password);
    // Commands 7, 8, 11, 12 (the mode dialog's reply checks).
    Outcome readGrantList(const Target &target, GrantIpList &list);
    Outcome writeGrantList(const Target &target, const GrantIpList &list,
                           const QString &password);
    Outcome readServerList(const Target &target, ServerList &list);
    Outcome writeServerList(const Target &target, const ServerList &list,
                            const QString &password);
    // Command 14, serial only: auto-negotiation or 10BASE-T. The reply is not examined.
    Outcome setLinkSpeed(int com, bool autoNegotiation);

private:
    QByteArray &request(int code);
    Outcome fail(Outcome outcome, const QString &message);
    Outcome failedExchange(const Target &target, const Exchange &ex, bool serialHint);
    Outcome checked(const Target &target, const Exchange &ex);

    TextCodec m_codec;
    ModuleLink m_link;
    QByteArray m_request;
    QString m_lastMessage;
    bool m_show = true;
};

// The PLC link test through a module (the editor's Test): one fixed request over the
// module's protocol, up to 3 tries with 0.5 s each. Returns whether it passed; `detail` says
// why not ("Connect Fail!", or the protocol being untestable).
bool testThroughModule(quint32 ip, int protocolCode, int port, QString *detail);

} // namespace modcfg
