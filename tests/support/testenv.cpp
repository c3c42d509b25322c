/*
 * TempConfig records the three XDG variables and whether each was set, then creates config and
 * runtime folders in its temporary directory and points the variables there. Its destructor
 * restores each old value, or unsets it. QuietPty holds both ends of a pseudo-terminal until
 * destruction. binaryDir is the running test binary's folder.
 */
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <pty.h>
#include <unistd.h>

namespace testenv {

TempConfig::TempConfig()
    : m_oldConfig(qgetenv("XDG_CONFIG_HOME")), m_oldRuntime(qgetenv("XDG_RUNTIME_DIR")),
      m_oldConfigDirs(qgetenv("XDG_CONFIG_DIRS")),
      m_hadConfig(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")),
      m_hadRuntime(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")),
      m_hadConfigDirs(qEnvironmentVariableIsSet("XDG_CONFIG_DIRS"))
{
    QDir().mkpath(configHome());
    QDir().mkpath(runtimeDir());
    // The runtime folder is made owner-only.
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_CONFIG_HOME", configHome().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtimeDir().toLocal8Bit());
    qputenv("XDG_CONFIG_DIRS", systemConfigDir().toLocal8Bit());
}

TempConfig::~TempConfig()
{
    if (m_hadConfig)
        qputenv("XDG_CONFIG_HOME", m_oldConfig);
    else
        qunsetenv("XDG_CONFIG_HOME");
    if (m_hadRuntime)
        qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
    else
        qunsetenv("XDG_RUNTIME_DIR");
    if (m_hadConfigDirs)
        qputenv("XDG_CONFIG_DIRS", m_oldConfigDirs);
    else
        qunsetenv("XDG_CONFIG_DIRS");
}

QuietPty::QuietPty()
{
    char name[256] = {};
    // On failure both descriptors stay -1 and the path stays empty, and the destructor then closes
    // nothing.
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) == 0)
        m_path = QString::fromLocal8Bit(name);
}

QuietPty::~QuietPty()
{
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

QString binaryDir()
{
    return QCoreApplication::applicationDirPath();
}

} // namespace testenv
