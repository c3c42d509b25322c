#pragma once

// A simulated PLC on the master side of a pseudo-terminal. Programs open the slave side
// (devicePath()) as their serial port. The PLC runs on a thread of its own, so it answers
// also while the program under test blocks without serving events.

#include "plcmodel.h"

#include "tools/common/simulatorpty.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plcsim {

struct PtyOptions {
    int station = 1;
    bool demo = false;       // change values every 100 ms
    // Replies carry the even-parity bit in bit 7, as a 7E1 line looks to an 8N1 reader.
    // Incoming bytes always have bit 7 cleared, as a 7-bit receiver sees them.
    bool parityBit = false;
    // Above 0: each reply is held back until the request's and the reply's characters would
    // have crossed a real line at this baud rate (10 bits a character).
    int paceBaud = 0;
};

class PtyPlc
{
public:
    explicit PtyPlc(const PtyOptions &options = {});
    ~PtyPlc();
    PtyPlc(const PtyPlc &) = delete;
    PtyPlc &operator=(const PtyPlc &) = delete;

    // False when no pseudo-terminal could be had; error() says why.
    bool isValid() const { return m_pty.master >= 0; }
    std::string error() const { return m_error; }
    // Path of the slave side, to be opened as a serial port.
    std::string devicePath() const { return m_pty.slavePath; }

    // Runs `f` on the model under the simulator's lock (memory, station, faults).
    template <typename F> auto withModel(F &&f)
    {
        std::lock_guard lock(m_mutex);
        return f(m_model);
    }

    // Every request frame received, bit 7 cleared, in arrival order.
    std::vector<std::string> requests() const;
    // Every byte received, exactly as it arrived.
    std::string rawReceived() const;
    void clearLog();
    // Waits until at least `count` request frames have arrived; false after `timeoutMs`.
    bool waitForRequests(std::size_t count, int timeoutMs) const;

    // When the latest reply was handed to the line, in one write (benchmarks measure from
    // there); the clock's epoch when nothing was answered yet.
    std::chrono::steady_clock::time_point lastReplyWritten() const
    {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(m_lastReplyTicks.load()));
    }

    // Writes bytes to the line as they are (for tests of garbage and late bytes).
    void inject(const std::string &bytes);

private:
    void run();

    PlcModel m_model;
    PtyOptions m_options;
    simpty::Ends m_pty;
    std::string m_error;
    FrameReader m_reader;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<std::string> m_requests;
    std::string m_raw;
    std::atomic<bool> m_stop{false};
    std::atomic<std::chrono::steady_clock::rep> m_lastReplyTicks{0};
    std::thread m_thread;
};

} // namespace plcsim
