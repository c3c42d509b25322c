/*
 * Builds linkdemo's single window and routes every control event to the LinkDemoClient it owns,
 * showing what each call returns. The constructor builds the controls, loads the component, pushes
 * the controls' starting values into the client, and only then wires the signals. Handlers that
 * may wait on the station run through act(). act() pairs with closeEvent(): a close that arrives
 * during an exchange is put off and carried out once the handler returns. showState() repaints the
 * status line and the read boxes, and a timer repeats it while the client reports a station state.
 */
#include "linkdemowindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace linkdemo {

namespace {

// Sets the object name and returns the same pointer, so each control is created and named in one
// expression.
template <typename T> T *named(T *widget, const char *name)
{
    widget->setObjectName(name);
    return widget;
}

QLineEdit *box(const char *name, const char *text)
{
    return named(new QLineEdit(text), name);
}

// A value box: numbers read best right-aligned, in a box sized for a 32-bit value.
QLineEdit *valueBox(const char *name, const char *text)
{
    QLineEdit *b = box(name, text);
    b->setAlignment(Qt::AlignRight);
    // The minimum width fits the widest 32-bit value, "-2147483648", plus 16 pixels for the frame
    // and margins.
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(QStringLiteral("-2147483648")) + 16);
    return b;
}

} // namespace

LinkDemoWindow::LinkDemoWindow(QWidget *parent) : QWidget(parent)
{
    setObjectName("frmLinkDemo");
    setWindowTitle(QString::fromLatin1(kProgramName));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("network-wired"),
                                   style()->standardIcon(QStyle::SP_ComputerIcon)));
    buildControls();

    // The load, step by step; a failed creation is shown and the rest still runs.
    m_client.createComponent();
    cbComPort->addItems(comPortEntries());
    cbComPort->setCurrentIndex(0);
    // These calls are needed because the signals are connected only afterwards. Filling the combo
    // box with addItems and setCurrentIndex fires currentTextChanged before any slot listens, so
    // without these lines the client would never learn the starting port, station or names.
    m_client.setPortEntry(cbComPort->currentText());
    m_client.setStationText(txtStationNum->text());
    m_client.setContactName(txtContact->text());
    m_client.setRegName(txtReg->text());

    connectControls();
}

LinkDemoWindow::~LinkDemoWindow()
{
    m_client.releaseComponent();
}

void LinkDemoWindow::buildControls()
{
    lblComPort = named(new QLabel("COM Port:"), "lblComPort");
    cbComPort = named(new QComboBox, "cbComPort");
    cbComPort->setMinimumContentsLength(6);
    lblStationNum = named(new QLabel("Station Number:"), "lblStationNum");
    txtStationNum = box("txtStationNum", "0");
    txtStationNum->setAlignment(Qt::AlignRight);
    // The station box is capped at the width of five digits plus 16 pixels.
    txtStationNum->setMaximumWidth(txtStationNum->fontMetrics().horizontalAdvance("00000") + 16);
    cmdConnect = named(new QPushButton("Connect"), "cmdConnect");
    cmdDisconnect = named(new QPushButton("Disconnect"), "cmdDisconnect");
    lblComPort->setBuddy(cbComPort);
    lblStationNum->setBuddy(txtStationNum);

    auto *top = new QHBoxLayout;
    top->addWidget(lblComPort);
    top->addWidget(cbComPort);
    top->addSpacing(12);
    top->addWidget(lblStationNum);
    top->addWidget(txtStationNum);
    top->addStretch(1);
    top->addWidget(cmdConnect);
    top->addWidget(cmdDisconnect);

    Frame1 = named(new QGroupBox("PLC"), "Frame1");
    // The PLC group stays disabled until Connect is pressed, and Disconnect disables it again.
    Frame1->setEnabled(false);
    lblName = named(new QLabel("Name:"), "lblName");
    lblRead = named(new QLabel("Read"), "lblRead");
    lblWrite = named(new QLabel("Write"), "lblWrite");
    lblContact = named(new QLabel("Contact:"), "lblContact");
    txtContact = box("txtContact", "Y0");
    cmdContactRead = named(new QPushButton("Read"), "cmdContactRead");
    txtContactRead = valueBox("txtContactRead", "0");
    txtContactWrite = valueBox("txtContactWrite", "1");
    txtContactWrite->setToolTip("Enter for Write");
    lblReg = named(new QLabel("Register:"), "lblReg");
    txtReg = box("txtReg", "D7000");
    cmdRegRead = named(new QPushButton("Read"), "cmdRegRead");
    txtRegRead = valueBox("txtRegRead", "0");
    txtRegWrite = valueBox("txtRegWrite", "1234");
    txtRegWrite->setToolTip("Enter for Write");
    // What was read is shown, not edited.
    txtContactRead->setReadOnly(true);
    txtRegRead->setReadOnly(true);
    lblContact->setBuddy(txtContact);
    lblReg->setBuddy(txtReg);

    // Columns: row label | name | Read button + value read | value to write. The three text
    // columns share the width the window gains.
    auto *grid = new QGridLayout(Frame1);
    grid->addWidget(lblName, 0, 1);
    // The "Read" heading spans columns 2 and 3, so it sits over both the Read button and the box
    // holding the value read.
    grid->addWidget(lblRead, 0, 2, 1, 2);
    grid->addWidget(lblWrite, 0, 4);
    grid->addWidget(lblContact, 1, 0);
    grid->addWidget(txtContact, 1, 1);
    grid->addWidget(cmdContactRead, 1, 2);
    grid->addWidget(txtContactRead, 1, 3);
    grid->addWidget(txtContactWrite, 1, 4);
    grid->addWidget(lblReg, 2, 0);
    grid->addWidget(txtReg, 2, 1);
    grid->addWidget(cmdRegRead, 2, 2);
    grid->addWidget(txtRegRead, 2, 3);
    grid->addWidget(txtRegWrite, 2, 4);
    for (int column : {1, 3, 4})
        grid->setColumnStretch(column, 1);

    lblState = named(new QLabel, "lblState");
    lblState->setWordWrap(true);
    tmState = new QTimer(this);
    // While running, the timer refreshes the status text four times a second.
    tmState->setInterval(250);

    auto *main = new QVBoxLayout(this);
    main->addLayout(top);
    main->addWidget(Frame1);
    main->addStretch(1);
    main->addWidget(lblState);
    // The window cannot shrink below what the layout needs, and it opens at least 560 pixels wide.
    setMinimumSize(minimumSizeHint());
    resize(sizeHint().expandedTo(QSize(560, 0)));
}

