#pragma once

// The interface of plclink's class commPlcCB, as clients bind to it. Header only: a client
// includes it, creates the class with platform::createObject<plclink::commPlcCB>(
// "plclink.commPlcCB") and never links libplclink.so.
//
// Handles. A station handle is port * 4096 + station number * 16 + slot (0..15), so COM3,
// station 1, slot 0 is 12304; 0 is never valid. An item handle is the client's own number,
// stored per registered device and handed back unchanged in Advise calls.
//
// Failures come in two kinds:
//  - expected ones (no such port, not connected, no such station, PLC silent) give the
//    method's False or 0 result and a message: a message box (platform::showMessage, title
//    "plclink") while blnShowMsgBox is True, else the text in strErrMsg;
//  - errors of the call itself (a device number above 32767, a 1-byte write of a value
//    beyond 16 bits, a 17th station on one port, a name that has no bit address) come back
//    in the result's `error` (number and description), with `value` left at its default.
//    The numbers are those such callers have always seen: 5 invalid argument, 6 overflow,
//    9 out of range. Nothing is thrown.
//
// Threads: everything runs on the thread that created the object, driven by its Qt event
// loop. GetItem with blnWait and SetItem let that thread's events run while they wait, so
// Advise calls (and the client's own events) may arrive during them.

#include "platform/registry.h"

#include <QString>

#include <atomic>
#include <cstdint>

namespace plclink {

inline constexpr char kProgId[] = "plclink.commPlcCB";

// An error of the call itself; number 0 means none.
struct CallError {
    int number = 0;
    QString description;
    explicit operator bool() const { return number != 0; }
};

template <class T> struct CallResult {
    T value{};
    CallError error;
    bool failed() const { return error.number != 0; }
};

// The client's callback object. The component calls Advise on the client's thread while it
// processes a poll response, once per changed watched device:
//   bit:   lngAddr = bit address, intLen = 1, lngVal = 0 or 1, blnContact = true
//   value: lngAddr = byte address, intLen = 1, 2 or 4, lngVal = the value (2 and 4 bytes
//          signed), blnContact = false; hItem is 0 for a changed byte nobody registered.
// The arguments are passed by reference, as they always were; what Advise writes into them
// is ignored. If Advise throws, the rest of that response is not reported; polling goes on.
class AdviseSink : public platform::Component
{
public:
    static constexpr char kInterfaceId[] = "{3f6c8d2e-71b4-4a90-8e25-d41c9b7a6f12}";
    virtual void Advise(std::int32_t &hStation, std::int32_t &hItem, std::int32_t &lngAddr,
                        int &intLen, std::int32_t &lngVal, bool &blnContact) = 0;
};

// A callback object with its reference count: created with one reference (the creator's);
// it deletes itself when the last reference is released.
using AdviseCallback = platform::RefCounted<AdviseSink>;

// The interface, methods in their fixed order. Inputs are taken by value (the component
// never writes them); outputs are references.
class commPlcCB : public platform::Component
{
public:
    static constexpr char kInterfaceId[] = "{a9d3c1f4-5b2e-4d87-b6a0-2e8f71c4d953}";

