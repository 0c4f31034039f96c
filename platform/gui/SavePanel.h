#pragma once

#include <QString>

#include <optional>

class QWidget;

// The save panel: asks where to keep a file, requiring the name's extension. Tests preload the
// next answer so that no panel is shown.
class SavePanel
{
public:
    // The chosen path; nullopt when the user cancels.
    static std::optional<QString> run(const QString& name, const QString& directory, QWidget* parent = nullptr);
    // The next panel answers path (nullopt: cancelled) without being shown.
    static void setNextAnswer(std::optional<QString> path);
};
