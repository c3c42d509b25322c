// An ICMP packet as either socket kind hands it over: the reply check, and every reader of
// the reply that follows it, must hold for any bytes. Byte 0 chooses the socket kind and the
// code page.

#include "modcfg/icmppacket.h"
#include "modcfg/message.h"
#include "modcfg/modulelist.h"
#include "modcfg/namequery.h"
#include "modcfg/record.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const modcfg::TextCodec latin("CP1252"), big5("CP950");
    const bool raw = data[0] & 1;
    const modcfg::TextCodec &codec = (data[0] & 2) ? big5 : latin;
    const QByteArray packet(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    const auto reply = modcfg::moduleReplyOf(packet, raw);
    if (reply) {
        if (!modcfg::hasSignature(*reply) || !(modcfg::readU16(*reply, 4) & 0x8000))
            __builtin_trap(); // only signed replies pass
        QString message;
        modcfg::CheckReply(*reply, &message);
        modcfg::CheckModeReply(*reply, modcfg::ModeReplyKind::ServerList, &message);
        modcfg::ModuleList list;
        const bool stored = list.store(*reply, 0x0A000001u, codec);
        if (stored != (reply->size() >= modcfg::kConfigReplyMinSize))
            __builtin_trap();
        list.gridRows(modcfg::ColName, true, nullptr);
        const auto grants = modcfg::readGrantList(*reply);
        if (grants.count > 10 || grants.entries[10].size != 0)
            __builtin_trap();
        modcfg::readServerList(*reply, codec);
    }
    // The same bytes as a name query answer and as a serial reply.
    modcfg::parseNameAnswer(packet);
    modcfg::queriedName(packet);
    modcfg::classifyReply(packet);
    return 0;
}
