/*
 * Runs the two windows of a graphical uninstaller, from the question whether to go on to the page
 * that shows the outcome. The constructor loads the step script and builds the windows without
 * texts; awakeFromNib fills in the texts, and applicationDidFinishLaunching then either shows the
 * first window or asks to quit. A yes starts the privileged helper, and only once that has started
 * does the engine run, sending its requests to the helper through a callback. The engine reports
 * by signals, which move the bar, extend the log and collect what could not be removed. The last
 * signal turns the stack to the finish page, whose wording depends on that collection. Leaving
 * goes through quitRequested.
 */
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Restarter.h"
#include "ScreenFit.h"
#include "Strings.h"
#include "UninstallEngine.h"
#include "Workspace.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <unistd.h>

namespace {

// Every key of the "Localizable" table the windows use, read before the run.
constexpr const char* kTextKeys[] = {
    "TITLE_TITLE", "MESSAGE_CHECK_00", "MESSAGE_CHECK_01", "BUTTON_NO", "BUTTON_YES", "BUTTON_NOREFINISH",
    "BUTTON_FINISH", "BUTTON_OK", "BIT_LABEL_UNINSTALL_TITLE", "BIT_LABEL_UNINSTALL_CONTENTS",
    "LABEL_UNINSTALL_00", "LABEL_UNINSTALL_01", "LABEL_UNINSTALL_02", "LABEL_UNINSTALL_03", "LABEL_FINISH_00",
    "LABEL_FINISH_01", "LABEL_FINISH_02", "LABEL_FINISH_03", "LABEL_FINISH_04", "LABEL_FINISH_05",
    "LABEL_FINISH_06", "LABEL_FINISH_07", "LABEL_FINISH_08", "LABEL_FINISH_09", "LABEL_FINISH_10", "ERROR_TITLE",
    "ERROR_MESSAGE_00", "ERROR_MESSAGE_04", "BY_HAND_StopBackupDaemon", "BY_HAND_RemoveLoginItem",
    "BY_HAND_RemoveShareCredentials",
};

// Wraps inside a word when it must, so a long path without spaces stays readable without scrolling
// sideways.
QPlainTextEdit* resultView(QWidget* parent)
{
    auto* e = new QPlainTextEdit(parent);
    e->setReadOnly(true);
    e->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return e;
}

QLabel* wrappedLabel(QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setWordWrap(true);
    return l;
}

QFrame* separator(QWidget* parent)
{
    auto* f = new QFrame(parent);
    f->setFrameShape(QFrame::HLine);
    f->setFrameShadow(QFrame::Sunken);
    return f;
}

// The side picture: our wordmark over the brand colour, with a box leaving its shelf.
QLabel* artwork(QWidget* parent)
{
    const qreal dpr = parent->devicePixelRatioF();
    // The pixmap has 150 by 200 logical points but real device pixels: at a ratio of 2 it is 300
    // by 400. Setting the same ratio on it lets the drawing below keep using logical coordinates.
    QPixmap pm(QSize(150, 200) * dpr);
    pm.setDevicePixelRatio(dpr);
    // A new pixmap holds undefined pixels, and the rounded rectangle leaves the corners untouched,
    // so they must be cleared first.
    pm.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is handed to the label; a pixmap
        // should not be copied while it is still being painted on.
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, 0, 200);
        g.setColorAt(0, QColor(0x2a, 0x8c, 0x99));
        g.setColorAt(1, QColor(0x1d, 0x5f, 0x70));
        p.setBrush(g);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(0, 0, 150, 200), 10, 10);
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(35, 120), QPointF(115, 120));           // shelf
        p.drawRoundedRect(QRectF(50, 60, 40, 40), 4, 4);           // box
        p.drawLine(QPointF(100, 80), QPointF(125, 80));            // arrow out
        p.drawLine(QPointF(118, 73), QPointF(125, 80));
        p.drawLine(QPointF(118, 87), QPointF(125, 80));
        QFont f = parent->font();
        f.setBold(true);
        f.setPointSizeF(f.pointSizeF() * 1.6);
        p.setFont(f);
        p.drawText(QRectF(0, 135, 150, 30), Qt::AlignCenter, QStringLiteral("Ombrel"));
        f.setBold(false);
        f.setPointSizeF(parent->font().pointSizeF());
        p.setFont(f);
        p.setPen(QColor(255, 255, 255, 210));
        p.drawText(QRectF(0, 163, 150, 22), Qt::AlignCenter, QStringLiteral("Uninstaller"));
    }
    auto* art = new QLabel(parent);
    art->setPixmap(pm);
    art->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    return art;
}

