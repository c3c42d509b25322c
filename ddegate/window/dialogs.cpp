/*
 * Modal dialogs for adding and editing a project, channel, station or item. Each constructor
 * builds named widgets, fills them from the engine's current selection when editing, and calls
 * finish last to add OK and Cancel. OK runs submit, which calls the subclass's apply; apply hands
 * the fields to the matching ProjectEditor method. A returned message id is shown while the dialog
 * stays open, so only input the editor accepts closes it.
 */
#include "dialogs.h"

#include "captions.h"

#include "ddegate/settingskeys.h"
#include "ddegate/valueformat.h"
#include "platform/messages.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace ddegate {

namespace {

QRadioButton *radio(QWidget *parent, const char *name, const QString &text)
{
    auto *b = new QRadioButton(text, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

// The QButtonGroup, owned by the box, makes the buttons exclusive only among themselves, so each
// frame keeps its own checked choice.
QGroupBox *frame(QWidget *parent, TextId title, std::initializer_list<QRadioButton *> buttons)
{
    auto *box = new QGroupBox(text(title), parent);
    auto *layout = new QHBoxLayout(box);
    auto *group = new QButtonGroup(box);
    for (QRadioButton *b : buttons) {
        layout->addWidget(b);
        group->addButton(b);
    }
    layout->addStretch();
    return box;
}

void addRow(QFormLayout *form, TextId id, QWidget *field)
{
    auto *l = new QLabel(label(id));
    l->setBuddy(field);
    form->addRow(l, field);
}

} // namespace

// ---- common ----

EditDialog::EditDialog(ProjectEditor &editor, bool add, TextId title, QWidget *parent)
    : QDialog(parent), m_editor(editor), m_add(add)
{
    setWindowTitle(text(title));
    setModal(true);
}

QLineEdit *EditDialog::lineEdit(const char *name)
{
    auto *e = new QLineEdit(this);
    e->setObjectName(QLatin1String(name));
    return e;
}

// Must run once, after the subclass has built its content, because it installs the dialog's top
// layout: content, a stretch, then OK and Cancel at the bottom right. OK is the default button, so
// Enter submits, and it goes through submit rather than straight to accept.
void EditDialog::finish(QLayout *content)
{
    auto *ok = new QPushButton(caption(kTextOk, QLatin1Char('O')), this);
    ok->setObjectName("cmdOK");
    ok->setDefault(true);
    auto *cancel = new QPushButton(caption(kTextCancel, QLatin1Char('C')), this);
    cancel->setObjectName("cmdCancel");
    connect(ok, &QPushButton::clicked, this, &EditDialog::submit);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(content);
    layout->addStretch();
    layout->addLayout(buttons);
}

bool EditDialog::submit()
{
    // apply returns the id of the broken rule, or nothing when the editor took the input. On a
    // failure the message is shown and the dialog stays open with the user's input intact.
    if (const auto failed = apply()) {
        platform::showMessage(text(*failed), QString::fromLatin1(kProgramTitle),
                              platform::MessageIcon::Exclamation);
        return false;
    }
    accept();
    return true;
}

// ---- project ----

ProjectDialog::ProjectDialog(ProjectEditor &editor, GateEngine &engine, bool add, QWidget *parent)
    : EditDialog(editor, add, kTextMenuProject, parent)
{
    setObjectName("Project");
    textName = lineEdit("textName");
    textDesc = lineEdit("textDesc");
    auto *form = new QFormLayout;
    addRow(form, kTextName, textName);
    addRow(form, kTextDescription, textDesc);
    // When adding, or when the selection names no project, the fields start empty.
    if (!add)
        if (const ProjectRecord *p = engine.project(engine.selection().project)) {
            textName->setText(p->name);
            textDesc->setText(p->description);
        }
    finish(form);
}

std::optional<TextId> ProjectDialog::apply()
{
    return m_editor.applyProject({textName->text(), textDesc->text()}, m_add);
}

// ---- channel ----

ChannelDialog::ChannelDialog(ProjectEditor &editor, GateEngine &engine, bool add, QWidget *parent,
                             QStringList ports)
    : EditDialog(editor, add, kTextMenuChannelEdit, parent)
{
    setObjectName("Channel");
    textName = lineEdit("textName");
    textContent = lineEdit("textContent");
    textContent->setEnabled(false); // the second setting of modem channels; none offered
    textDesc = lineEdit("textDesc");
    cbConnect = new QComboBox(this);
    cbConnect->setObjectName("cbConnect");
    // An empty ports list is replaced by the available COM ports. Each entry carries the
    // connection type 'C' as its data, which apply reads back.
    if (ports.isEmpty())
        ports = availableComPorts();
    for (const QString &port : ports)
        cbConnect->addItem(port, QVariant(int('C')));
    cbBaudRate = new QComboBox(this);
    cbBaudRate->setObjectName("cbBaudRate");
    // The offered baud rates, with 19200 preselected for a new channel.
    cbBaudRate->addItems({"4800", "9600", "19200", "38400"});
    cbBaudRate->setCurrentText("19200");

    obAscii = radio(this, "obAscii", "ASCII");
    obRtu = radio(this, "obRtu", "RTU");
    obDataBit7 = radio(this, "obDataBit7", "7");
    obDataBit8 = radio(this, "obDataBit8", "8");
    obParityNone = radio(this, "obParityNone", text(kTextParityNone));
    obParityOdd = radio(this, "obParityOdd", text(kTextParityOdd));
    obParityEven = radio(this, "obParityEven", text(kTextParityEven));
    obStopBit1 = radio(this, "obStopBit1", "1");
    obStopBit2 = radio(this, "obStopBit2", "2");
    // Each frame is its own group of options, before any is checked.
    QGroupBox *modeFrame = frame(this, kTextMode, {obAscii, obRtu});
    frameDataBits = frame(this, kTextDataBits, {obDataBit7, obDataBit8});
    frameDataBits->setObjectName("frameDataBits");
    QGroupBox *parityFrame = frame(this, kTextParity, {obParityNone, obParityOdd, obParityEven});
    QGroupBox *stopFrame = frame(this, kTextStopBits, {obStopBit1, obStopBit2});
    // New channels start as ASCII, 7 data bits, even parity and 1 stop bit.
    obAscii->setChecked(true);
    obDataBit7->setChecked(true);
    obParityEven->setChecked(true);
    obStopBit1->setChecked(true);

    // Null when adding, or when the selection does not resolve to a channel; in that case the
    // defaults above stand.
    const ChannelRecord *ch =
        add ? nullptr : engine.channel(engine.selection().project, engine.selection().channel);
    if (ch) {
        textName->setText(ch->name);
        textDesc->setText(ch->description);
        textContent->setText(ch->connection2);
        // A stored connection or baud rate missing from the lists is added, with the connection
        // keeping its own type. This way editing shows and keeps the record's value instead of
        // switching to another.
        if (cbConnect->findText(ch->connection) < 0)
            cbConnect->addItem(ch->connection, QVariant(int(ch->connectionType)));
        cbConnect->setCurrentText(ch->connection);
        if (cbBaudRate->findText(QString::number(ch->baudRate)) < 0)
            cbBaudRate->addItem(QString::number(ch->baudRate));
        cbBaudRate->setCurrentText(QString::number(ch->baudRate));
        (ch->mode == 'R' ? obRtu : obAscii)->setChecked(true);
        (ch->dataBits == '8' ? obDataBit8 : obDataBit7)->setChecked(true);
        (ch->parity == 'N' ? obParityNone : ch->parity == 'O' ? obParityOdd : obParityEven)
            ->setChecked(true);
        (ch->stopBits == '2' ? obStopBit2 : obStopBit1)->setChecked(true);
    }

    auto *form = new QFormLayout;
    addRow(form, kTextName, textName);
    addRow(form, kTextConnectType, cbConnect);
    addRow(form, kTextBaudRate, cbBaudRate);
    // The second connection setting sits on an unlabelled row and stays disabled.
    form->addRow(QString(), textContent);
    addRow(form, kTextDescription, textDesc);
    auto *frames = new QGridLayout;
    frames->addWidget(modeFrame, 0, 0);
    frames->addWidget(frameDataBits, 0, 1);
    frames->addWidget(parityFrame, 1, 0);
    frames->addWidget(stopFrame, 1, 1);
    auto *content = new QVBoxLayout;
    content->addLayout(form);
    content->addLayout(frames);
    // The call after connecting applies the rule to the loaded settings, so an RTU channel opens
    // with its data bits locked at 8; later toggles keep applying it.
    connect(obRtu, &QRadioButton::toggled, this, &ChannelDialog::modeChosen);
    modeChosen();
    finish(content);
}

void ChannelDialog::modeChosen()
{
    // RTU frames are 8 bits wide.
    if (obRtu->isChecked())
        obDataBit8->setChecked(true);
    // Leaving RTU unlocks the frame but keeps 8 checked; the user may then switch back to 7.
    frameDataBits->setEnabled(!obRtu->isChecked());
}

std::optional<TextId> ChannelDialog::apply()
{
    ChannelInput in;
    in.name = textName->text();
    in.description = textDesc->text();
    if (cbConnect->currentIndex() >= 0) {
        in.connection = cbConnect->currentText();
        in.type = char(cbConnect->currentData().toInt());
    }
    in.baudText = cbBaudRate->currentText();
    in.mode = obRtu->isChecked() ? 'R' : 'A';
    in.dataBits = obDataBit8->isChecked() ? '8' : '7';
    // Any parity other than None or Odd is written as 'E', matching the even default.
    in.parity = obParityNone->isChecked() ? 'N' : obParityOdd->isChecked() ? 'O' : 'E';
    in.stopBits = obStopBit2->isChecked() ? '2' : '1';
    return m_editor.applyChannel(in, m_add);
}

// ---- station ----

StationDialog::StationDialog(ProjectEditor &editor, GateEngine &engine, bool add, QWidget *parent)
    : EditDialog(editor, add, kTextMenuStationEdit, parent)
{
    setObjectName("Station");
    textName = lineEdit("textName");
    textStationNumber = lineEdit("textStationNumber");
    textDesc = lineEdit("textDesc");
    const Selection &sel = engine.selection();
    if (!add)
        if (const StationRecord *st = engine.station(sel.project, sel.channel, sel.station)) {
            textName->setText(st->name);
            // The station number is shown as decimal text and passed back as text.
            textStationNumber->setText(QString::number(st->stationNumber));
            textDesc->setText(st->description);
        }
    auto *form = new QFormLayout;
    addRow(form, kTextName, textName);
    addRow(form, kTextStationNumber, textStationNumber);
    addRow(form, kTextDescription, textDesc);
    finish(form);
}

std::optional<TextId> StationDialog::apply()
{
    return m_editor.applyStation({textName->text(), textDesc->text(), textStationNumber->text()},
                                 m_add);
}

// ---- item ----

ItemDialog::ItemDialog(ProjectEditor &editor, GateEngine &engine, bool add, QWidget *parent)
    : EditDialog(editor, add, kTextMenuItemEdit, parent), m_engine(engine)
{
    setObjectName("Item");
    textName = lineEdit("textName");
    textAddr = lineEdit("textAddr");
    // The address is for display only; it is read back from the stored item after a successful
    // apply.
    textAddr->setReadOnly(true);
    textValue = lineEdit("textValue");
    Combo1 = new QComboBox(this);
    Combo1->setObjectName("Combo1");
    Combo2 = new QComboBox(this);
    Combo2->setObjectName("Combo2");
    // Priorities are stored as the characters '1', '2' and '4', and Middle is the default.
    Combo2->addItem(text(kTextHigh), QVariant(int('1')));
    Combo2->addItem(text(kTextMiddle), QVariant(int('2')));
    Combo2->addItem(text(kTextLow), QVariant(int('4')));
    Combo2->setCurrentIndex(1);
    cmdRead = new QPushButton(caption(kTextRead, QLatin1Char('R')), this);
    cmdRead->setObjectName("cmdRead");
    lblValue = new QLabel(label(kTextValue), this);
    lblValue->setBuddy(textValue);

    auto *form = new QFormLayout;
    addRow(form, kTextName, textName);
    addRow(form, kTextFormat, Combo1);
    addRow(form, kTextPriority, Combo2);
    addRow(form, kTextAddress, textAddr);
    auto *valueRow = new QHBoxLayout;
    valueRow->addWidget(textValue, 1);
    valueRow->addWidget(cmdRead);
    form->addRow(lblValue, valueRow);

    connect(textName, &QLineEdit::textEdited, this, &ItemDialog::nameEdited);
    // textEdited fires only for the user's typing, not for setText, so a value filled from the
    // record or from a read never counts as typed.
    connect(textValue, &QLineEdit::textEdited, this, [this] { m_valueTyped = true; });
    connect(cmdRead, &QPushButton::clicked, this, &ItemDialog::readClicked);

    const Selection &sel = engine.selection();
    const StationRecord *st = engine.station(sel.project, sel.channel, sel.station);
    // The station is looked up even when adding, but only an edited item can open the value field.
    const ItemRecord *it = add ? nullptr : engine.item(sel.project, sel.channel, sel.station, sel.item);
    bool valueOpen = false;
    if (it) {
        const ItemInput in = itemInputOf(*it);
        textName->setText(it->name);
        // The formats offered depend on the first letter of the stored name. A stored choice not
        // among them falls back to the first one offered.
        fillFormats(it->name.isEmpty() ? QChar() : it->name.front());
        const int format = Combo1->findData(QVariant(int(in.choice)));
        Combo1->setCurrentIndex(format >= 0 ? format : 0);
        // An unknown priority falls back to the first entry, High.
        Combo2->setCurrentIndex(std::max(0, Combo2->findData(QVariant(int(it->priority)))));
        textAddr->setText(addressText(it->address));
        // The value can be seen and read only when the station's hStation is nonzero and the
        // address text does not start with 1. Adding always leaves it closed.
        valueOpen = st && st->hStation != 0 && !textAddr->text().startsWith(QLatin1Char('1'));
        if (valueOpen)
            textValue->setText(it->valueText);
    } else {
        fillFormats(QChar());
    }
    textValue->setEnabled(valueOpen);
    lblValue->setEnabled(valueOpen);
    cmdRead->setEnabled(valueOpen);
    finish(form);
}

void ItemDialog::nameEdited(const QString &typed)
{
    // Typed letters are uppercased in place, keeping the cursor position. setText does not raise
    // textEdited again, so this does not recurse.
    const QString upper = typed.toUpper();
    if (upper != typed) {
        const int at = textName->cursorPosition();
        textName->setText(upper);
        textName->setCursorPosition(at);
    }
    const QChar letter = upper.isEmpty() ? QChar() : upper.front();
    // The formats are refilled only when the first letter changes. Editing D1 into D100 keeps the
    // chosen format, while changing D1 into T1 narrows the list to Decimal and Hexadecimal.
    if (letter != m_letter)
        fillFormats(letter);
}

void ItemDialog::fillFormats(QChar letter)
{
    m_letter = letter;
    Combo1->clear();
    struct Choice {
        char letter;
        TextId name;
    };
    // This array fixes the order of the combo's entries. Only the choices that choicesForLetter
    // offers are added, and the first is selected, so a new name defaults to Decimal for D and to
    // Bit for X or an empty name.
    static const Choice names[] = {{'D', kTextDecimal},   {'H', kTextHexadecimal},
                                   {'d', kTextDecimal32}, {'h', kTextHexadecimal32},
                                   {'R', kTextRealNumber}, {'b', kTextBit}};
    const QString offered = choicesForLetter(letter);
    for (const Choice &c : names)
        if (offered.contains(QLatin1Char(c.letter)))
            Combo1->addItem(text(c.name), QVariant(int(c.letter)));
    Combo1->setCurrentIndex(0);
}

void ItemDialog::readClicked()
{
    // A click while the engine is busy is ignored.
    if (m_engine.busy())
        return;
    // A successful read replaces the field and clears the typed flag, so the read value is not
    // sent back as user input.
    if (const auto value = m_editor.readItem()) {
        textValue->setText(*value);
        m_valueTyped = false;
    }
}

std::optional<TextId> ItemDialog::apply()
{
    ItemInput in;
    in.name = textName->text();
    in.choice = char(Combo1->currentData().toInt());
    in.priority = char(Combo2->currentData().toInt());
    in.valueText = textValue->text();
    // Typing counts only while the value field is enabled.
    in.valueTyped = m_valueTyped && textValue->isEnabled();
    const auto failed = m_editor.applyItem(in, m_add);
    // After a successful apply, shows the address of the item the selection now names; submit then
    // accepts the dialog.
    if (!failed) {
        const Selection &sel = m_engine.selection();
        if (const ItemRecord *it = m_engine.item(sel.project, sel.channel, sel.station, sel.item))
            textAddr->setText(addressText(it->address));
    }
    return failed;
}

} // namespace ddegate
