/*
 * Marks links in a text browser from a strings table and follows them to a workspace that records
 * URLs instead of opening them. The fixture writes the table into a temporary bundle, makes that
 * the main bundle and fills the view with a fixed text. Marking turns table entries into anchors,
 * and QNTextLinks maps an anchor back to its value, which is either a command text or a URL.
 * Activating an anchor hands that value on, and the tests compare what the workspace and the
 * alerts recorded. The bundle path, the strings cache and the alert answers are shared by the
 * whole program, so the fixture sets them before a test and resets them afterwards.
 */
#include "Alerts.h"
#include "Bundle.h"
#include "QNCommonWidgets.h"
#include "QNTextLinks.h"
#include "RecordingWorkspace.h"
#include "Strings.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// A numbered entry has up to three keys: CHECK is the text to look for, STR the target and VIEW
// the text put in its place. Entry 5 lacks its STR on purpose, and entry 6 is complete so that a
// test can see whether marking went past the gap.
const char* const kTable = R"("BUTTON_OK" = "OK";
"SLINK_CHECK_000" = "support page";
"SLINK_STR_000" = "DLG-OpenSupportMail";
"SLINK_VIEW_000" = "support@example.com";
"SLINK_CHECK_001" = "absent words";
"SLINK_STR_001" = "https://absent.example/";
"SLINK_VIEW_001" = "absent";
"SLINK_CHECK_002" = "bold";
"SLINK_STR_002" = "FONT-";
"SLINK_VIEW_002" = "Bold words";
"SLINK_CHECK_003" = "broken";
"SLINK_STR_003" = "not a url";
"SLINK_VIEW_003" = "broken link";
"SLINK_CHECK_004" = "home";
"SLINK_STR_004" = "https://www.example.com/start";
"SLINK_VIEW_004" = "Home page";
"SLINK_CHECK_005" = "never";
"SLINK_CHECK_006" = "later";
"SLINK_STR_006" = "https://later.example/";
"SLINK_VIEW_006" = "Later";
"SLINK_SUPMAIL" = "mailto:support@example.com";
"SLINK_SUPURL" = "https://support.example.com/";
"SLINK_SUPPHONE" = "tel:+1-555-0100";
"SLINK_MORINFORMATION" = "https://more.example.com/";
)";

// "Support Page" differs in case from the table's "support page", "absent words" does not occur,
// and "later" does occur, so that leaving it unmarked means something.
const QString kText = QStringLiteral("Write to the Support Page, read bold text, a broken one, our home, never later.");

// A bundle holding the fixture strings table.
class LinksTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        const QString bundle = tempRoot.path() + QStringLiteral("/Fixture.app");
        ASSERT_TRUE(writeTestFile(bundle + QStringLiteral("/Contents/Resources/Localizable.strings"), kTable));
        Bundle::setMainPath(bundle);
        // The cache goes after the path is changed, so that no string looked up in an earlier
        // bundle answers for this one.
        Strings::clearCache();
        // With a standing answer no alert waits for a person; the list of shown alerts is emptied
        // so that a test counts its own.
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();
        view.setPlainText(kText);
    }
    void TearDown() override
    {
        Alerts::setAutomaticAnswer(std::nullopt);
        // The other tests of this program read the control center's images.
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        // Otherwise the fixture's strings would outlive their bundle.
        Strings::clearCache();
    }

    // The anchor over the first occurrence of text, or empty.
    QString anchorOver(const QString& text)
    {
        const QTextCursor found = view.document()->find(text);
        if (found.isNull())
            return QString();
        QTextCursor inside(view.document());
        // A text cursor reports the format of the character before it. At the start of the match
        // that would be the character ahead of the link, so the cursor steps one further, behind
        // the link's first letter.
        inside.setPosition(found.selectionStart() + 1);
        return inside.charFormat().anchorHref();
    }

    // The text must be in the view: unlike anchorOver, this does not look whether the search found
    // anything.
    QTextCharFormat formatOf(const QString& text)
    {
        QTextCursor inside(view.document());
        inside.setPosition(view.document()->find(text).selectionStart() + 1);
        return inside.charFormat();
    }

    // GoogleTest builds a new fixture for each test, so the record of opened URLs starts empty.
    RecordingWorkspace workspace;
    QTextBrowser view;
};

} // namespace

