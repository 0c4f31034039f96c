/*
 * Puts the update flow's requests on screen with Qt widgets. WebUpdate receives the controller's
 * calls and passes them to the progress window, the alert panels, the save panel or the workspace.
 * Control goes back the other way through the Cancel button, whose click reaches usercancel on the
 * controller. The progress window is a child of the settings window, so either that parent or
 * WebUpdate may delete it first, and a QPointer tracks which.
 */
#include "WebUpdate.h"

#include "Alerts.h"
#include "SavePanel.h"
#include "ScreenFit.h"
#include "Strings.h"
#include "Workspace.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

QString alertTitle()
{
    return QStringLiteral("Torvak Ombrel Control Center");
}

} // namespace

WebUpdateWindow::WebUpdateWindow(QWidget* parent) : QDialog(parent)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("WebUpdate"));
    setWindowTitle(text("CONFIG_TITLE"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor::fromRgbF(0.896f, 0.896f, 0.896f, 1.0f));
    setPalette(p);
    // Blocks input to the parent window only, not to the whole application.
    setWindowModality(Qt::WindowModal);
    resize(380, 110);
    updateProgressLabel = new QLabel(this);
    updateProgressLabel->setObjectName(QStringLiteral("updateProgressLabel"));
    updateProgressBar = new QProgressBar(this);
    updateProgressBar->setObjectName(QStringLiteral("updateProgressBar"));
    updateProgressBar->setTextVisible(false);
    updateCancelButton = new QPushButton(text("BUTTON_CANCEL"), this);
    updateCancelButton->setObjectName(QStringLiteral("updateCancelButton"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(updateProgressLabel);
    layout->addWidget(updateProgressBar);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(updateCancelButton);
    layout->addLayout(row);
}

// Routes Escape and the close button through the Cancel button, so there is a single cancel path.
// The base reject is not called: the window stays up until hideUpdateWindow, and while Cancel is
// disabled these actions do nothing.
void WebUpdateWindow::reject()
{
    if (updateCancelButton->isEnabled())
        updateCancelButton->click();
}

WebUpdate::WebUpdate(QWidget* sheetParent) : m_sheetParent(sheetParent)
{
    m_window = new WebUpdateWindow(sheetParent);
    m_window->setWindowFlag(Qt::Window);
    // m_controller is read at click time, so setController may be called after construction. Using
    // the window as context object ends the connection when the window is destroyed.
    QObject::connect(m_window->updateCancelButton, &QPushButton::clicked, m_window, [this] {
        if (m_controller)
            m_controller->usercancel();
    });
}

WebUpdate::~WebUpdate()
{
    // If the parent has already deleted the window, the QPointer is null and the delete does
    // nothing.
    delete m_window;
}

void WebUpdate::loadUpdateWindow(const QString& label)
{
    m_window->updateProgressLabel->setText(label);
    // A range of 0 to 0 is Qt's busy indicator. Cancel starts disabled on every load and works
    // only after setCancelEnabled(true).
    m_window->updateProgressBar->setRange(0, 0);
    m_window->updateCancelButton->setEnabled(false);
    m_window->show();
    m_window->raise();
}

void WebUpdate::hideUpdateWindow()
{
    if (m_window)
        m_window->hide();
}

void WebUpdate::doUpdateProgress(double value, double maximum)
{
    QProgressBar* bar = m_window->updateProgressBar;
    if (maximum <= 0) {
        bar->setRange(0, 0);
        return;
    }
    // The bar counts in kilobytes so that any file size fits its range.
    bar->setRange(0, int(maximum / 1024.0) + 1);
    bar->setValue(int(value / 1024.0));
    // Paints at once instead of waiting for the event loop to get to it.
    bar->repaint();
}

void WebUpdate::doUpdateProgressLabel(const QString& text)
{
    m_window->updateProgressLabel->setText(text);
    m_window->updateProgressLabel->repaint();
}

void WebUpdate::setCancelEnabled(bool enabled)
{
    m_window->updateCancelButton->setEnabled(enabled);
}

void WebUpdate::messageBox(const QString& message)
{
    // The parameter is called message here, not text as in the header, so that the localizing
    // text() function stays reachable.
    Alerts::runAlertPanel(alertTitle(), message, text("BUTTON_OK"), {}, {}, m_sheetParent);
}

bool WebUpdate::askYesNo(const QString& message)
{
    // Only the first button counts as yes; any other outcome of the panel is a no.
    return Alerts::runAlertPanel(alertTitle(), message, text("BUTTON_YES"), text("BUTTON_NO"), {}, m_sheetParent)
        == Alerts::AlertDefaultReturn;
}

std::optional<QString> WebUpdate::getSavePath(const QString& name)
{
    // The user's downloads folder, else the home folder: the program's working folder means
    // nothing to the user.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // The platform can name a downloads folder that does not exist, hence the directory test.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    return SavePanel::run(name, folder, m_sheetParent);
}

bool WebUpdate::launchApplication(const QString& executable)
{
    return Workspace::shared().launchApplication(executable);
}
