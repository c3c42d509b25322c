#include "progload/packagefile.h"

#include "progload/texts.h"

#include "platform/messages.h"

#include <QFile>

namespace progload {

std::optional<ProgramPackage> loadPackageFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        platform::showMessage(file.errorString() + " (" + path + ")", text(kTextCaption),
                              platform::MessageIcon::Exclamation);
        return std::nullopt;
    }
    const QByteArray bytes = file.read(kMaxPackageFileSize);
    ReadResult r = readPackage(std::span(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                         static_cast<std::size_t>(bytes.size())));
    if (r.failure == ReadFailure::WrongContent)
        platform::showMessage(text(kTextWrongContent), text(kTextCaption),
                              platform::MessageIcon::Exclamation);
    if (!r.ok())
        return std::nullopt;
    return std::move(r.package);
}

} // namespace progload