// Centred on its screen; ScreenFit keeps it within the screen's free area.
void centre(QWidget* w)
{
    // The order matters: the window first grows to what its contents ask for, then the screen's
    // limit is applied and wins. A width of 520 with a hint of 600 and room for 560 ends as 560.
    w->resize(w->size().expandedTo(w->sizeHint()).boundedTo(ScreenFit::room(w)));
    w->move(ScreenFit::availableArea(w).center() - w->rect().center());
}

} // namespace

// A script that is missing or does not load leaves m_scriptLoaded false instead of stopping here;
// checkExistenceApplication turns that into an error message later. The windows are built in
// either case, because the later methods use their widgets without a null check.
Controller::Controller(const Options& options, QObject* parent)
    : QObject(parent), m_options(options), m_root(InstallRoot::processRoot(), ::getuid()),
      m_privileges(options.mode, options.pkexecPath)
{
    const QString file = Bundle::main().pathForResource(QStringLiteral("UninstScript"), QStringLiteral("strings"));
    m_scriptLoaded = !file.isEmpty() && m_script.load(file);
    // An install the package manager owns goes through it (the helper checks the same file).
    if (m_scriptLoaded) {
        // Three outcomes are told apart: no value means the name could not be had, and the script
        // then counts as not loaded; an empty name means no package; any other name switches the
        // script to that package.
        const std::optional<QString> package =
            UninstallScript::readPackageName(m_root.resolve(UninstallScript::packageSystemPath()));
        if (!package)
            m_scriptLoaded = false;
        else if (!package->isEmpty())
            m_script.usePackage(m_package = *package);
    }
    buildWindows();
}

Controller::~Controller()
{
    // The engine's callback captures this object and uses m_privileges, so the engine must be gone
    // before the helper is stopped.
    m_engine.reset(); // the worker ends its step first
    m_privileges.stop();
    // Both windows are created without a parent, so nothing else deletes them; their child widgets
    // go with them.
    delete m_uninstWindow;
    delete m_mainWindow;
}

