// The software update's downloads read before anything is trusted: the check reply's text (its
// sections, the offered version, the file's URL and size) and the package's signature file.
//
// Input: byte 0 even, the rest is a check reply; odd, the rest is the signature file of a fixed
// package, checked against the test key.
#include "FuzzTempFolder.h"
#include "UpdateController.h"
#include "UpdateFunctions.h"
#include "UpdateSignature.h"

#include <QByteArray>
#include <QFile>

#include <cstdlib>

namespace {

const QString kCheckURL = QStringLiteral("https://updates.example/check/info.txt");
const QString kVersion = QStringLiteral("1.2.0");

QString packagePath()
{
    static const QString path = [] {
        const QString p = QString::fromStdString(fuzzTempFolder("update_check_fuzzer")) + QStringLiteral("/OmbrelUpdate.tgz");
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly) || f.write("an update package\n") != 18)
            abort();
        return p;
    }();
    return path;
}

void readCheckReply(const QByteArray& bytes)
{
    const QString reply = QString::fromLatin1(bytes.left(UpdateController::kMaxCheckReplyBytes));
    const std::optional<QString> version = UpdateController::getUpdateSection(QStringLiteral("[Version]"), reply);
    if (!version)
        return;
    (void)compareVersions(QStringLiteral("1.1.0"), *version);
    if (const std::optional<QString> file = UpdateController::getUpdateSection(QStringLiteral("[Filename]"), reply)) {
        if (const std::optional<QString> url = UpdateController::appendURL(kCheckURL, *file)) {
            const QString name = updateFileName(*url);
            (void)archiveKey(name);
        }
    }
    if (const std::optional<QString> size = UpdateController::getUpdateSection(QStringLiteral("[Size]"), reply))
        (void)size->trimmed().toDouble();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if ((data[0] & 1) == 0) {
        readCheckReply(body);
    } else if (body.size() <= UpdateSignature::kMaxSignatureBytes) {
        // The download stops reading past this length.
        UpdateSignature::verify(QStringLiteral(UPDATE_FUZZ_PUBLIC_KEY), kVersion, packagePath(), body);
    }
    return 0;
}
