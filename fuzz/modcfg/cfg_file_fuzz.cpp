// A configuration file is taken wholly or not at all; what is taken saves to a file that
// loads to the same configuration.

#include "modcfg/cfgfile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const modcfg::TextCodec codec("CP1252");
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    modcfg::ConfigFile file;
    file.record.host = "UNTOUCHED";
    QString error;
    if (!modcfg::decodeConfigFile(bytes, codec, file, &error)) {
        if (file.record.host != "UNTOUCHED" || error != "Wrong File Format!")
            __builtin_trap(); // nothing half-loaded
        return 0;
    }
    const QByteArray saved = modcfg::encodeConfigFile(file, codec);
    modcfg::ConfigFile again;
    if (!modcfg::decodeConfigFile(saved, codec, again, &error))
        __builtin_trap();
    if (modcfg::encodeConfigFile(again, codec) != saved)
        __builtin_trap();
    return 0;
}
