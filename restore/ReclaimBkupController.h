#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <memory>

#include "QNBkupController.h"

// The restore wizard's use of the backup library binding: the library comes from the wizard's own
// bundle, and restores report straight to the delegate on the library's restore thread (a
// failure as {"Code", "Failed Items", "Restored Items", "Reason", "Failed List"}).
class ReclaimBkupController
{
public:
    // Loads "<bundle>/Contents/SDK/ZrLocalBackup.dylib" of the bundle around the real path of
    // executable; null when it is missing or not trusted (see isTrustedBundleLibrary).
    static std::unique_ptr<ReclaimBkupController> init(const QString& executable);
    // The library file of the bundle around the real path of executable ("" outside a bundle).
    static QString libraryPathFor(const QString& executable);
    // True when the library and every folder from it up to the bundle's parent belong to root or
    // this user and nobody else may write them.
    static bool isTrustedBundleLibrary(const QString& libraryPath);

    // The locale's date and time (DateText).
    static QString dateToString(const sDateofBackup& date, const sTimeofBackup& time);

    // The backup sets on diskPath: {"Mac ID", "Ver details", "Volume Name"}; sets with an empty
    // name, a name beginning with a space or no versions are left out.
    QVariantList getRestoreListExt(const QString& diskPath);
    // Restores the volume label of version from the set on bkupDestPath into target; 0 when
    // the restore thread started, else the library's code.
    int startRestore(const QString& target, const QVariantMap& version, const QString& bkupDestPath,
                     const QString& label);
    bool stopRestore();
    // The library's words for a restore code (empty when it has none).
    QString restoreResultText(int code) const { return m_binding->restoreResultText(code); }

    // Process-wide receiver of restore reports (restoreResponse, restoreFinished, restoreFailed).
    static void setDelegate(std::shared_ptr<const QNBkupDelegate> delegate);
    static std::shared_ptr<const QNBkupDelegate> delegate();
    // The library's restore callback: calls the delegate directly, on the calling thread. A
    // failure carries the library's "Reason" for its code and, for an incomplete restore, the
    // "Failed List" of the items not restored (from the binding of the restore started last).
    static void UiReclaimCallBackFunc(int code, int percent, const char* file, int64_t secondsLeft);
    // The binding whose restore runs (null: none); its owner clears it before it goes.
    static void setRestoringBinding(const QNBkupController* binding);
    ~ReclaimBkupController();

    QNBkupController& binding() { return *m_binding; }

private:
    explicit ReclaimBkupController(std::unique_ptr<QNBkupController> binding);
    std::unique_ptr<QNBkupController> m_binding;
};
