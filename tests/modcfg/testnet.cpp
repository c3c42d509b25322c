/*
 * Builds a private network out of `ip` commands. The constructor makes a namespace holding bridge
 * br0, and addHost adds namespaces whose eth0 is a veth peer enslaved to that bridge. start, run
 * and runUnprivileged launch programs inside a namespace through `ip netns exec`. Any constructor
 * failure leaves a skip reason, after which addHost returns empty. The destructor first stops
 * every process started with start(), then deletes each recorded namespace, including ones whose
 * setup only partly succeeded.
 */
#include "testnet.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/waits.h"

#include <unistd.h>

namespace testnet {

namespace {

// Runs a program to its end and collects its output. exitCode stays -1 if the program does not
// start within 5 s, if it times out (err is then "timed out"), or if it crashes. Output is read
// only after it finishes.
RunResult runProcess(const QString &program, const QStringList &args,
                     const QProcessEnvironment &env, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    RunResult r;
    if (!p.waitForStarted(5000))
        return r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // Waiting after kill reaps the killed process before the QProcess goes away.
        p.waitForFinished(2000);
        r.err = "timed out";
        return r;
    }
    // A crash maps to -1, so callers that test for 0 treat it as failure.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err += QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

} // namespace

TestNetwork::TestNetwork()
{
    // Namespaces, veth pairs and bridges need the effective uid to be root.
    if (::geteuid() != 0) {
        m_skip = "the test network needs root (ip netns, veth, bridge)";
        return;
    }
    // The pid keeps concurrent runs apart: with pid 4242 the prefix is "omc4242x" and the bridge
    // namespace "omc4242xbr".
    m_prefix = QStringLiteral("omc%1x").arg(::getpid());
    m_bridge = m_prefix + "br";
    if (!ip({"netns", "add", m_bridge})) {
        m_skip = "cannot create a network namespace (ip netns add failed)";
        return;
    }
    // The namespace is recorded as soon as it exists, so the destructor deletes it even if the
    // bridge setup below fails.
    m_namespaces << m_bridge;
    if (!ip({"-n", m_bridge, "link", "add", "br0", "type", "bridge"}) ||
        !ip({"-n", m_bridge, "link", "set", "br0", "up"}))
        m_skip = "cannot create a bridge in the test namespace";
}

TestNetwork::~TestNetwork()
{
    for (auto &p : m_processes) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(3000)) {
                p->kill();
                p->waitForFinished(2000);
            }
        }
    }
    m_processes.clear();
    for (const QString &ns : m_namespaces)
        ip({"netns", "delete", ns});
}

// True only on exit status 0. A start failure, a timeout or a crash all count as failure.
bool TestNetwork::ip(const QStringList &args)
{
    return runProcess("ip", args, QProcessEnvironment::systemEnvironment(), 10000).exitCode == 0;
}

QString TestNetwork::addHost(const QString &role, const QStringList &addresses,
                             bool ignoreKernelEcho)
{
    if (!m_skip.isEmpty())
        return {};
    const QString ns = m_prefix + role;
    // Veth ends on the bridge side are named p1, p2, and so on. The counter advances even when a
    // host fails.
    const QString port = QStringLiteral("p%1").arg(++m_hosts);
    if (!ip({"netns", "add", ns}))
        return {};
    // The namespace is recorded before the links are made, so a partly built host is still cleaned
    // up.
    m_namespaces << ns;
    bool ok = ip({"-n", m_bridge, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                  "netns", ns}) &&
              ip({"-n", m_bridge, "link", "set", port, "master", "br0"}) &&
              ip({"-n", m_bridge, "link", "set", port, "up"}) &&
              ip({"-n", ns, "link", "set", "lo", "up"});
    if (ok && !addresses.isEmpty()) {
        // One batch, so hundreds of module addresses take no longer than one.
        QStringList batch;
        for (const QString &a : addresses)
            batch << QStringLiteral("address add %1/24 dev eth0").arg(a);
        QProcess p;
        p.start("ip", {"-n", ns, "-batch", "-"});
        p.waitForStarted(5000);
        p.write(batch.join('\n').toLatin1() + '\n');
        // Closing stdin ends the batch, so ip can apply it and exit.
        p.closeWriteChannel();
        ok = p.waitForFinished(20000) && p.exitCode() == 0;
    }
    // eth0 comes up only after all its addresses are in place.
    ok = ok && ip({"-n", ns, "link", "set", "eth0", "up"});
    if (ok && ignoreKernelEcho)
        ok = sysctl(ns, "net.ipv4.icmp_echo_ignore_all=1");
    return ok ? ns : QString();
}