TEST_F(LinksTest, MarksLinksByTheTableKeys)
{
    // The range covers entry 6, so the missing target at 5 is what keeps 6 unmarked, not the end
    // of the range.
    QNTextLinks::setLinkSingle(&view, QStringLiteral("SLINK"), 0, 7);
    const QString text = view.toPlainText();
    QNTextLinks* links = QNTextLinks::linksOf(&view);

    // 0: a command text, found ignoring case, replaced by its view text, with its tool tip.
    EXPECT_TRUE(text.contains(QStringLiteral("Write to the support@example.com,")));
    const QString mail = anchorOver(QStringLiteral("support@example.com"));
    ASSERT_FALSE(mail.isEmpty());
    // A command is kept as text and a web target as a QUrl. The type of the value is what tells
    // them apart when the link is followed.
    EXPECT_EQ(links->valueForAnchor(mail), QVariant(QStringLiteral("DLG-OpenSupportMail")));
    EXPECT_EQ(links->toolTipForAnchor(mail), "support@example.com");
    // 1: not in the text, skipped.
    EXPECT_FALSE(text.contains(QStringLiteral("absent")));
    // 2: bold, black, no link.
    EXPECT_TRUE(text.contains(QStringLiteral("Bold words")));
    const QTextCharFormat bold = formatOf(QStringLiteral("Bold words"));
    EXPECT_FALSE(bold.isAnchor());
    EXPECT_EQ(bold.fontWeight(), QFont::Bold);
    EXPECT_FALSE(bold.fontUnderline());
    // 3: no URL: the alert, then on.
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown().first().title, "Create Link");
    EXPECT_EQ(Alerts::shown().first().message, "not a url isn't a valid URL");
    EXPECT_TRUE(text.contains(QStringLiteral("a broken one")));
    // 4: a URL.
    const QString home = anchorOver(QStringLiteral("Home page"));
    ASSERT_FALSE(home.isEmpty());
    EXPECT_EQ(links->valueForAnchor(home), QVariant(QUrl(QStringLiteral("https://www.example.com/start"))));
    // 5 has no target: marking stops there, and 6 is left alone.
    EXPECT_TRUE(text.endsWith(QStringLiteral("never later.")));
    // With openLinks on, the browser would try to load a clicked address into itself.
    EXPECT_FALSE(view.openLinks());
}

TEST_F(LinksTest, AMissingFirstKeyMakesNoLinks)
{
    // The table has no key with this prefix. That ends the marking quietly, unlike a target that
    // is no URL, which raises an alert.
    QNTextLinks::setLinkSingle(&view, QStringLiteral("NOLINKS"), 0, 3);
    EXPECT_EQ(view.toPlainText(), kText);
    EXPECT_TRUE(Alerts::shown().isEmpty());
}