// Creates widgets, layouts and connections only. Nearly all visible texts are set afterwards by
// awakeFromNib.
void Controller::buildWindows()
{
    m_mainWindow = new QWidget;
    m_mainWindow->setObjectName(QStringLiteral("MainWindow"));
    auto* menuBar = new QMenuBar(m_mainWindow);
    menuBar->setObjectName(QStringLiteral("MainMenuBar"));
    // This title and the action's text below are lookup keys: awakeFromNib translates them and
    // puts the program's name in place of %@.
    QMenu* appMenu = menuBar->addMenu(QStringLiteral("%@"));
    appMenu->addAction(QStringLiteral("Quit %@"), this, &Controller::quitRequested);
    m_mainMessage = wrappedLabel(m_mainWindow);
    m_mainCautions = wrappedLabel(m_mainWindow);
    m_mainNoButton = new QPushButton(m_mainWindow);
    m_mainYesButton = new QPushButton(m_mainWindow);
    // The window is a plain QWidget, which does not act on a default button by itself as QDialog
    // does. The event filter looks for this flag.
    m_mainYesButton->setDefault(true);
    {
        auto* text = new QVBoxLayout;
        QFont bold = m_mainMessage->font();
        bold.setBold(true);
        m_mainMessage->setFont(bold);
        text->addWidget(m_mainMessage);
        text->addWidget(m_mainCautions);
        text->addStretch();
        auto* top = new QHBoxLayout;
        top->addWidget(artwork(m_mainWindow));
        top->addLayout(text, 1);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(m_mainNoButton);
        buttons->addWidget(m_mainYesButton);
        auto* v = new QVBoxLayout(m_mainWindow);
        v->setMenuBar(menuBar);
        v->addLayout(top, 1);
        v->addWidget(separator(m_mainWindow));
        v->addLayout(buttons);
    }
    m_mainWindow->resize(520, 240);
    ScreenFit::keepOnScreen(m_mainWindow);
    connect(m_mainNoButton, &QPushButton::clicked, this, &Controller::MainNoButton);
    connect(m_mainYesButton, &QPushButton::clicked, this, &Controller::MainYesButton);

    m_uninstWindow = new QWidget;
    m_uninstWindow->setObjectName(QStringLiteral("UninstWindow"));
    m_tab = new QStackedWidget(m_uninstWindow);
    m_tab->setObjectName(QStringLiteral("UninstScreenTab"));

    auto* start = new QWidget;
    start->setObjectName(QStringLiteral("UninstStart"));
    m_screen1Title = wrappedLabel(start);
    m_screen1SubTitle = wrappedLabel(start);
    m_screen1Text = wrappedLabel(start);
    m_screen1Status = wrappedLabel(start);
    m_operationField = new QLabel(start);
    m_operationField->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_progress = new QProgressBar(start);
    // The bar counts in steps of ten up to a maximum the engine gives, and it also has a busy
    // state, so no percentage is written on it.
    m_progress->setTextVisible(false);
    m_resultField = resultView(start);
    {
        QFont big = m_screen1Title->font();
        big.setBold(true);
        big.setPointSizeF(big.pointSizeF() * 1.3);
        m_screen1Title->setFont(big);
        auto* v = new QVBoxLayout(start);
        v->addWidget(m_screen1Title);
        v->addWidget(m_screen1SubTitle);
        v->addWidget(separator(start));
        v->addWidget(m_screen1Text);
        v->addWidget(m_screen1Status);
        v->addWidget(m_operationField);
        v->addWidget(m_progress);
        v->addWidget(m_resultField, 1);
    }
    auto* finish = new QWidget;
    finish->setObjectName(QStringLiteral("UninstFinish"));
    m_screen2Title = wrappedLabel(finish);
    m_screen2Text = wrappedLabel(finish);
    m_screen2Cautions = wrappedLabel(finish);
    m_restartNow = new QCheckBox(finish);
    m_result2Field = resultView(finish);
    // Shown after a failed step: what is left, in a box of its own however long the list.
    m_leftTitle = wrappedLabel(finish);
    m_leftField = resultView(finish);
    m_leftField->setObjectName(QStringLiteral("UninstScreen2LeftField"));
    m_retryText = wrappedLabel(finish);
    m_retryText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The casts give the braced list one element type, which the range loop needs. The three
    // widgets stay hidden unless uninstallEnd finds something left over.
    for (QWidget* w : {static_cast<QWidget*>(m_leftTitle), static_cast<QWidget*>(m_leftField),
                       static_cast<QWidget*>(m_retryText)})
        w->hide();
    {
        QFont big = m_screen2Title->font();
        big.setBold(true);
        big.setPointSizeF(big.pointSizeF() * 1.3);
        m_screen2Title->setFont(big);
        auto* v = new QVBoxLayout(finish);
        v->addWidget(m_screen2Title);
        v->addWidget(separator(finish));
        v->addWidget(m_leftTitle);
        v->addWidget(m_leftField, 1);
        v->addWidget(m_retryText);
        v->addWidget(m_screen2Text);
        // Has the same stretch as the list of leftovers above. While that list is hidden, the log
        // takes all the spare height; when it is shown, the two share it.
        v->addWidget(m_result2Field, 1);
        v->addWidget(m_screen2Cautions);
        v->addWidget(m_restartNow);
    }
    // Each page scrolls on its own where the screen is too small for it.
    m_tab->addWidget(ScreenFit::scrollable(start));
    // The order of adding sets the page numbers: start is 0 and finish is 1. awakeFromNib and
    // uninstallEnd select the pages by these numbers.
    m_tab->addWidget(ScreenFit::scrollable(finish));

    m_cancelButton = new QPushButton(m_uninstWindow);
    m_nextButton = new QPushButton(m_uninstWindow);
    {
        auto* side = artwork(m_uninstWindow);
        auto* top = new QHBoxLayout;
        top->addWidget(side);
        top->addWidget(m_tab, 1);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(m_cancelButton);
        buttons->addWidget(m_nextButton);
        auto* v = new QVBoxLayout(m_uninstWindow);
        v->addLayout(top, 1);
        v->addWidget(separator(m_uninstWindow));
        v->addLayout(buttons);
    }
    m_uninstWindow->resize(720, 460);
    ScreenFit::keepOnScreen(m_uninstWindow);
    connect(m_cancelButton, &QPushButton::clicked, this, &Controller::UninstScreenCancelButton);
    connect(m_nextButton, &QPushButton::clicked, this, &Controller::UninstScreenNextButton);

    // The windows are not subclassed, so closing them and pressing Return are caught by
    // eventFilter.
    m_mainWindow->installEventFilter(this);
    m_uninstWindow->installEventFilter(this);
}

