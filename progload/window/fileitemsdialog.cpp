/*
 * Shows the content list of the open package and chooses what the next download sends. Each row is
 * a check box that row() binds to one member of the session's DownloadItems, so a tick writes
 * straight into the session and OK has nothing left to apply. Building the dialog also clears each
 * item the package lacks, since its row is hidden and forced off. The COM2 row adds the
 * application text and a station field, which also writes to the session as it is edited.
 */
#include "fileitemsdialog.h"

#include "progload/texts.h"

#include <QCheckBox>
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

} // namespace

FileItemsDialog::FileItemsDialog(LoaderSession &session, QWidget *parent)
    : QDialog(parent), m_session(session)
{
    setObjectName("frmFileItems");
    setWindowTitle(text(kTextContentListCaption));
    const ProgramPackage &p = m_session.package();
    // Rows show what the package holds in a sendable form; they start as the session's items,
    // which begin with the program, password and hold area.
    const DownloadItems held = heldItems(p);
    auto *grid = new QGridLayout(this);
    int line = 0;
    // Puts a widget on the next line across all three columns; the COM2 line is laid out by hand
    // because it uses three separate cells.
    const auto add = [&](QWidget *w) { grid->addWidget(w, line++, 0, 1, 3); };

    // The program row only tells; the program goes whenever the package has one.
    chkProgram =
        named(new QCheckBox(text(kTextProgramAndFileRegister) + " (" +
                            QString::number(p.programWordCount) + " " + text(kTextSteps) + ")"),
              "chkProgram");
    // A program counts only when it is flagged and at least one word long; its box is a read-only
    // indicator and is hidden otherwise.
    const bool holdsProgram = p.hasProgram && p.programWordCount >= 1;
    chkProgram->setChecked(holdsProgram);
    chkProgram->setEnabled(false);
    chkProgram->setVisible(holdsProgram);
    add(chkProgram);
    add(row("chkComments", text(kTextComments), held.comments, &DownloadItems::comments));
    add(row("chkNickname", text(kTextNickname), held.nicknames, &DownloadItems::nicknames));
    add(row("chkPassword", text(kTextPassword), held.password, &DownloadItems::password));
    add(row("chkHoldArea", text(kTextHoldArea), held.holdArea, &DownloadItems::holdArea));
    add(row("chkDataBank",
            text(kTextDataBankPages) + QString::number(p.dataBankFirstPage) + " - " +
                QString::number(p.dataBankLastPage),
            held.dataBank, &DownloadItems::dataBank));
    add(row("chkCalendar", text(kTextCalendar), held.calendar, &DownloadItems::calendar));

    chkComExt = row("chkComExt", text(kTextCom2), held.com2, &DownloadItems::com2);
    lblApplication =
        named(new QLabel(text(kTextApplication) + " " + m_session.com2ApplicationText()),
              "lblApplication");
    txtStationNumExt = named(new QLineEdit, "txtStationNumExt");
    txtStationNumExt->setAlignment(Qt::AlignRight);
    txtStationNumExt->setMaxLength(3);
    const int station = m_session.com2StationNumber();
    // A negative station means COM2 has no station setting, so the field is left empty and
    // disabled.
    txtStationNumExt->setText(station >= 0 ? QString::number(station) : QString());
    txtStationNumExt->setEnabled(station >= 0);
    lblApplication->setVisible(held.com2);
    txtStationNumExt->setVisible(held.com2);
    grid->addWidget(chkComExt, line, 0);
    grid->addWidget(lblApplication, line, 1);
    grid->addWidget(txtStationNumExt, line++, 2);
    connect(txtStationNumExt, &QLineEdit::textEdited, this, [this](const QString &t) {
        bool ok = false;
        // Only text that parses as an integer reaches the session: " 12 " sends 12, while "1a"
        // leaves the stored station unchanged.
        const int n = t.trimmed().toInt(&ok);
        if (ok)
            m_session.setCom2Station(n);
    });

    add(row("chkUnUpload", text(kTextDisableUpload), held.noUpload, &DownloadItems::noUpload));
    lblPlcVer = named(new QLabel(m_session.versionText()), "lblPlcVer");
    add(lblPlcVer);
    auto *ok = named(new QPushButton(text(kTextOk)), "cmdOK");
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    grid->addWidget(ok, line++, 2, Qt::AlignRight);
    grid->setColumnStretch(0, 1);
}

// Builds one check box bound to the DownloadItems member `item`; the pointer-to-member lets one
// function serve every optional row.
QCheckBox *FileItemsDialog::row(const char *name, const QString &label, bool held,
                                bool DownloadItems::*item)
{
    auto *box = named(new QCheckBox(label), name);
    // A row for something the package lacks is hidden and cleared.
    if (!held)
        m_session.items().*item = false;
    // Ticked only when the package holds the item and the session still wants it; for example, a
    // held hold area that the session had turned off starts unticked.
    box->setChecked(held && m_session.items().*item);
    box->setVisible(held);
    connect(box, &QCheckBox::toggled, this,
            [this, item](bool on) { m_session.items().*item = on; });
    return box;
}

} // namespace progload
