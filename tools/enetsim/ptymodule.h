#pragma once

// A simulated module on the master side of a pseudo-terminal: the configurator opens the
// slave side (devicePath()) as its COM port. The module runs on a thread of its own, so it
// answers while the program under test waits; a request is complete when the line has been
// quiet for a few milliseconds (the configurator writes each request in one piece).

#include "modulemodel.h"

#include "tools/common/simulatorpty.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace enetsim {

class PtyModule
{
public:
    explicit PtyModule(const ModuleModel &model);
    ~PtyModule();
    PtyModule(const PtyModule &) = delete;
    PtyModule &operator=(const PtyModule &) = delete;

    bool isValid() const { return m_pty.master >= 0; }
    std::string error() const { return m_error; }
    std::string devicePath() const { return m_pty.slavePath; }

    // Runs `f` on the model under the module's lock.
    template <typename F> auto withModel(F &&f)
    {
        std::lock_guard lock(m_mutex);
        return f(m_model);
    }
    // Requests received so far.
    int requestCount() const { return m_requests.load(); }

private:
    void run();

    ModuleModel m_model;
    simpty::Ends m_pty;
    std::string m_error;
    mutable std::mutex m_mutex;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

} // namespace enetsim
