#pragma once

// Fixtures every test folder shares.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace testenv {

// Points XDG_CONFIG_HOME, XDG_CONFIG_DIRS (the site-wide settings) and XDG_RUNTIME_DIR at a
// fresh temporary folder for the fixture's lifetime, so settings, the port map and runtime
// sockets never touch the user's own or the machine's.
class TempConfig
{
public:
    TempConfig();
    ~TempConfig();
    TempConfig(const TempConfig &) = delete;
    TempConfig &operator=(const TempConfig &) = delete;

    QString path() const { return m_dir.path(); }
    QString configHome() const { return m_dir.path() + "/config"; }
    QString runtimeDir() const { return m_dir.path() + "/runtime"; }
    QString systemConfigDir() const { return m_dir.path() + "/system"; }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldConfig, m_oldRuntime, m_oldConfigDirs;
    bool m_hadConfig, m_hadRuntime, m_hadConfigDirs;
};

// A pseudo-terminal with nobody on the other side: a serial port that opens, where no device
// answers. path() is empty when no pseudo-terminal could be had.
class QuietPty
{
public:
    QuietPty();
    ~QuietPty();
    QuietPty(const QuietPty &) = delete;
    QuietPty &operator=(const QuietPty &) = delete;
    QString path() const { return m_path; }

private:
    int m_master = -1, m_slave = -1;
    QString m_path;
};

// Directory of the test binaries (the build's bin folder), where programs and tools sit.
QString binaryDir();

} // namespace testenv
