/*
 * Builds a three-page dialog: the folder page at index 0, then one of two finishing pages at index
 * 1 or 2. The constructor makes all three up front and connects only Cancel and the folder
 * outline, whose folderChanged signal switches Next on and off. showFinish jumps to a finishing
 * page; the tag methods and reject go by the page index, so the order in which pages join the
 * stack matters.
 */
#include "WANBackupAddFolderWizard.h"

#include "ScreenFit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

QLabel* boldLabel(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

// Hands back the group and the second radio button through the out parameters. The page has no
// parent until the caller adds it to the stack, which then owns it; the group is the page's child
// and goes with it.
QWidget* finishPage(const char* name, const QString& message, QButtonGroup** group, QRadioButton** atTime,
                    const QString& atTimeText)
{
    auto* page = new QWidget;
    page->setObjectName(QLatin1String(name));
    auto* v = new QVBoxLayout(page);
    v->addWidget(boldLabel(QStringLiteral("Congratulation"), page));
    v->addWidget(new QLabel(message, page));
    *group = new QButtonGroup(page);
    auto* now = new QRadioButton(QStringLiteral("Start backing up right away"), page);
    *atTime = new QRadioButton(atTimeText, page);
    (*group)->addButton(now, 1);
    (*group)->addButton(*atTime, 0);
    // With one choice preset in an exclusive group, checkedId() gives 1 from the start instead of
    // the -1 that means no selection.
    now->setChecked(true);
    v->addWidget(now);
    v->addWidget(*atTime);
    return page;
}

} // namespace

WANBackupAddFolderWizard::WANBackupAddFolderWizard(QNLimitedFSDataSource* folders, QWidget* parent)
    : QDialog(parent)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("AddJobWizardWindow"));
    setWindowTitle(QStringLiteral("Add a Folder Wizard"));
    setWindowModality(Qt::WindowModal);
    resize(520, 420);
    auto* layout = new QVBoxLayout(this);
    m_pages = new QStackedWidget(this);

    auto* browse = new QWidget;
    browse->setObjectName(QStringLiteral("Browse"));
    auto* b = new QVBoxLayout(browse);
    b->addWidget(boldLabel(QStringLiteral("Select Folder"), browse));
    b->addWidget(new QLabel(QStringLiteral("Select the folder containing the files you want to share."), browse));
    m_folder = new WANBackupFolderOutline(folders, QStringLiteral("Path:"), browse);
    m_folder->outline()->setObjectName(QStringLiteral("AddJobFileBrowseOutline"));
    b->addWidget(m_folder);
    m_pages->addWidget(browse);

    // Finish2's second button is not kept in a member; it is reached through its id 0 in
    // m_select2.
    QRadioButton* atTime2 = nullptr;
    QWidget* finish1 = finishPage("Finish1", QStringLiteral("Your're ready to use Torvak Online Backup Service"),
                                  &m_select1, &m_atTime1, QStringLiteral("Start backup at"));
    static_cast<QVBoxLayout*>(finish1->layout())->addStretch();
    m_pages->addWidget(finish1);
    QWidget* finish2 = finishPage("Finish2", QStringLiteral("You're ready to use Torvak Online Backup Service"),
                                  &m_select2, &atTime2, QStringLiteral("Start backup at:"));
    auto* timeRow = new QHBoxLayout;
    timeRow->setContentsMargins(24, 0, 0, 0);
    m_hour = new QComboBox(finish2);
    for (int i = 1; i <= 12; ++i)
        m_hour->addItem(QString::asprintf("%02d", i));
    m_minute = new QComboBox(finish2);
    m_minute->addItems({QStringLiteral("00"), QStringLiteral("30")});
    m_ampm = new QComboBox(finish2);
    m_ampm->addItems({QStringLiteral("AM"), QStringLiteral("PM")});
    for (QComboBox* c : {m_hour, m_minute, m_ampm}) {
        // A combo box shows 10 rows by default, so the 12 hours would otherwise need scrolling.
        c->setMaxVisibleItems(c->count());
        timeRow->addWidget(c);
    }
    timeRow->addStretch();
    // The cast holds because finishPage gives its page a QVBoxLayout. The row goes in before the
    // stretch so that it stays right under the radio buttons.
    static_cast<QVBoxLayout*>(finish2->layout())->addLayout(timeRow);
    static_cast<QVBoxLayout*>(finish2->layout())->addStretch();
    m_pages->addWidget(finish2);
    layout->addWidget(m_pages);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_back = new QPushButton(QStringLiteral("< Back"), this);
    m_next = new QPushButton(QStringLiteral("Next >"), this);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_back->setEnabled(false);
    m_next->setEnabled(false);
    m_next->setDefault(true);
    buttons->addWidget(m_back);
    buttons->addWidget(m_next);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_folder, &WANBackupFolderOutline::folderChanged, m_next, &QPushButton::setEnabled);
}

QString WANBackupAddFolderWizard::currentPage() const { return m_pages->currentWidget()->objectName(); }

// Changes Next's text but not its enabled state, which still follows the last folderChanged.
void WANBackupAddFolderWizard::showFinish(bool applianceHasTime)
{
    m_pages->setCurrentIndex(applianceHasTime ? 1 : 2);
    m_next->setText(QStringLiteral("Finish"));
    m_back->setEnabled(false);
    m_cancel->setEnabled(false);
}

// On the folder page this reads m_select1, so it gives 1 unless that choice was changed.
int WANBackupAddFolderWizard::uploadTag() const
{
    return (m_pages->currentIndex() == 2 ? m_select2 : m_select1)->checkedId();
}

// Acts on the group of the page now showing, so call it after showFinish: before that, a tag meant
// for Finish2 would go to Finish1's group. A tag such as 2 finds no button and changes nothing.
void WANBackupAddFolderWizard::setUploadTag(int tag)
{
    if (QAbstractButton* b = (m_pages->currentIndex() == 2 ? m_select2 : m_select1)->button(tag))
        b->setChecked(true);
}

void WANBackupAddFolderWizard::reject()
{
    // The finishing pages end through Finish.
    if (m_pages->currentIndex() == 0)
        QDialog::reject();
}
