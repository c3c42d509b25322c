#pragma once

// The configuration file (*.CFG): one module's configuration and its two lists, binary,
// numbers little-endian, texts in the ANSI code page padded with spaces.
//
//   0 signature 93 43 20 26 | 4 ver1 | 5 ver2 | 6 ver3 (16) | 8 ip | 12 mask | 16 gateway
//   20 baud | 24 dhcp | 25 internet | 26 tcp mode | 27 MyLink | 28 protocol (16) | 30 port (16)
//   32 addr2 | 36 parity, data bits, stop bits, reserved1, reserved2, client | 42 MyLink ip
//   46 host (16) | 62 second name (16) | 78 remark (32) | 110 grant count n | 111 grant on
//   112 n x (address 4, size 1, 3 zero) | 112+8n server count m | 113+8n m x (address 4,
//   port 2, start 1, end 1, name 16)

#include "modcfg/record.h"

#include <QString>

namespace modcfg {

inline constexpr int kCfgMinSize = 113;

struct ConfigFile {
    ModuleRecord record;
    GrantIpList grants;
    ServerList servers;
};

// The file's bytes. `record` holds what the editor shows (apply the editor's values first);
// the second name is written as 16 spaces, the client byte follows the mode written.
QByteArray encodeConfigFile(const ConfigFile &file, const TextCodec &codec);

// Takes a file's bytes into `into`: false with "Wrong File Format!" in `error` for a file
// shorter than 113 bytes, a wrong signature, more than 11 grant or 8 server entries, or
// counts that reach past the end of the file; then nothing is taken. The record's MAC,
// status, reserved3, marker and reserved4 keep their values.
bool decodeConfigFile(const QByteArray &bytes, const TextCodec &codec, ConfigFile &into,
                      QString *error);

// The editor's rules for a file about to be written to a module: a host name of legal
// characters within 15 characters, a remark within 31, a mode, protocol, data bits and parity
// from the editor's lists, a port 1..65535, MyLink on in mode 2 with its address, and the list
// that the mode needs. Empty when the file may be written, else the first refusal naming the
// field.
QString checkConfigFile(const ConfigFile &file);

// Writes atomically (a failed save leaves an existing file as it was). False with the
// system's description in `error`.
bool WriteConfigFile(const QString &path, const ConfigFile &file, const TextCodec &codec,
                     QString *error);
// The bytes of a configuration file (at most 64 KiB); false with the reason in `error`.
bool ReadConfigBytes(const QString &path, QByteArray &bytes, QString *error);
// Reads a file; false with the reason in `error`, `into` untouched.
bool ReadConfigFile(const QString &path, const TextCodec &codec, ConfigFile &into,
                    QString *error);

} // namespace modcfg