bool TestNetwork::sysctl(const QString &ns, const QString &assignment)
{
    return runProcess("ip", {"netns", "exec", ns, "sysctl", "-qw", assignment},
                      QProcessEnvironment::systemEnvironment(), 10000)
               .exitCode == 0;
}

QProcess *TestNetwork::start(const QString &ns, const QString &program, const QStringList &args,
                             const QProcessEnvironment &env, const QString &readyText)
{
    // The QProcess stays owned by m_processes. The returned pointer is valid until the network is
    // destroyed.
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->start("ip", QStringList{"netns", "exec", ns, program} + args);
    if (!p->waitForStarted(5000))
        return nullptr;
    if (!readyText.isEmpty()) {
        QByteArray seen;
        // Stdout is gathered until it holds readyText or the process ends, for at most 10 s.
        const bool ready = platform::waitUntil(
            [&] {
                seen += p->readAllStandardOutput();
                return seen.contains(readyText.toLatin1()) || p->state() == QProcess::NotRunning;
            },
            10000, true);
        // The wait can also end because the process exited, so the text is checked again.
        if (!ready || !seen.contains(readyText.toLatin1())) {
            qWarning("%s did not get ready: %s %s", qPrintable(program), seen.constData(),
                     p->readAllStandardError().constData());
            // The process is still kept, so the destructor stops it even though the caller gets
            // nullptr.
            m_processes.push_back(std::move(p));
            return nullptr;
        }
    }
    m_processes.push_back(std::move(p));
    return m_processes.back().get();
}

RunResult TestNetwork::run(const QString &ns, const QString &program, const QStringList &args,
                           const QProcessEnvironment &env, int timeoutMs)
{
    return runProcess("ip", QStringList{"netns", "exec", ns, program} + args, env, timeoutMs);
}

RunResult TestNetwork::runUnprivileged(const QString &ns, const QString &program,
                                       const QStringList &args, const QProcessEnvironment &env)
{
    // The unprivileged user may not reach the build tree (a checkout inside a private
    // folder), so it runs a copy of the program and of the suite's libraries beside it from a
    // folder everyone can read.
    QTemporaryDir copy;
    const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QFile::setPermissions(copy.path(), readable);
    const QFileInfo original(program);
    // Copies every shared library from the program's folder, plus the program itself.
    QStringList files = original.dir().entryList({"*.so", "*.so.*"}, QDir::Files);
    files << original.fileName();
    for (const QString &name : files) {
        QFile::copy(original.dir().filePath(name), copy.filePath(name));
        QFile::setPermissions(copy.filePath(name), readable);
    }
    QProcessEnvironment withCopy = env;
    // The dynamic loader then finds the copied libraries in the readable folder.
    withCopy.insert("LD_LIBRARY_PATH", copy.path());
    // setpriv switches to uid and gid 65534, drops supplementary groups, and empties the
    // inheritable and bounding capability sets before running the copy.
    return runProcess("ip",
                      QStringList{"netns", "exec", ns, "setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", "--inh-caps=-all", "--bounding-set=-all",
                                  copy.filePath(original.fileName())} +
                          args,
                      withCopy, 20000);
}

} // namespace testnet