// Keeps the texts in memory because the run may take away the Localizable.strings file itself, and
// the finish page still needs its words after that.
void Controller::loadTexts()
{
    for (const char* key : kTextKeys) {
        const QString k = QString::fromLatin1(key);
        m_texts.insert(k, Strings::localized(k));
    }
}

// A key that loadTexts did not store is looked up on the spot. A text needed during or after the
// run therefore belongs in kTextKeys, since its file may be gone by then.
QString Controller::L(const char* key) const
{
    const QString k = QString::fromLatin1(key);
    const auto it = m_texts.constFind(k);
    return it != m_texts.constEnd() ? *it : Strings::localized(k);
}

// Sets every text and the state before the run: first page, both lower buttons off, no restart
// chosen.
void Controller::awakeFromNib()
{
    loadTexts();
    const QString appName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QList<QMenu*> menus = m_mainWindow->findChildren<QMenu*>();
    for (QMenu* menu : menus) {
        // The text already in the menu serves as the key, so this works on the untranslated texts
        // buildWindows put there; a second pass would look up translated ones. With an
        // untranslated "Quit %@" and a program file named Uninstaller, the entry reads "Quit
        // Uninstaller".
        menu->setTitle(Strings::format(Strings::localized(menu->title()), {appName}));
        const QList<QAction*> actions = menu->actions();
        for (QAction* a : actions) {
            if (!a->isSeparator())
                a->setText(Strings::format(Strings::localized(a->text()), {appName}));
        }
    }
    m_mainWindow->setWindowTitle(L("TITLE_TITLE"));
    m_uninstWindow->setWindowTitle(L("TITLE_TITLE"));
    m_mainMessage->setText(L("MESSAGE_CHECK_00"));
    m_mainCautions->setText(L("MESSAGE_CHECK_01"));
    m_mainNoButton->setText(L("BUTTON_NO"));
    m_mainYesButton->setText(L("BUTTON_YES"));
    m_cancelButton->setText(L("BUTTON_NOREFINISH"));
    m_nextButton->setText(L("BUTTON_FINISH"));
    m_screen1Title->setText(L("BIT_LABEL_UNINSTALL_TITLE"));
    m_screen1SubTitle->setText(L("BIT_LABEL_UNINSTALL_CONTENTS"));
    m_screen1Text->setText(L("LABEL_UNINSTALL_00"));
    m_screen1Status->setText(L("LABEL_UNINSTALL_01"));
    m_operationField->clear();
    // This is the title for a run without failures; uninstallEnd replaces it when something was
    // left.
    m_screen2Title->setText(L("LABEL_FINISH_00"));
    m_screen2Text->setText(L("LABEL_FINISH_02"));
    m_screen2Cautions->setText(L("LABEL_FINISH_03"));
    m_restartNow->setText(L("LABEL_FINISH_06"));
    // Off: Return on the finish page (Finish is the default button) must not restart the machine.
    m_restartNow->setChecked(false);
    // Both buttons stay off until uninstallEnd, so neither can be clicked while steps are still
    // running.
    m_cancelButton->setEnabled(false);
    m_nextButton->setEnabled(false);
    m_tab->setCurrentIndex(0);
}