// The handler runs first. If a close was refused while the handler waited, and nothing is waiting
// any more, close() is issued again, and this time closeEvent accepts it.
template <typename F> void LinkDemoWindow::act(F &&handler)
{
    handler();
    if (m_closePending && !m_client.busy()) {
        m_closePending = false;
        close();
    }
}

void LinkDemoWindow::connectControls()
{
    connect(cbComPort, &QComboBox::currentTextChanged, this,
            [this](const QString &entry) { m_client.setPortEntry(entry); });
    connect(txtStationNum, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_client.setStationText(text); });
    connect(txtContact, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_client.setContactName(text); });
    connect(txtReg, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_client.setRegName(text); });

    connect(cmdConnect, &QPushButton::clicked, this, [this] {
        act([this] {
            // A click that arrives while an exchange is still waiting is ignored, so Connect is
            // never entered twice.
            if (m_client.busy())
                return;
            m_client.connectStation();
            // Whatever Connect returned: the component has said why it failed.
            Frame1->setEnabled(true);
            showState();
        });
    });
    connect(cmdDisconnect, &QPushButton::clicked, this, [this] {
        if (m_client.busy())
            return;
        m_client.disconnectStation();
        Frame1->setEnabled(false);
        showState();
    });
    connect(cmdContactRead, &QPushButton::clicked, this, [this] {
        act([this] {
            // A read that returns nothing leaves the box showing the previous value.
            if (const auto v = m_client.readContact())
                txtContactRead->setText(QString::number(*v));
        });
    });
    connect(cmdRegRead, &QPushButton::clicked, this, [this] {
        act([this] {
            if (const auto v = m_client.readRegister())
                txtRegRead->setText(QString::number(*v));
        });
    });
    // Only Enter writes; every other key edits the box.
    connect(txtContactWrite, &QLineEdit::returnPressed, this,
            [this] { act([this] { m_client.writeContact(txtContactWrite->text()); }); });
    connect(txtRegWrite, &QLineEdit::returnPressed, this,
            [this] { act([this] { m_client.writeRegister(txtRegWrite->text()); }); });
    connect(tmState, &QTimer::timeout, this, &LinkDemoWindow::showState);
}

// The station number for the text is taken from the client's current handle. The text itself comes
// from stationStateText together with the state, which may be empty.
void LinkDemoWindow::showState()
{
    const auto state = m_client.stationState();
    lblState->setText(
        stationStateText(plclink::decodeStationHandle(m_client.handle()).station, state));
    // Values that are not current are greyed, so they are not taken for the PLC's.
    QPalette look = palette();
    // The read boxes use the placeholder colour only when a state exists and is marked stale.
    // Otherwise they keep the window's normal palette.
    if (state && state->stale)
        look.setColor(QPalette::Text, look.color(QPalette::PlaceholderText));
    for (QLineEdit *b : {txtContactRead, txtRegRead})
        b->setPalette(look);
    // The timer runs exactly while the client reports a state. Starting it is skipped when it is
    // already running, so the interval is not restarted on every refresh.
    if (state && !tmState->isActive())
        tmState->start();
    else if (!state)
        tmState->stop();
}

void LinkDemoWindow::closeEvent(QCloseEvent *event)
{
    // Closing while an exchange waits would tear the client down under the waiting call. So the
    // close is refused and flagged, and act() repeats it later.
    if (m_client.busy()) {
        m_closePending = true;
        event->ignore();
        return;
    }
    m_client.closing();
    event->accept();
}

} // namespace linkdemo
