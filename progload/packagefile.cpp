/*
 * Turns a package file into a ProgramPackage and tells the user why it cannot. loadPackageFile
 * reads at most kMaxPackageFileSize bytes, hands them to readPackage, and reports an open failure
 * or WrongContent through platform::showMessage. A package that reads still loads, and
 * refusedItemTexts builds one warning for each item the reader marked as unsendable;
 * loadPackageFile shows these in turn.
 */
#include "progload/packagefile.h"

#include "progload/texts.h"

#include "platform/messages.h"
#include "protocol/linkframe.h"

#include <QFile>
#include <QStringList>

namespace progload {

QStringList refusedItemTexts(const ProgramPackage &p)
{
    QStringList out;
    // The password's characters are not shown: a position says enough to mend it.
    if (p.hasPassword && p.passwordBadCharacter > 0)
        out << text(kTextPasswordUnsendable).arg(p.passwordBadCharacter);
    // com2BadCharacter is 1-based, so the byte is at index com2BadCharacter - 1, and it is shown
    // as two hex digits after "0x".
    if (p.hasCom2 && p.com2BadCharacter > 0) {
        const auto code = static_cast<unsigned char>(
            p.com2Settings[static_cast<std::size_t>(p.com2BadCharacter - 1)]);
        out << text(kTextCom2Unsendable)
                   .arg(p.com2BadCharacter)
                   .arg("0x" + QString::fromStdString(plc::hexField(code, 2)));
    }
    // dataBankEnd is exclusive, so the last carried byte is end - 1. For example, begin 128 and
    // end 320 show as 128 and 319.
    if (p.hasDataBank && p.dataBankPartialPage)
        out << text(kTextDataBankPartialPage).arg(p.dataBankBegin).arg(p.dataBankEnd - 1);
    return out;
}

std::optional<ProgramPackage> loadPackageFile(const QString &path, ReadFailure *failure)
{
    // Preset so that a file that does not open also reports WrongContent to the caller.
    if (failure)
        *failure = ReadFailure::WrongContent;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        platform::showMessage(file.errorString() + " (" + path + ")", text(kTextCaption),
                              platform::MessageIcon::Exclamation);
        return std::nullopt;
    }
    // Only the first kMaxPackageFileSize bytes reach the reader, however large the file is.
    const QByteArray bytes = file.read(kMaxPackageFileSize);
    ReadResult r = readPackage(std::span(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                         static_cast<std::size_t>(bytes.size())));
    if (failure)
        *failure = r.failure;
    // Only WrongContent gets a message; WrongSignature returns empty without one.
    if (r.failure == ReadFailure::WrongContent)
        platform::showMessage(text(kTextWrongContent), text(kTextCaption),
                              platform::MessageIcon::Exclamation);
    if (!r.ok())
        return std::nullopt;
    for (const QString &refused : refusedItemTexts(r.package))
        platform::showMessage(refused, text(kTextCaption), platform::MessageIcon::Exclamation);
    return std::move(r.package);
}

} // namespace progload
