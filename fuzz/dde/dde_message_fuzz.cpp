// Conversation messages from a peer: any bytes are taken off a receive buffer frame by frame
// for either side; a decoded message must encode back to the same frame.

#include "dde/wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray buffer(reinterpret_cast<const char *>(data), qsizetype(size));
    for (auto side : {dde::wire::Side::Server, dde::wire::Side::Client}) {
        qsizetype pos = 0;
        dde::wire::Message m;
        while (dde::wire::takeFrame(buffer, &pos, side, m) == dde::wire::Parse::Complete) {
            const QByteArray again = dde::wire::encode(m);
            dde::wire::Message back;
            qsizetype p = 0;
            if (dde::wire::takeFrame(again, &p, side, back) != dde::wire::Parse::Complete ||
                p != again.size() || back.name1 != m.name1 || back.data != m.data ||
                back.pairs != m.pairs)
                std::abort();
        }
    }
    return 0;
}