TEST_F(LinksTest, ClicksOpenURLsAndCommandsOnlyWithAChildWindow)
{
    QNTextLinks::setLinkSingle(&view, QStringLiteral("SLINK"), 0, 5);
    QNTextLinks* links = QNTextLinks::linksOf(&view);
    const QString mail = anchorOver(QStringLiteral("support@example.com"));
    const QString home = anchorOver(QStringLiteral("Home page"));

    // The handler captures this flag by reference, so changing it below changes how the next click
    // is treated.
    bool childWindow = false;
    links->setClickHandler([&](const QVariant& v) { return QNTextLinks::textViewClickedOnLink(v, childWindow); });
    // Without a child window the command still counts as handled, but no URL is opened.
    EXPECT_TRUE(links->activate(mail));
    EXPECT_TRUE(workspace.openedURLs.isEmpty());
    childWindow = true;
    EXPECT_TRUE(links->activate(mail));
    EXPECT_TRUE(links->activate(home));
    // A click arriving from the browser itself goes the same way.
    emit view.anchorClicked(QUrl(home));
    // The mail address appears once, from the second click, since the first one opened nothing.
    // The home page appears twice, from activate and from the browser's own signal.
    EXPECT_EQ(workspace.openedURLs,
              (QList<QUrl>{QUrl(QStringLiteral("mailto:support@example.com")),
                           QUrl(QStringLiteral("https://www.example.com/start")),
                           QUrl(QStringLiteral("https://www.example.com/start"))}));

    // The endings, in order; anything else opens nothing and leaves the view to handle it.
    EXPECT_EQ(QNTextLinks::commandLinkKey(QStringLiteral("DLG-Support")), "SLINK_SUPURL");
    EXPECT_EQ(QNTextLinks::commandLinkKey(QStringLiteral("DLG-SupportPhone")), "SLINK_SUPPHONE");
    EXPECT_EQ(QNTextLinks::commandLinkKey(QStringLiteral("EXE-MoreInformation")), "SLINK_MORINFORMATION");
    EXPECT_EQ(QNTextLinks::commandLinkKey(QStringLiteral("DLG-Other")), "");
    workspace.openedURLs.clear();
    // A command without a key answers true although nothing opens. A value that is neither text
    // nor URL, such as 42, answers false.
    EXPECT_TRUE(QNTextLinks::textViewClickedOnLink(QStringLiteral("DLG-Other"), true));
    EXPECT_TRUE(workspace.openedURLs.isEmpty());
    EXPECT_FALSE(QNTextLinks::textViewClickedOnLink(42, true));
}

TEST_F(LinksTest, OpeningURLs)
{
    EXPECT_TRUE(QNCommonWidgets::openURLEx(QStringLiteral("https://www.example.com/")));
    // The workspace now refuses. The request is recorded all the same, hence two URLs below, but
    // openURLEx passes the refusal on.
    workspace.answer = false;
    EXPECT_FALSE(QNCommonWidgets::openURLEx(QStringLiteral("https://www.example.com/b")));
    EXPECT_EQ(workspace.openedURLs.size(), 2);
    // Text without a scheme is no URL: the alert, and nothing opened.
    for (const char* bad : {"www.example.com", "", "http://exa mple.com"}) {
        // Cleared in each round, so that the count of one belongs to this text. The last text does
        // have a scheme and fails for the space in its host.
        Alerts::clearShown();
        EXPECT_FALSE(QNCommonWidgets::openURLEx(QString::fromLatin1(bad))) << bad;
        ASSERT_EQ(Alerts::shown().size(), 1) << bad;
        EXPECT_EQ(Alerts::shown().first().title, "Create Link");
    }
    // Still the two from before: none of the bad texts reached the workspace.
    EXPECT_EQ(workspace.openedURLs.size(), 2);
}

TEST_F(LinksTest, LinkTextReplacesTheWholeText)
{
    QNCommonWidgets::setLinkTextToTextView(&view, QStringLiteral("Download the driver"),
                                           QUrl(QStringLiteral("https://www.example.com/driver")));
    EXPECT_EQ(view.toPlainText(), "Download the driver");
    // "driver" is the end of the new text, so an anchor there shows that the link reaches that
    // far.
    const QTextCharFormat f = formatOf(QStringLiteral("driver"));
    EXPECT_TRUE(f.isAnchor());
    EXPECT_FALSE(f.fontUnderline());
    EXPECT_TRUE(QNTextLinks::linksOf(&view)->activate(f.anchorHref()));
    EXPECT_EQ(workspace.openedURLs, QList<QUrl>{QUrl(QStringLiteral("https://www.example.com/driver"))});
}