bool Controller::applicationDidFinishLaunching()
{
    // Comes first because it chooses the key series of the script, which the checks below read.
    analysisOSVersion();
    // The second check runs only if the first returned 0, so at most one error message appears. On
    // failure the caller gets false and no window is shown.
    if (checkExistenceApplication() != 0 || checkLaunchedApplication() != 0) {
        emit quitRequested();
        return false;
    }
    centre(m_mainWindow);
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
    return true;
}

void Controller::analysisOSVersion()
{
    // The toolkit's version picked the key series once; here it is always the current series,
    // and the older one is kept for tests.
    m_osVersion = OSVersionInfo{};
    // Only the comparison with 4 counts: 3 selects the older series and 4 the current one.
    // getAuthentication makes the same comparison, so that the helper is told of the same series.
    m_osVersion.minorVer = m_options.legacy ? 3 : 4;
    m_script.setLegacy(m_osVersion.minorVer < 4);
}

int Controller::checkExistenceApplication()
{
    // No script or no first step gives an empty value, which counts as not installed.
    const std::optional<ProcessInfo> first = m_scriptLoaded ? m_script.step(1) : std::nullopt;
    // A package's receipt is what says it is installed; its steps may start with a command.
    const bool present = !m_package.isEmpty() || (first && InstallRoot::isCleanSystemPath(first->pathText())
                                                  && m_root.exists(first->pathText()));
    // All three must hold: a first step, a sign of the installation, and the receipt on disk. A
    // package name alone is not enough when the receipt file is missing.
    const bool installed = first && present && m_root.exists(UninstallScript::manifestSystemPath());
    if (installed)
        return 0;
    openErrorWindow(0);
    return -1;
}

// Returns -1 with a message at the first running program that belongs to this installation, else
// 0. The list of running programs is taken once, so all names are compared with the same state.
int Controller::checkLaunchedApplication()
{
    const QString identifier = m_script.identifier();
    const QList<Workspace::RunningApplication> running = Workspace::runningApplications();
    for (const QString& name : m_script.launchedChecks()) {
        // Only this installation's program counts: a copy elsewhere (a build tree, another
        // install) goes on running whatever is removed here.
        const QString installed = QStringLiteral("/Applications/") + name;
        // The name comes from the script, so the joined path is checked before it is resolved
        // against the root; a name that gives an unclean path is skipped.
        if (!InstallRoot::isCleanSystemPath(installed))
            continue;
        // The canonical form follows symbolic links, so two routes to the same place compare
        // equal. It is empty for a path that does not exist; without the test for empty below, a
        // missing installation would match a running program whose path is also gone.
        const QString ours = QFileInfo(m_root.resolve(installed)).canonicalFilePath();
        for (const Workspace::RunningApplication& app : running) {
            if (app.bundleIdentifier == identifier && !ours.isEmpty()
                && QFileInfo(app.bundlePath).canonicalFilePath() == ours) {
                openErrorWindow(4);
                return -1;
            }
        }
    }
    return 0;
}

