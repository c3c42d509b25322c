#pragma once

// The main window's engine without the window: the connection type, the module list, a
// refresh by the connection type, and the auto-refresh after a write that finds a restarting
// module again (first after 3 s, then every 2 s while the list is incomplete, at most 5).
//
//   idle --refresh()--------------------> busy (probe or serial read runs, events served)
//   busy --done--------------------------> idle, listChanged
//   idle --startAutoRefresh(slot)--------> waiting (slot marked not found, busy pointer on)
//   waiting --timer: refresh, incomplete-> waiting (timer restarted) while the countdown lasts
//   waiting --timer: complete or done----> idle (busy pointer off)

#include "modcfg/discovery.h"
#include "modcfg/modulelist.h"

#include <QObject>
#include <QTimer>

namespace modcfg {

enum class ConnectType { Serial = 2, Intranet = 1, Internet = 3 };

class ModuleRefresher : public QObject
{
    Q_OBJECT
public:
    explicit ModuleRefresher(const TextCodec &codec, QObject *parent = nullptr);

    void setConnectType(ConnectType type) { m_type = type; }
    ConnectType connectType() const { return m_type; }
    void setComPort(int com) { m_com = com; }
    int comPort() const { return m_com; }
    void setRemoteAddress(const QString &address) { m_remote = address; }
    QString remoteAddress() const { return m_remote; }
    void setProbeTiming(const ProbeTiming &timing) { m_probe = timing; }

    ModuleList &list() { return m_list; }
    ModuleClient &client() { return m_client; }
    // The target a slot's module is reached at under the current connection type.
    Target targetOf(int slot) const;

    // One refresh by the connection type; `clear` empties the list first (the read button and
    // F5; the auto-refresh keeps it). Messages go to the message sink. Lets events run; a
    // second call while one runs returns at once with false.
    bool refresh(bool clear);
    bool isBusy() const { return m_busy; }

    // After a successful write to `slot`: marks it not found, emits listChanged and starts
    // the countdown.
    void startAutoRefresh(int slot);
    bool autoRefreshActive() const { return m_auto.active(); }

    // The current module password; it lives for the run and is forgotten after a write.
    QString &password() { return m_password; }
    // A configuration file was loaded: the mode dialog then shows the file's lists without
    // asking the module, until the next refresh.
    bool fileMode() const { return m_fileMode; }
    void setFileMode(bool on) { m_fileMode = on; }
    int refreshCount() const { return m_refreshes; }

signals:
    void listChanged();
    // The busy pointer of the auto-refresh: on from its start until its last refresh.
    void busyPointer(bool on);

private:
    static constexpr int kTransactionPollMs = 100;
    void onAutoTimer();

    ConnectType m_type = ConnectType::Intranet;
    int m_com = 1;
    QString m_remote;
    ProbeTiming m_probe;
    ModuleList m_list;
    ModuleClient m_client;
    AutoRefresh m_auto;
    QTimer m_timer;
    bool m_busy = false;
    bool m_fileMode = false;
    int m_refreshes = 0;
    QString m_password;
};

} // namespace modcfg
