// The package reader on arbitrary bytes: it must never read past them or crash, and what it
// accepts must stay inside the package's arrays.

#include "progload/package.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const progload::ReadResult r = progload::readPackage(std::span(data, size));
    if (!r.ok())
        return 0;
    const progload::ProgramPackage &p = r.package;
    const bool inside =
        p.programWordCount < progload::kProgramWordSlots &&
        p.fileRegisterPages <= progload::kMaxFileRegisterPages &&
        p.nicknameBytes() <= progload::kNicknameSlots &&
        p.commentBytes <= progload::kCommentSlots && p.dataBankEnd <= progload::kDataBankSize &&
        p.ioModules.size() <= progload::kMaxIoModules && p.station >= 0 && p.station <= 255;
    if (!inside)
        std::abort();
    return 0;
}
