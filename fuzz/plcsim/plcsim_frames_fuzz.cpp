// Bytes arriving at the simulated PLC: the frame reader splits any stream into requests and
// the model answers each. A reply is a well-formed response frame or nothing, and the model
// never reaches outside its memory image.

#include "plcmodel.h"

#include "protocol/linkframe.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static plcsim::PlcModel model; // kept across inputs, so writes shape later reads
    plcsim::FrameReader reader;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // Fed in two pieces, as a line delivers them, split where the first byte says.
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    for (const std::string_view part : {bytes.substr(0, cut), bytes.substr(cut)})
        reader.feed(part, [](std::string_view frame) {
            if (frame.size() > plcsim::FrameReader::kMaxFrame || frame.front() != plc::STX)
                std::abort();
            const auto reply = model.respond(frame);
            if (reply && (reply->size() < 8 || (*reply)[0] != plc::ACK
                          || (*reply)[reply->size() - 3] != plc::ETX))
                std::abort();
        });
    return 0;
}