    // Opens the port at `lngBaudRate` (own parity on an 8-bit line) and reads D9001 from
    // the station when the port was not open yet; a station on an already open port is
    // taken without any exchange. Returns the station handle, 0 on failure (message 101
    // for a port outside 1..16, 103 when the port does not open, 104 "(SN n)" when the
    // station does not answer; the port is then closed again). Error 9 when the port
    // already has 16 stations. Lets events run while the station is asked.
    virtual CallResult<std::int32_t> Connect(int intComPort, int intStationNum,
                                             std::int32_t lngBaudRate) = 0;
    // Drops the station; closes the port when it was the port's last. True whenever the
    // handle's port is 1..16, also when the slot no longer held that station.
    virtual CallResult<bool> Disconnect(std::int32_t hStation) = 0;
    // Byte address and length (blnContact false), or bit address and 1 (true), of a device
    // name. A letter outside the map gives the message "Error : no NAME" and address 0.
    // Error 6 for a number above 32767; error 5 for a bit mapping of a name without one.
    virtual CallError GetAddr(const QString &strName, std::int32_t &lngAddr, int &intLen,
                              bool blnContact) = 0;
    // Registers / unregisters a device of the station for polling and Advise. False with
    // message 101, 102 ("Connect() first!"), 104, 106 for a length other than 1, 2 or 4,
    // or 105 for an address outside the memory image (bytes 0..0x5C00, bits 0..0x2000).
    virtual CallResult<bool> AddItem(std::int32_t hStation, std::int32_t hItem,
                                     std::int32_t lngAddr, int intLen, bool blnContact) = 0;
    virtual CallResult<bool> RemoveItem(std::int32_t hStation, std::int32_t lngAddr, int intLen,
                                        bool blnContact) = 0;
    // blnWait true: pauses the port's polling, reads directly and stores the bytes in the
    // station's image; True when the PLC answered. blnWait false: the value polling keeps,
    // True while the station's last poll succeeded. A bit gives 0 or 1. False without any
    // exchange, message 106, for intLen not 1, 2 or 4. Lets events run while it waits.
    virtual CallResult<bool> GetItem(std::int32_t hStation, std::int32_t lngAddr2, int intLen,
                                     std::int32_t &lngVal, bool blnContact, bool blnWait) = 0;
    // Writes directly: "70"/"71" for a bit (lngVal non-zero / zero), "61" with intLen bytes,
    // least significant first, for a value. True when the PLC acknowledged. False without
    // any exchange, message 106, for intLen not 1, 2 or 4. Lets events run.
    virtual CallResult<bool> SetItem(std::int32_t hStation, std::int32_t lngAddr2, int intLen,
                                     std::int32_t lngVal, bool blnContact) = 0;
    // Stores (blnReg true, one reference added) or drops the station's callback object and
    // turns its Advise calls on or off. strName is accepted and not used.
    virtual CallResult<bool> RegAdivse(std::int32_t hStation, const QString &strName,
                                       AdviseSink *Caller, bool blnReg) = 0;

    virtual bool get_blnShowMsgBox() = 0;
    virtual void put_blnShowMsgBox(bool blnF) = 0;
    virtual QString get_strErrMsg() = 0;
};

// An extension of the class, asked for with queryInterface(PollState::kInterfaceId): what
// polling has read so far. A client that only uses commPlcCB sees nothing of it.
//
// Change callbacks report what differs from the station's image, which starts zeroed; a
// device whose value is 0 from the start is never reported. A client that must give every
// device a value after connecting asks here whether the device was read yet, and then takes
// the value from the image (GetItem without wait), without any exchange of its own.
class PollState : public platform::Component
{
public:
    static constexpr char kInterfaceId[] = "{c4e81b27-6a3d-4f05-9b72-5d8e0a1f3c64}";
    // True once every byte of the device (a bit: its byte) was read from the PLC, by a poll
    // or a direct read, since the device was last registered with AddItem on this handle.
    // False for a handle whose slot no longer holds its station, and outside the tables.
    virtual bool ValueRead(std::int32_t hStation, std::int32_t lngAddr, int intLen,
                           bool blnContact) = 0;
};

// Station handles as every method decodes them.
struct StationHandle {
    int port = 0;
    int station = 0;
    int slot = 0;
};

constexpr std::int32_t makeStationHandle(int port, int station, int slot)
{
    return port * 4096 + station * 16 + slot;
}

// Integer division truncates, so a negative handle names a port below 1.
constexpr StationHandle decodeStationHandle(std::int32_t h)
{
    return {h / 4096, (h % 4096) / 16, h % 16};
}

} // namespace plclink
