#pragma once

// The record of an unexpected error: appended to Error.log and shown in a message box. The
// file lives in the per-user data folder ($XDG_DATA_HOME/Oltan/netbridge), because the
// program's own folder is normally read-only.

#include <QDateTime>
#include <QString>

namespace netbridge {

struct ErrorInfo {
    int number = 0;
    QString description;
    int line = 0; // 0 where the code carries no line numbers
};

class ErrorLog
{
  public:
    // Logs to `path`; defaultPath() when empty.
    explicit ErrorLog(QString path = {});

    static QString defaultPath();
    QString path() const { return m_path; }

    // Where the next error happens, kept until changed.
    void setPosition(const QString &module, const QString &procedure);
    // "Addr=<address>,bLen=<byte count>" of the last Modbus request; empty until the first.
    // Kept as numbers: it is set for every request and read only when an error is reported.
    void setModbusSummary(int address, int byteCount)
    {
        m_hasModbusSummary = true;
        m_modbusAddress = address;
        m_modbusByteCount = byteCount;
    }
    QString modbusSummary() const;

    // The message text of the box, before the extra information is added.
    QString messageText(const ErrorInfo &error, const QString &detail) const;
    // One record, each line ended by CR LF, with an empty line after it.
    QString record(const ErrorInfo &error, const QString &parameter, const QString &information,
                   const QDateTime &when) const;

    // Appends the record, then shows the message (error icon, OK) through the message sink,
    // which may let events run. A file that cannot be written still gives the message.
    // Returns whether the record was written.
    bool report(const ErrorInfo &error, const QString &detail = {},
                const QString &information = {});

  private:
    QString m_path;
    QString m_module, m_procedure;
    bool m_hasModbusSummary = false;
    int m_modbusAddress = 0;
    int m_modbusByteCount = 0;
};

// "major.minor.revision" of the program.
QString programVersion();

} // namespace netbridge
