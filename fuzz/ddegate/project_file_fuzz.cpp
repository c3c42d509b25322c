// Project files come from anywhere a user finds them: the reader must hold for any bytes, and
// whatever it loads must write out as a file that reads back with the same shape.
// Byte 0 chooses the code page.

#include "ddegate/projectfile.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace {

std::size_t shape(const ddegate::ProjectRecord &p)
{
    std::size_t n = p.channels.size();
    for (const auto &ch : p.channels) {
        n = n * 31 + ch.stations.size();
        for (const auto &st : ch.stations)
            n = n * 31 + st.items.size();
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const ddegate::CodePage codePages[] = {ddegate::CodePage("Windows-1252"),
                                                  ddegate::CodePage("Big5"),
                                                  ddegate::CodePage("GBK")};
    const ddegate::CodePage &cp = codePages[data[0] % 3];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const ddegate::ReadResult read = ddegate::readProjectBytes(bytes, cp);
    if (read.status != ddegate::ReadStatus::Loaded) {
        if (!read.project.channels.empty())
            __builtin_trap(); // nothing half-loaded
        return 0;
    }
    for (const auto &ch : read.project.channels)
        for (const auto &st : ch.stations) {
            if (st.connected != 0)
                __builtin_trap();
            for (const auto &it : st.items)
                if (it.size == 'L' && it.length != 4)
                    __builtin_trap();
        }
    const ddegate::WriteResult written = ddegate::writeProjectBytes(read.project, cp);
    if (!written.ok())
        return 0; // a text the code page cannot hold again (a byte sequence without a character)
    // Deleted slots (empty names) are not written, so only a project without them keeps its
    // shape exactly; any written file must read back whole.
    const ddegate::ReadResult again = ddegate::readProjectBytes(written.bytes, cp);
    if (again.status != ddegate::ReadStatus::Loaded)
        __builtin_trap();
    bool holes = false;
    for (const auto &ch : read.project.channels) {
        holes = holes || !ch.live();
        for (const auto &st : ch.stations) {
            holes = holes || !st.live();
            for (const auto &it : st.items)
                holes = holes || !it.live();
        }
    }
    if (!holes && shape(again.project) != shape(read.project))
        __builtin_trap();
    return 0;
}
