/*
 * Helpers for tests that drive the gate's programs. Proc runs a program in the background and
 * splits its stdout and stderr into lines as Qt delivers them. run drives a program to its end and
 * returns its exit code and whole output. item, station, channel and writeProject build records
 * and save them as a Windows-1252 project file. Every wait uses kWait, in milliseconds, as its
 * limit.
 */
#pragma once

// What the engine and program tests share: client processes read line by line, and a
// project file written from records.

#include "ddegate/projectfile.h"
#include "platform/waits.h"
#include "support/testenv.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace gatetest {

inline constexpr int kWait = 10000;

inline QString tool(const char *name)
{
    return testenv::binaryDir() + "/" + name;
}

// A process whose output is read line by line as it comes, while the test serves its own
// events (the server may live in the test's process).
class Proc
{
public:
    Proc(const QString &program, const QStringList &args)
    {
        m_p.setProgram(program);
        m_p.setArguments(args);
        // The handlers are connected before start so no early output is lost. Each chunk is
        // appended to a buffer, and only complete lines move to the public list.
        QObject::connect(&m_p, &QProcess::readyReadStandardOutput, [this] {
            m_out += m_p.readAllStandardOutput();
            split(m_out, lines);
        });
        QObject::connect(&m_p, &QProcess::readyReadStandardError, [this] {
            m_err += m_p.readAllStandardError();
            split(m_err, errLines);
        });
        m_p.start();
    }
    ~Proc()
    {
        // A process that is still running is killed and reaped, so a failing test does not leave
        // it behind.
        if (m_p.state() != QProcess::NotRunning) {
            m_p.kill();
            m_p.waitForFinished(kWait);
        }
    }
    // in is one of the public lists, which only grow when the output handlers run. The line must
    // match exactly, without its newline, and the wait gives up after kWait.
    bool waitLine(const QByteArray &line, const QList<QByteArray> &in)
    {
        return platform::waitUntil([&] { return in.contains(line); }, kWait, true);
    }
    bool waitOut(const QByteArray &line) { return waitLine(line, lines); }
    bool waitErr(const QByteArray &line) { return waitLine(line, errLines); }
    // Sends a POSIX signal to the child's process id.
    void signal(int sig) { ::kill(pid_t(m_p.processId()), sig); }
    bool waitFinished()
    {
        return platform::waitUntil([&] { return m_p.state() == QProcess::NotRunning; }, kWait,
                                   true);
    }
    int exitCode() const
    {
        // -1 marks a crash or a kill, where the exit code has no meaning.
        return m_p.exitStatus() == QProcess::NormalExit ? m_p.exitCode() : -1;
    }

    QList<QByteArray> lines, errLines;

private:
    // Moves each complete line, without its newline, from the buffer into the list. A trailing
    // partial line stays in the buffer until the next chunk completes it.
    static void split(QByteArray &buffer, QList<QByteArray> &into)
    {
        qsizetype nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
            into.append(buffer.left(nl));
            buffer.remove(0, nl + 1);
        }
    }
    QProcess m_p;
    QByteArray m_out, m_err;
};

struct RunResult {
    int code;
    QByteArray out, err;
};

// Runs a program to its end, serving this process's events meanwhile.
inline RunResult run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    // The wait serves this process's events while the program runs; waitForFinished then settles
    // the process state before the buffered output is read.
    platform::waitUntil([&] { return p.state() == QProcess::NotRunning; }, kWait, true);
    p.waitForFinished(kWait);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

inline RunResult ddeclient(const QStringList &args)
{
    return run(tool("ddeclient"), args);
}

inline ddegate::ItemRecord item(const char *name, char format, char size)
{
    ddegate::ItemRecord it;
    it.name = name;
    it.displayFormat = format;
    it.size = size;
    return it;
}

inline ddegate::StationRecord station(const char *name, int number,
                                      std::vector<ddegate::ItemRecord> items)
{
    ddegate::StationRecord st;
    st.name = name;
    st.stationNumber = number;
    st.items = std::move(items);
    return st;
}

inline ddegate::ChannelRecord channel(const char *name, const char *connection,
                                      std::vector<ddegate::StationRecord> stations)
{
    ddegate::ChannelRecord ch;
    ch.name = name;
    ch.connection = connection;
    ch.stations = std::move(stations);
    return ch;
}

inline bool writeProject(const QString &path, const ddegate::ProjectRecord &p)
{
    // Returns false if a text cannot be encoded or the save reports an error.
    const auto w = ddegate::writeProjectBytes(p, ddegate::CodePage("Windows-1252"));
    return w.ok() && ddegate::saveProjectFile(path, w.bytes).isEmpty();
}

} // namespace gatetest
