/*
 * Builds and stores error reports. ErrorLog keeps the last position set and the numbers of the
 * last Modbus request; report() turns an ErrorInfo into the box text with messageText(), appends
 * that text as the Parameter of a record() to the log file, then shows the box.
 */
#include "errorlog.h"

#include "texts.h"

#include "platform/messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifndef NETBRIDGE_VERSION
// Without a version supplied by the build, the program reports 0.0.0.
#define NETBRIDGE_VERSION "0.0.0"
#endif

namespace netbridge {

QString programVersion()
{
    return QStringLiteral(NETBRIDGE_VERSION);
}

ErrorLog::ErrorLog(QString path) : m_path(path.isEmpty() ? defaultPath() : std::move(path)) {}

QString ErrorLog::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           "/Oltan/netbridge/Error.log";
}

void ErrorLog::setPosition(const QString &module, const QString &procedure)
{
    m_module = module;
    m_procedure = procedure;
}

QString ErrorLog::modbusSummary() const
{
    if (!m_hasModbusSummary)
        return {};
    return QStringLiteral("Addr=%1,bLen=%2").arg(m_modbusAddress).arg(m_modbusByteCount);
}

QString ErrorLog::messageText(const ErrorInfo &error, const QString &detail) const
{
    QString m = QStringLiteral("ERROR %1: %2\n").arg(error.number).arg(error.description);
    m += text(kTextUnpredictableError) + '\n';
    m += "Ver " + programVersion() + '\n';
    if (!m_module.isEmpty()) {
        m += m_module + '.' + m_procedure;
        // A line of 0 is left out of the box, giving "module.procedure" rather than
        // "module.procedure.0"; the record writes the line either way.
        if (error.line != 0)
            m += '.' + QString::number(error.line);
    }
    m += '\n';
    if (!detail.isEmpty())
        m += detail + '\n';
    if (const QString summary = modbusSummary(); !summary.isEmpty())
        m += summary + '\n';
    return m;
}

QString ErrorLog::record(const ErrorInfo &error, const QString &parameter,
                         const QString &information, const QDateTime &when) const
{
    // Embedded newlines become CR LF, so a multi-line parameter keeps the file's line endings.
    const auto crlf = [](QString s) { return s.replace('\n', QLatin1String("\r\n")); };
    QString r;
    r += "Time      : " + when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + "\r\n";
    r += "Version   : " + programVersion() + "\r\n";
    r += "Position  : " + m_module + '.' + m_procedure + '.' + QString::number(error.line) + "\r\n";
    r += "Error Code : " + QString::number(error.number) + "\r\n";
    r += "Description: " + error.description + "\r\n";
    if (!parameter.isEmpty())
        r += "Parameter : " + crlf(parameter) + "\r\n";
    if (!information.isEmpty())
        r += "Information: " + crlf(information) + "\r\n";
    r += "\r\n";
    return r;
}

bool ErrorLog::report(const ErrorInfo &error, const QString &detail, const QString &information)
{
    QString message = messageText(error, detail);
    bool written = false;
    {
        // The folder is created first, since the per-user data folder may not exist yet; the file
        // is closed at the end of this block, before the box is shown.
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            const QByteArray bytes =
                record(error, message, information, QDateTime::currentDateTime()).toLocal8Bit();
            // A short write or a failed flush both count as not written.
            written = file.write(bytes) == bytes.size() && file.flush();
        }
    }
    // The extra information joins the box text only after the record was built, where it already
    // has its own Information line.
    if (!information.isEmpty())
        message += information + '\n';
    message += "(Error.Log)\n";
    platform::showMessage(message, text(kTextCaption), platform::MessageIcon::Critical);
    return written;
}

} // namespace netbridge