void Controller::openErrorWindow(int message, const QString& addString)
{
    Q_UNUSED(addString); // no caller gives one
    // The number is padded to two digits to form the key: 0 gives ERROR_MESSAGE_00 and 4 gives
    // ERROR_MESSAGE_04. The temporary byte array lives until the whole call ends, so the pointer
    // passed to L stays valid.
    Alerts::runAlertPanel(L("ERROR_TITLE"), L(QString::asprintf("ERROR_MESSAGE_%02d", message).toLatin1().constData()),
                          L("BUTTON_OK"));
}

// Starts the helper and, if that works, the run. The 0 it returns means the run was started, not
// that it has ended; after -1 the first window is still open for another try.
int Controller::getAuthentication()
{
    const QString helper = Bundle::main().contentsPath() + QStringLiteral("/MacOS/UninstallHelper");
    QStringList args;
    // The helper must work with the same key series as this process, or the two would not mean the
    // same steps.
    if (m_osVersion.minorVer < 4)
        args << QStringLiteral("--legacy");
    int status = 0;
    QString reason;
    // The authentication may take a while, with the event loop running: no second start.
    m_mainYesButton->setEnabled(false);
    m_mainNoButton->setEnabled(false);
    const Privileges::StartResult started = m_privileges.start(helper, args, &status, &reason);
    m_mainYesButton->setEnabled(true);
    m_mainNoButton->setEnabled(true);
    switch (started) {
    // A refusal ends quietly without an alert; only a real failure is explained to the user.
    case Privileges::Refused:
        return -1;
    case Privileges::Failed:
        // Says what went wrong in words, never an error number alone.
        Alerts::runAlertPanel(QStringLiteral("Administrator rights unavailable"), reason, QStringLiteral("OK"), {},
                              {}, m_mainWindow);
        return -1;
    case Privileges::Started:
        break;
    }
    // The window comes before the engine, so progress has a place to appear from the first step.
    openUninstallWindow();
    fileDelete();
    return 0;
}

void Controller::openUninstallWindow()
{
    centre(m_uninstWindow);
    // Shown before the first window is hidden, so the program is not left without a visible window
    // in between.
    m_uninstWindow->show();
    m_mainWindow->hide();
}

void Controller::fileDelete()
{
    // A range of 0 to 0 makes the bar show a busy animation until the engine reports its maximum.
    m_progress->setRange(0, 0);
    // The callback holds a pointer to this object, so both the object and m_privileges must
    // outlive the engine; the destructor sees to that order.
    m_engine = std::make_unique<UninstallEngine>(
        m_script, m_root, Bundle::main().path(),
        [this](const QByteArray& line) { return m_privileges.request(line); });
    // This object is the receiver in all these connections, so signals sent from a worker thread
    // are queued and handled in the thread where the widgets live.
    connect(m_engine.get(), &UninstallEngine::progressMaximum, this, &Controller::uninstallStart);
    connect(m_engine.get(), &UninstallEngine::operation, this, &Controller::showOperation);
    connect(m_engine.get(), &UninstallEngine::animate, this, [this] { m_progress->setRange(0, 0); });
    // Each result adds one line to the log and one step to the bar.
    connect(m_engine.get(), &UninstallEngine::result, this, [this](const QString& path, const QString& word) {
        setText(path, word);
        advanceBar();
    });
    connect(m_engine.get(), &UninstallEngine::notRemoved, this, [this](const QString& item, const QString& byHand) {
        // m_notRemoved and m_byHand grow together, one entry each per item. uninstallEnd shows the
        // first when a second run is possible and the second otherwise.
        m_notRemoved << item;
        // A command step's hand command is in the texts, by its script's name.
        const QString key = QStringLiteral("BY_HAND_") + item.section(QLatin1Char('/'), -1);
        // The key ends in the part after the last slash: an item ending in /StopBackupDaemon gives
        // BY_HAND_StopBackupDaemon. An ordinary path gives a key that is not in the table.
        const auto text = m_texts.constFind(key);
        // The engine's own instruction comes first, then the stored text, then the bare item. A
        // stored text equal to its key means there was no translation, and showing the key would
        // help nobody.
        if (!byHand.isEmpty())
            m_byHand << byHand;
        else if (text != m_texts.constEnd() && *text != key)
            m_byHand << *text;
        else
            m_byHand << item;
    });
    connect(m_engine.get(), &UninstallEngine::finished, this, &Controller::uninstallEnd);
    // Started after all connections are made, so no early signal is lost.
    m_engine->startUninstallThread();
}

