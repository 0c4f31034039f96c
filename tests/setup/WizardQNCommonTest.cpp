// The wizard's helpers: entered texts to bytes, paths beside the bundle, link texts, bars and
// help pages.
#include "QNCommonGui.h"

#include "Bundle.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <QProgressBar>
#include <QTextBlock>
#include <QTextEdit>

#include <array>

using SetupWizard::LinkRun;
using SetupWizard::QNCommonGui;

// Each case fixes two separate limits on the output: maxlen, which allows one byte fewer than its
// value, and the span's length. Two hex digits make one byte, so the 27-digit text could fill 13
// bytes, which is also what maxlen 14 permits.
TEST(WizardCommon, HexBytes)
{
    const struct {
        const char* text;
        int maxlen;
        // Length of the span passed in; the array behind it stays 16 bytes, so a write past a
        // shorter span is still visible.
        size_t room;
        QByteArray want;
    } cases[] = {
        {"0A1b", 14, 16, bytes({0x0A, 0x1B})},
        {"0123456789abcdef0123456789a", 14, 16, QByteArray::fromHex("0123456789abcdef0123456789")},
        {"zz7", 14, 16, bytes({0x00})},  // no digit counts as 0; an odd digit is left over
        {"0A1B", 1, 16, {}},             // maxlen − 1 bytes at most
        {"0A1B", 0, 16, {}},
        {"0A1B2C", 14, 2, bytes({0x0A, 0x1B})}, // and what the buffer holds
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 16> buffer;
        // 0xEE occurs in no expected result, so a byte that still holds it was not written.
        buffer.fill(0xEE);
        const int n = QNCommonGui::HexBytes(std::span<uint8_t>(buffer.data(), c.room), QString::fromLatin1(c.text), c.maxlen);
        EXPECT_EQ(n, c.want.size()) << c.text;
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buffer.data()), n), c.want) << c.text;
        // Index n must stay inside the 16-byte array, so a new case may expect at most 15 bytes.
        // With room 2 this is the first byte beyond the span.
        EXPECT_EQ(buffer[size_t(n)], 0xEE) << c.text; // no terminator
    }
}

// Unlike HexBytes, the result is NUL-terminated and the terminator takes one place of both limits:
// room 4 leaves "abc". A single non-ASCII character empties the whole result instead of being
// skipped.
TEST(WizardCommon, ASCIIString)
{
    const struct {
        QString text;
        int maxlen;
        size_t room;
        const char* want;
    } cases[] = {
        {QStringLiteral("abcdefghijklmnopqrst"), 14, 32, "abcdefghijklm"},
        {QStringLiteral("key"), 14, 32, "key"},
        {QStringLiteral("abcdef"), 14, 4, "abc"},
        {QStringLiteral("caf\u00e9"), 14, 32, ""},
        {QStringLiteral("abc"), 1, 32, ""},
    };
    for (const auto& c : cases) {
        std::array<char, 32> buffer;
        buffer.fill('#');
        const int n = QNCommonGui::ASCIIString(std::span<char>(buffer.data(), c.room), c.text, c.maxlen);
        EXPECT_EQ(n, int(std::strlen(c.want))) << c.want;
        EXPECT_STREQ(buffer.data(), c.want);
    }
    // A zero-length span has no place even for the terminator, so the answer is 0 and the memory
    // stays untouched.
    std::array<char, 4> none;
    none.fill('#');
    EXPECT_EQ(QNCommonGui::ASCIIString(std::span<char>(none.data(), 0), QStringLiteral("abc"), 14), 0);
    EXPECT_EQ(none[0], '#');
}

// Paths resolve against the bundle as if it were a directory: the first ".." leaves Firstrun.app,
// the second PelliumControlCenter.
TEST(WizardCommon, FullPathFromRelativePath)
{
    Bundle::setMainPath(QStringLiteral("/opt/update/PelliumControlCenter/Firstrun.app"));
    EXPECT_EQ(QNCommonGui::getFullPathFromRelativePath(QStringLiteral("../../Ombrel.deb")),
              QStringLiteral("/opt/update/Ombrel.deb"));
    EXPECT_EQ(QNCommonGui::getFullPathFromRelativePath(QStringLiteral("../Help/index.html")),
              QStringLiteral("/opt/update/PelliumControlCenter/Help/index.html"));
    EXPECT_EQ(QNCommonGui::getFullPathFromRelativePath(QStringLiteral("Contents/Resources/help.html")),
              QStringLiteral("/opt/update/PelliumControlCenter/Firstrun.app/Contents/Resources/help.html"));
    // Five steps up from a path four levels deep stop at the root instead of failing.
    EXPECT_EQ(QNCommonGui::getFullPathFromRelativePath(QStringLiteral("../../../../../x")), QStringLiteral("/x"));
    // The main path outlives this test, so it is cleared for the ones that follow.
    Bundle::setMainPath({});
}

