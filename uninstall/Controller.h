#pragma once

#include "InstallRoot.h"
#include "Privileges.h"
#include "UninstallScript.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QWidget;
class UninstallEngine;

// Delegate of the uninstaller and of its two windows: the confirmation window, and the uninstall
// window with its run page ("UninstStart") and finish page ("UninstFinish").
class Controller : public QObject
{
    Q_OBJECT

public:
    struct OSVersionInfo {
        qint16 majorVer = 10;
        qint16 minorVer = 4;
        qint16 revisionVer = 0;
        float versionCode = 0;
    };

    struct Options {
        bool legacy = false; // the older key series, for tests
        Privileges::Mode mode = Privileges::Mode::Pkexec;
        QString pkexecPath = QStringLiteral("/usr/bin/pkexec");
    };

    explicit Controller(const Options& options, QObject* parent = nullptr);
    ~Controller() override;

    void awakeFromNib();
    // Start checks, then the confirmation window; false when the program must quit.
    bool applicationDidFinishLaunching();
    void analysisOSVersion();
    int checkExistenceApplication();
    int checkLaunchedApplication();
    void openErrorWindow(int message, const QString& addString = {});
    int getAuthentication();
    void openUninstallWindow();
    void fileDelete();

    // The windows and the controls tests drive.
    QWidget* MainWindow() const { return m_mainWindow; }
    QWidget* UninstWindow() const { return m_uninstWindow; }
    QPushButton* MainYesButtonItem() const { return m_mainYesButton; }
    QPushButton* MainNoButtonItem() const { return m_mainNoButton; }
    QPushButton* UninstScreenCancelButtonItem() const { return m_cancelButton; }
    QPushButton* UninstScreenNextButtonItem() const { return m_nextButton; }
    QCheckBox* UninstRestartNow() const { return m_restartNow; }
    QProgressBar* UninstProgressItem() const { return m_progress; }
    QPlainTextEdit* UninstResultField() const { return m_resultField; }
    QPlainTextEdit* UninstScreen2ResultField() const { return m_result2Field; }
    // After a failed step: the items left, and how to remove them.
    QPlainTextEdit* UninstScreen2LeftField() const { return m_leftField; }
    QLabel* UninstScreen2LeftTitle() const { return m_leftTitle; }
    QLabel* UninstScreen2RetryField() const { return m_retryText; }
    QStackedWidget* UninstScreenTab() const { return m_tab; }
    QLabel* UninstScreen1OperationField() const { return m_operationField; }
    QLabel* UninstScreen2Title() const { return m_screen2Title; }
    QLabel* UninstScreen2TextField() const { return m_screen2Text; }
    // The items the run could not remove, in step order.
    QStringList notRemoved() const { return m_notRemoved; }
    QStringList byHand() const { return m_byHand; }
    UninstallEngine* engine() const { return m_engine.get(); }

signals:
    // The program should end (a window closed, No, Cancel, Finish, a failed start check).
    void quitRequested();

public slots:
    void MainNoButton();
    void MainYesButton();
    void UninstScreenCancelButton();
    void UninstScreenNextButton();

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void buildWindows();
    void uninstallStart(int maximum);
    void showOperation(const QString& type, const QString& path);
    void setText(const QString& path, const QString& result);
    void appendOutput(const QString& text);
    void advanceBar();
    void uninstallEnd();
    // After the run: whether a second run can start (program, helper, texts, script, receipt),
    // and whether the menu entry that starts it is still there.
    bool uninstallerIsWhole() const;
    bool menuEntryIsThere() const;
    // A text of the "Localizable" table, read before the run: the run may remove the bundle.
    QString L(const char* key) const;
    void loadTexts();

    Options m_options;
    OSVersionInfo m_osVersion;
    InstallRoot m_root;
    UninstallScript m_script;
    bool m_scriptLoaded = false;
    // The package the receipt names when the package manager owns the install.
    QString m_package;
    Privileges m_privileges;
    std::unique_ptr<UninstallEngine> m_engine;
    int m_progressMax = 0;
    int m_progressValue = 0;
    QStringList m_notRemoved;
    // What a person runs to finish by hand, for the failed steps that say.
    QStringList m_byHand;
    QHash<QString, QString> m_texts;

    QWidget* m_mainWindow = nullptr;
    QLabel* m_mainMessage = nullptr;
    QLabel* m_mainCautions = nullptr;
    QPushButton* m_mainNoButton = nullptr;
    QPushButton* m_mainYesButton = nullptr;
    QWidget* m_uninstWindow = nullptr;
    QStackedWidget* m_tab = nullptr;
    QLabel* m_screen1Title = nullptr;
    QLabel* m_screen1SubTitle = nullptr;
    QLabel* m_screen1Text = nullptr;
    QLabel* m_screen1Status = nullptr;
    QLabel* m_operationField = nullptr;
    QProgressBar* m_progress = nullptr;
    QPlainTextEdit* m_resultField = nullptr;
    QLabel* m_screen2Title = nullptr;
    QLabel* m_screen2Text = nullptr;
    QLabel* m_screen2Cautions = nullptr;
    QCheckBox* m_restartNow = nullptr;
    QPlainTextEdit* m_result2Field = nullptr;
    QLabel* m_leftTitle = nullptr;
    QPlainTextEdit* m_leftField = nullptr;
    QLabel* m_retryText = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_nextButton = nullptr;
};
