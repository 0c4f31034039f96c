/*
 * Lists an item's stored versions and starts restores by calling C functions that it looks up by
 * name in the backup library's binding. The history is copied into Qt values before the library's
 * memory is freed, so a returned dictionary does not depend on it. Each controller owns its
 * binding, but the delegate and the binding in use for a restore are handed to
 * ReclaimBkupController's static state, which its restore callback serves. The delegate therefore
 * belongs in place before startRestore().
 */
#include "TimelineBkupController.h"

#include "ReclaimBkupController.h"
#include "ReclaimRules.h"
#include "SystemPaths.h"
#include "TimelineRules.h"

#include <QByteArray>

#include <cstring>

using namespace TimelineRules;

std::unique_ptr<TimelineBkupController> TimelineBkupController::init()
{
    auto binding = QNBkupController::init();
    if (!binding)
        return nullptr;
    return std::unique_ptr<TimelineBkupController>(new TimelineBkupController(std::move(binding)));
}

TimelineBkupController::TimelineBkupController(std::unique_ptr<QNBkupController> binding)
    : m_binding(std::move(binding))
{
}

TimelineBkupController::~TimelineBkupController()
{
    // Its restore reports no more through this binding.
    ReclaimBkupController::setRestoringBinding(nullptr);
}

void TimelineBkupController::setDelegate(std::shared_ptr<const QNBkupDelegate> delegate)
{
    // One restore callback serves both applications that restore from a backup set.
    ReclaimBkupController::setDelegate(std::move(delegate));
}

QVariantMap TimelineBkupController::versionDictionary(const HistoryVerEntry& entry)
{
    // The length is bounded by the field's size, so a path that fills the field without an ending
    // zero is not read past its end.
    const QString folder = QString::fromUtf8(entry.aPath, qstrnlen(entry.aPath, sizeof entry.aPath));
    return {{kModTime, modifiedTimeText(entry.tModTime)},
            {kModTimeValue, QVariant::fromValue<qint64>(entry.tModTime)},
            {kSize, QVariant::fromValue<qint64>(entry.llSize)},
            {kNasPath, folder},
            {kVolumeName, ReclaimRules::ownVolume(folder, SystemPaths::volumesRoot())}};
}

QVariantMap TimelineBkupController::getHistory(const QString& path)
{
    auto init = reinterpret_cast<int (*)()>(m_binding->symbol("QNBkup_InitXMLPath"));
    auto list = reinterpret_cast<int (*)(char*, HistoryVerContext**)>(
        m_binding->symbol("QNBkup_GetHistoryVerList"));
    auto freeMemory = reinterpret_cast<void (*)(void*)>(m_binding->symbol("QNBkup_FreeMemory"));
    // The init function is optional, but listing without the matching free function would leave
    // the context unreleased, so both are required.
    if (!list || !freeMemory)
        return {};
    if (init)
        init();
    const QByteArray utf8 = path.toUtf8();
    if (utf8.size() > kMaxPathBytes)
        return {};
    // A private, writable copy with room for two more bytes.
    QByteArray buffer(utf8.size() + 3, '\0');
    // The ending zero comes from the buffer's zero fill: a path of 1023 bytes sits in 1026, with
    // three zeros after it.
    std::memcpy(buffer.data(), utf8.constData(), size_t(utf8.size()));
    HistoryVerContext* ctx = nullptr;
    // The first call has to answer 0 and supply the context. Entries it may already hold are not
    // lost, as the loop below counts from seen = 0.
    if (list(buffer.data(), &ctx) != 0 || !ctx) {
        freeMemory(ctx);
        return {};
    }
    QVariantList versions;
    int seen = 0;
    // Every call adds one entry at most; the bound only guards against a library that never
    // says the end.
    for (int calls = 0; calls < 1000000; ++calls) {
        const int rc = list(buffer.data(), &ctx);
        // Entries are collected before rc is looked at, so one that arrives with the final call is
        // kept. pEntries is read again through ctx each time, because the array may move as it
        // grows.
        for (; seen < ctx->iEntryCount; ++seen)
            versions.append(versionDictionary(ctx->pEntries[seen]));
        if (rc != 0)
            break;
    }
    const QVariantMap history{
        {kFileName, QString::fromUtf8(ctx->aName, qstrnlen(ctx->aName, sizeof ctx->aName))},
        {kOffsetPath,
         QString::fromUtf8(ctx->aOffsetPath, qstrnlen(ctx->aOffsetPath, sizeof ctx->aOffsetPath))},
        {kNamePath,
         QString::fromUtf8(ctx->aLocalPath, qstrnlen(ctx->aLocalPath, sizeof ctx->aLocalPath))},
        {kIsFolder, ctx->iIsFolder == 1 ? 1 : 0},
        {kVersions, versions}};
    // Only now, since the dictionary above is built from the context's fields.
    freeMemory(ctx);
    return history;
}

int TimelineBkupController::startRestore(const QString& target, const QString& versionFolder,
                                         const QString& restoreRoot, const QString& offsetPath)
{
    auto restore = reinterpret_cast<int (*)(const char*, int, const char*, const char*, const char*,
                                            BkupRestoreCallback, int)>(
        m_binding->symbol("QNBkup_RestoreItemFromVersion"));
    // Without a catalogue root nothing is started; restoreRootOf() gives an empty one for a path
    // without a "Local Backup" component.
    if (!restore || restoreRoot.isEmpty())
        return -1;
    // Set before the call, because the restore thread may report before restore() returns.
    ReclaimBkupController::setRestoringBinding(m_binding.get());
    // The library takes the catalogue root first and the target last, unlike this method. All four
    // are plain strings, so a mix-up would still compile.
    return restore(restoreRoot.toUtf8().constData(), 0, versionFolder.toUtf8().constData(),
                   offsetPath.toUtf8().constData(), target.toUtf8().constData(),
                   &ReclaimBkupController::UiReclaimCallBackFunc, 1);
}