TEST(WizardCommon, MarkedUpText)
{
    const struct {
        const char* marked;
        const char* plain;
        // Start and length count characters of the plain text, not the marked one: "the manual"
        // begins at 4 and is 10 long. Without an href the link is the linked text itself; an empty
        // link gives no run, and an unclosed one stays as literal text. The search for a run's
        // start ignores case, which is why "help" at 0 matches "Help".
        QList<LinkRun> runs;
    } cases[] = {
        {"See <a href='HELP_WIRED'>the manual</a> now.", "See the manual now.", {{4, 10, "HELP_WIRED"}}},
        {"Visit <A HREF='x'>Help</A>.", "Visit Help.", {{6, 4, "x"}}},
        {"Read <a>Setup</a> first.", "Read Setup first.", {{5, 5, "Setup"}}},
        {"Empty <a></a>run.", "Empty run.", {}},
        {"help and <a>Help</a>", "help and Help", {{0, 4, "Help"}}}, // the first occurrence
        {"<a>one</a> and <a href='2'>two</a>", "one and two", {{0, 3, "one"}, {8, 3, "2"}}},
        {"no links here", "no links here", {}},
        {"broken <a href='x'>run", "broken <a href='x'>run", {}},
    };
    for (const auto& c : cases) {
        QList<LinkRun> runs;
        EXPECT_EQ(QNCommonGui::parseStringWithLink(QString::fromLatin1(c.marked), &runs), QLatin1String(c.plain))
            << c.marked;
        // Must stop the test on a mismatch, since the loop below indexes both lists by the size of
        // one.
        ASSERT_EQ(runs.size(), c.runs.size()) << c.marked;
        for (qsizetype i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].start, c.runs[i].start) << c.marked;
            EXPECT_EQ(runs[i].length, c.runs[i].length) << c.marked;
            EXPECT_EQ(runs[i].link, c.runs[i].link) << c.marked;
        }
    }

    QTextEdit view;
    QNCommonGui::setStringWithLink(&view, QStringLiteral("See <a href='HELP'>the manual</a>."));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("See the manual."));
    QList<std::pair<QString, QString>> anchors;
    // Walks the fragments of the first text block only, which is enough for a one-line text. A
    // fragment is a stretch of uniform format, so the link should come out as a single entry.
    for (auto it = view.document()->begin().begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isAnchor())
            anchors.append({it.fragment().text(), it.fragment().charFormat().anchorHref()});
    // The extra parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(anchors, (QList<std::pair<QString, QString>>{{QStringLiteral("the manual"), QStringLiteral("HELP")}}));
}

TEST(WizardCommon, BarsAndHelpPages)
{
    QProgressBar bar;
    bar.setValue(40);
    QNCommonGui::initiateBarIndicator(&bar);
    EXPECT_EQ(bar.minimum(), 0);
    EXPECT_EQ(bar.maximum(), 100);
    EXPECT_TRUE(bar.isHidden());
    // Stands for progress left from an earlier run; showing the bar has to put it back to 0.
    bar.setValue(70);
    QNCommonGui::displayBarIndicator(&bar, true);
    EXPECT_FALSE(bar.isHidden());
    EXPECT_EQ(bar.value(), 0);
    QNCommonGui::displayBarIndicator(&bar, false);
    EXPECT_TRUE(bar.isHidden());

    QList<QUrl> opened;
    // Collects the URLs instead of opening them. The lambda refers to the local list, so the
    // opener has to be reset before the test returns.
    QNCommonGui::setURLOpener([&](const QUrl& url) {
        opened.append(url);
        return true;
    });
    EXPECT_TRUE(QNCommonGui::openURLEx(QStringLiteral("/opt/Firstrun.app/Contents/Resources/help/wired.html"),
                                       QStringLiteral("cable")));
    EXPECT_TRUE(QNCommonGui::openURLEx(QStringLiteral("/tmp/a b.html")));
    QNCommonGui::setURLOpener({});
    ASSERT_EQ(opened.size(), 2);
    // The second argument becomes the URL's fragment; without it, as in the next check, no "#" is
    // added.
    EXPECT_EQ(opened[0].toString(), QStringLiteral("file://localhost/opt/Firstrun.app/Contents/Resources/help/wired.html#cable"));
    EXPECT_EQ(opened[1].toString(), QStringLiteral("file://localhost/tmp/a b.html"));
}
