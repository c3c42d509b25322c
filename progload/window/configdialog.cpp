/*
 * Lets the user set the serial port, baud rate and station number that LoaderSession uses for the
 * link. The controls start from the session's saved settings. The port list holds only the saved
 * port until the combo box first gets the focus; scan() then refills it and remembers which
 * station answered on each port. Picking a port copies that station into the field, and OK passes
 * the three values to the session, which decides whether to keep them.
 */
#include "configdialog.h"

#include "progload/texts.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace progload {

namespace {

template <typename T> T *named(T *widget, const char *name)
{
    widget->setObjectName(name);
    return widget;
}

// The rates offered; a saved rate outside this list is added by the constructor.
constexpr int kBaudRates[] = {4800, 9600, 19200, 38400};

} // namespace

ConfigDialog::ConfigDialog(LoaderSession &session, QWidget *parent)
    : QDialog(parent), m_session(session)
{
    setObjectName("frmConfig");
    setWindowTitle(text(kTextComPortCaption));
    cbComPort = named(new QComboBox, "cbComPort");
    cbComPort->setMinimumContentsLength(7);
    cbBaudRate = named(new QComboBox, "cbBaudRate");
    for (int baud : kBaudRates)
        cbBaudRate->addItem(QString::number(baud));
    txtStationNum = named(new QLineEdit, "txtStationNum");
    txtStationNum->setAlignment(Qt::AlignRight);
    txtStationNum->setMaxLength(3);
    cmdOK = named(new QPushButton(text(kTextOk)), "cmdOK");
    cmdOK->setDefault(true);

    auto *portLabel = named(new QLabel(text(kTextComPort) + ":"), "lblComPort");
    auto *baudLabel = named(new QLabel(text(kTextBaudRate)), "lblBaudRate");
    auto *stationLabel = named(new QLabel(text(kTextStationNumber) + ":"), "lblStationNum");
    portLabel->setBuddy(cbComPort);
    baudLabel->setBuddy(cbBaudRate);
    stationLabel->setBuddy(txtStationNum);
    auto *grid = new QGridLayout(this);
    grid->addWidget(portLabel, 0, 0);
    grid->addWidget(cbComPort, 0, 1);
    grid->addWidget(baudLabel, 1, 0);
    grid->addWidget(cbBaudRate, 1, 1);
    grid->addWidget(stationLabel, 2, 0);
    grid->addWidget(txtStationNum, 2, 1);
    grid->addWidget(cmdOK, 3, 1, Qt::AlignRight);
    grid->setColumnStretch(1, 1);

    // The current values.
    const LinkSettings &s = m_session.settings();
    txtStationNum->setText(QString::number(s.station));
    // Example: a saved 57600 is not found (-1), so it is added as a fifth item and setCurrentText
    // then selects it.
    const int baudIndex = cbBaudRate->findText(QString::number(s.baudRate));
    if (baudIndex < 0)
        cbBaudRate->addItem(QString::number(s.baudRate));
    cbBaudRate->setCurrentText(QString::number(s.baudRate));
    // Port 0 means none is saved, so the list stays empty until a scan.
    if (s.comPort > 0) {
        cbComPort->addItem(portEntry(s.comPort));
        cbComPort->setCurrentIndex(0);
    }

    // Scanning waits for the first focus, so opening the dialog does not wait for the port probe.
    cbComPort->installEventFilter(this);
    connect(cbComPort, &QComboBox::activated, this, [this] { portChosen(); });
    connect(cmdOK, &QPushButton::clicked, this, [this] { ok(); });
}

bool ConfigDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == cbComPort && event->type() == QEvent::FocusIn && !m_scanned)
        scan();
    return QDialog::eventFilter(watched, event);
}

void ConfigDialog::scan()
{
    // Set before probing, so a scan that finds nothing is not repeated on the next focus.
    m_scanned = true;
    m_session.showStatus(text(kTextScanning));
    const QString current = cbComPort->currentText();
    const std::vector<ScannedPort> ports = m_session.scanPorts();
    cbComPort->clear();
    m_stations.clear();
    for (const ScannedPort &p : ports) {
        cbComPort->addItem(portEntry(p.port));
        // A negative station means nothing answered; the port is listed but no station is
        // remembered.
        if (p.station >= 0)
            m_stations.insert(p.port, p.station);
    }
    const int index = cbComPort->findText(current);
    // Reselects the entry shown before the rebuild, or else the first port, or -1 when none were
    // found. Example: the saved COM3 is gone and two ports were found, so index 0 is chosen.
    cbComPort->setCurrentIndex(index >= 0 ? index : (cbComPort->count() > 0 ? 0 : -1));
}

void ConfigDialog::portChosen()
{
    const int port = portOfEntry(cbComPort->currentText());
    // Only a port where scan() recorded a station changes the field; otherwise the typed station
    // stays.
    if (m_stations.contains(port))
        txtStationNum->setText(QString::number(m_stations.value(port)));
}

void ConfigDialog::ok()
{
    if (portOfEntry(cbComPort->currentText()) == 0) {
        cbComPort->setFocus();
        return;
    }
    // On refusal the station text is selected so it can be retyped at once; a baud rate that is
    // not a number reaches the session as 0.
    if (!m_session.acceptPortDialog(cbComPort->currentText(), txtStationNum->text(),
                                    cbBaudRate->currentText().toInt())) {
        txtStationNum->setFocus();
        txtStationNum->selectAll();
        return;
    }
    accept();
}

} // namespace progload
