/*
 * Answers from a preloaded value if one is set, otherwise runs a modal file dialog whose name
 * filter and default suffix come from the proposed name. The preloaded state is shared by the
 * process and guarded by its mutex.
 */
#include "SavePanel.h"

#include <QFileDialog>
#include <QFileInfo>

#include <mutex>

namespace {

struct Preloaded {
    std::mutex mutex;
    // Kept apart from answer, because a nullopt answer is itself valid and means cancelled.
    bool set = false;
    std::optional<QString> answer;
};

Preloaded& preloaded()
{
    static Preloaded p;
    return p;
}

} // namespace

void SavePanel::setNextAnswer(std::optional<QString> path)
{
    std::lock_guard<std::mutex> lock(preloaded().mutex);
    preloaded().set = true;
    preloaded().answer = std::move(path);
}

std::optional<QString> SavePanel::run(const QString& name, const QString& directory, QWidget* parent)
{
    {
        std::lock_guard<std::mutex> lock(preloaded().mutex);
        if (preloaded().set) {
            // Each preset serves one call; the next run() shows the dialog again.
            preloaded().set = false;
            return preloaded().answer;
        }
    }
    // A compressed archive's type is both its extensions ("tar.gz").
    QString suffix = QFileInfo(name).suffix();
    // For "a.tar.gz" the suffix is "gz" and the complete base name "a.tar", whose suffix "tar"
    // makes the result "tar.gz".
    if (!suffix.isEmpty() && QFileInfo(QFileInfo(name).completeBaseName()).suffix() == QLatin1String("tar"))
        suffix = QStringLiteral("tar.") + suffix;
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDirectory(directory);
    dialog.selectFile(name);
    if (!suffix.isEmpty()) {
        dialog.setDefaultSuffix(suffix);
        dialog.setNameFilter(QStringLiteral("*.%1").arg(suffix));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().size() != 1)
        return std::nullopt;
    return dialog.selectedFiles().first();
}