// Ends the busy animation by giving the bar a real range. A negative maximum is raised to 0, as
// the bar counts up from there.
void Controller::uninstallStart(int maximum)
{
    m_progressMax = std::max(maximum, 0);
    m_progressValue = 0;
    m_progress->setRange(0, m_progressMax);
    m_progress->setValue(0);
}

// Adds ten but stops at the maximum: with 35 the values are 10, 20, 30 and 35. The range is set
// again because the animate signal may have put the bar back into its busy state.
void Controller::advanceBar()
{
    m_progressValue = std::min(m_progressValue + 10, m_progressMax);
    m_progress->setRange(0, m_progressMax);
    m_progress->setValue(m_progressValue);
}

// Three kinds of step name the path they work on; any other kind shows a general text without it.
void Controller::showOperation(const QString& type, const QString& path)
{
    if (type == QLatin1String("NORMAL_DEL") || type == QLatin1String("CHECK_APP") || type == QLatin1String("PACKAGE_DEL"))
        m_operationField->setText(Strings::format(L("LABEL_UNINSTALL_03"), {path}));
    else
        m_operationField->setText(L("LABEL_UNINSTALL_02"));
}

void Controller::setText(const QString& path, const QString& result)
{
    appendOutput(Strings::format(QStringLiteral("%@ ----- %@\n"), {path, result}));
}

// Writes to the logs of both pages, so the finish page already holds the whole output when it
// appears.
void Controller::appendOutput(const QString& text)
{
    for (QPlainTextEdit* view : {m_resultField, m_result2Field}) {
        // Text is inserted at the cursor, which the user may have moved by clicking into the log.
        // Without this step, new lines could land in the middle of old ones.
        view->moveCursor(QTextCursor::End);
        view->insertPlainText(text);
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    }
}

// Runs once the engine reports its end: it fills the bar, frees the buttons, words the finish page
// by what was left and turns to it.
void Controller::uninstallEnd()
{
    // Sets the full range and value whatever was counted, since the bar may still be in its busy
    // state or short of its maximum.
    m_progress->setRange(0, m_progressMax);
    m_progress->setValue(m_progressMax);
    m_operationField->clear();
    m_cancelButton->setEnabled(true);
    m_nextButton->setEnabled(true);
    m_nextButton->setDefault(true);
    // A run with failures never says the software is gone: it names what is left and how to
    // remove it: by a second run where the uninstaller is still there whole, else by hand.
    if (!m_notRemoved.isEmpty()) {
        m_screen2Title->setText(L("LABEL_FINISH_01"));
        const QString program = UninstallScript::bundleSystemPath() + QStringLiteral("/Contents/MacOS/Uninstaller");
        // If the uninstaller can run again, the plain items are listed with the way to start it.
        // If not, the list holds the instructions for doing the work by hand.
        if (uninstallerIsWhole()) {
            m_leftTitle->setText(L("LABEL_FINISH_04"));
            m_leftField->setPlainText(m_notRemoved.join(QLatin1Char('\n')));
            // The wording depends on whether the menu entry still exists; both texts are given the
            // full path of the program.
            m_retryText->setText(Strings::format(L(menuEntryIsThere() ? "LABEL_FINISH_05" : "LABEL_FINISH_10"), {program}));
        } else {
            m_leftTitle->setText(L("LABEL_FINISH_07"));
            m_leftField->setPlainText(m_byHand.join(QLatin1Char('\n')));
            // The package manager takes the uninstaller with the package.
            m_retryText->setText(m_package.isEmpty() ? L("LABEL_FINISH_09")
                                                     : Strings::format(L("LABEL_FINISH_08"), {m_package}));
        }
        for (QWidget* w : {static_cast<QWidget*>(m_leftTitle), static_cast<QWidget*>(m_leftField),
                           static_cast<QWidget*>(m_retryText)})
            w->show();
    }
    m_tab->setCurrentIndex(1);
    m_nextButton->setFocus();
}

