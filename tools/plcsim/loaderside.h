#pragma once

// The PLC's side of the loader's commands: its model and capacity codes, a password, and a
// store that the program, file register, nickname, comment, data bank, I/O table, clock and
// second-port writes fill, so tests and users can see exactly what was downloaded.
//
//   "32" opens a program write (stops a running PLC, clears the program blocks), "30" stores
//   a block, "06" closes the write and checks the program checksum against the words it holds
//   (0xFFFF where no block came, 8192 or 16384 words by capacity; "19" when it differs), as a
//   PLC can only sum its own memory,
//   "33" initialises everything, "80" compares the password ("23" when it differs), "81" sets
//   it, "83" ends the password steps.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plcsim {

class PlcModel;

struct LoaderAnswer {
    std::string status = "00"; // or the PLC's error code
    std::string data;
};

using Block = std::array<std::uint8_t, 128>;

struct LoaderStore {
    std::map<int, Block> blocks;                 // "30": block number -> its 128 bytes as sent
    std::string closeData;                       // the last "06" data
    int fileRegisterPages = -1;                  // the last "08"
    std::map<int, Block> dataBankPages;          // "23"
    std::string ioTable = std::string(192, '0'); // "11", answered by "12"
    std::string clock = "07E801010000002";       // "21", answered by "20"
    std::string com2;                            // "14"
    std::string password;                        // empty: none
    int initialisations = 0;                     // "33"
    int programWrites = 0;                       // "32"
    bool programOpen = false;
};

class LoaderSide
{
  public:
    // Model and capacity codes go into the image at 0x1602 and 0x1604, first byte x 256 +
    // second byte, where the loader reads them.
    void setModel(PlcModel &plc, int typeCode, int version);
    void setCapacity(PlcModel &plc, int capacityCode);
    int typeCode() const { return m_typeCode; }
    int version() const { return m_version; }
    int capacityCode() const { return m_capacityCode; }
    // A password the PLC holds (the status word then says so); empty for none.
    void setPassword(PlcModel &plc, const std::string &password);
    // After answering "30" for block k the PLC falls silent (-1: never).
    void setSilentAfterBlock(int block) { m_silentAfterBlock = block; }

    // The answer to a loader command; nullopt when `command` is not one.
    std::optional<LoaderAnswer> handle(PlcModel &plc, std::string_view command,
                                       std::string_view data);

    const LoaderStore &store() const { return m_store; }
    // The program words held in blocks 0..255 (0xFFFF where nothing was written).
    std::vector<std::uint16_t> programWords() const;

    // Everything downloaded as JSON: model, blocks, "06" data, file register pages, hold area
    // (the image up to 23551), data bank pages, I/O table, clock, second port, password.
    std::string dump(const PlcModel &plc) const;

  private:
    LoaderAnswer writeBlock(PlcModel &plc, std::string_view data);
    LoaderAnswer closeProgram(std::string_view data);
    LoaderAnswer writeDataBankPage(std::string_view data);
    void markPassword(PlcModel &plc);

    LoaderStore m_store;
    int m_typeCode = 22;
    int m_version = 200;
    int m_capacityCode = 16;
    int m_silentAfterBlock = -1;
};

} // namespace plcsim
