#pragma once

// A test network made by the test itself: network namespaces joined by veth pairs to a bridge
// that lives in a namespace of its own, with addresses from 198.51.100.0/24 only. Nothing of
// the machine's own network is touched (it also works when the test already runs inside
// `unshare --net`). Needs root; skipReason() says why it could not be made.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QProcess;

namespace testnet {

struct RunResult {
    int exitCode = -1;
    QString out, err;
};

class TestNetwork
{
public:
    TestNetwork();
    ~TestNetwork();
    TestNetwork(const TestNetwork &) = delete;
    TestNetwork &operator=(const TestNetwork &) = delete;

    // Empty when the network is up; else why it is not (the test skips with it).
    QString skipReason() const { return m_skip; }

    // A namespace on the bridge with `addresses` (each "/24") on its eth0. With
    // `ignoreKernelEcho` the kernel's echo replies are off there, so only a simulator answers.
    // Returns the namespace's name, empty on failure.
    QString addHost(const QString &role, const QStringList &addresses, bool ignoreKernelEcho);
    // Runs a sysctl in a namespace ("net.ipv4.ping_group_range=0 0").
    bool sysctl(const QString &ns, const QString &assignment);

    // Starts `program` inside `ns`; the process ends with the network. Waits until its
    // stdout shows `readyText` (when not empty). nullptr when it did not start or get ready.
    QProcess *start(const QString &ns, const QString &program, const QStringList &args,
                    const QProcessEnvironment &env, const QString &readyText);
    // Runs `program` inside `ns` to its end (at most `timeoutMs`).
    RunResult run(const QString &ns, const QString &program, const QStringList &args,
                  const QProcessEnvironment &env, int timeoutMs = 20000);
    // Runs `program` as the user nobody (no capabilities) inside `ns`.
    RunResult runUnprivileged(const QString &ns, const QString &program,
                              const QStringList &args, const QProcessEnvironment &env);

private:
    bool ip(const QStringList &args);

    QString m_prefix;
    QString m_bridge;
    QStringList m_namespaces;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    int m_hosts = 0;
    QString m_skip;
};

} // namespace testnet