// True only if everything a second run relies on is still there. The receipt belongs to the list
// because checkExistenceApplication refuses to start without it, even when the program itself is
// complete.
bool Controller::uninstallerIsWhole() const
{
    const QString bundle = UninstallScript::bundleSystemPath();
    for (const QString& p : {bundle + QStringLiteral("/Contents/MacOS/Uninstaller"),
                             bundle + QStringLiteral("/Contents/MacOS/UninstallHelper"),
                             bundle + QStringLiteral("/Contents/Resources/") + UninstallScript::scriptFileName(),
                             bundle + QStringLiteral("/Contents/Resources/Localizable.strings"),
                             UninstallScript::manifestSystemPath()}) {
        if (!m_root.exists(p))
            return false;
    }
    return true;
}

// Searches the receipt line by line for the menu entry and checks that the file still exists. The
// answer only chooses between two texts in uninstallEnd.
bool Controller::menuEntryIsThere() const
{
    // Where the install put it, as its receipt says.
    QByteArray data;
    // The read is given a limit of 4 MiB, that is 4,194,304 bytes; if it fails, the entry counts
    // as absent.
    if (!UninstallScript::readBounded(m_root.resolve(UninstallScript::manifestSystemPath()), 4 * 1024 * 1024, &data))
        return false;
    for (const QByteArray& line : data.split('\n')) {
        const QString p = QString::fromUtf8(line);
        // A line such as /usr/share/applications/ followed by the entry's name fits, whatever the
        // directories before it. The empty piece after a final newline fails the first test. The
        // path is checked for form before it is looked up on disk.
        if (p.endsWith(QStringLiteral("/applications/") + UninstallScript::menuEntryName())
            && InstallRoot::isCleanSystemPath(p) && m_root.exists(p))
            return true;
    }
    return false;
}

void Controller::MainNoButton()
{
    emit quitRequested();
}

// The result is not needed here: on failure getAuthentication has turned the buttons back on and
// the window stays open.
void Controller::MainYesButton()
{
    getAuthentication();
}

void Controller::UninstScreenCancelButton()
{
    emit quitRequested();
}

void Controller::UninstScreenNextButton()
{
    // The restart is requested before quitting, and only if the user ticked the box, which starts
    // off.
    if (m_restartNow->isChecked())
        Restarter::current().restart();
    emit quitRequested();
}

// Watches both windows. A close event is passed on after the signal, so the window still closes in
// the normal way.
bool Controller::eventFilter(QObject* watched, QEvent* event)
{
    // Closing either window quits.
    if (event->type() == QEvent::Close && (watched == m_mainWindow || watched == m_uninstWindow))
        emit quitRequested();
    // Return and Enter press the window's default button, as in a dialog.
    if (event->type() == QEvent::KeyPress && (watched == m_mainWindow || watched == m_uninstWindow)) {
        // Key presses reach the window itself when the focused child has not used them.
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && key->modifiers() == Qt::NoModifier) {
            for (QPushButton* b : static_cast<QWidget*>(watched)->findChildren<QPushButton*>()) {
                // A disabled default button is passed over, so Return cannot press Finish during
                // the run, while that button is off. After a click the event is consumed, so
                // nothing else handles the same key.
                if (b->isDefault() && b->isVisible() && b->isEnabled()) {
                    b->click();
                    return true;
                }
            }
        }
    }
    return QObject::eventFilter(watched, event);
}
