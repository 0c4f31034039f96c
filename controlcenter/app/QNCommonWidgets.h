#pragma once

#include <QIcon>
#include <QString>
#include <QUrl>

#include <optional>

class QAbstractButton;
class QPalette;
class QLabel;
class QTextBrowser;
class QTreeView;
class QWidget;

// Window-side helpers shared by every window: URLs, link text, fitting controls to their titles.
class QNCommonWidgets
{
public:
    // The image the code names: the desktop theme's icon for it when the theme has one, else our
    // own drawing from the main bundle (sharp at any scale; the wordmark follows the palette's
    // lightness), else the bundle's bitmap of that name. A null icon when there is none.
    static QIcon imageNamed(const QString& name);
    // Whether the palette's window background is dark (light text, dark artwork forms).
    static bool isDarkBackground(const QPalette& palette);

    // The URL of text: a valid URL with a scheme. Otherwise the "Create Link" alert is shown and
    // there is none.
    static std::optional<QUrl> urlFromString(const QString& text);
    // Opens text as a URL with the default application; false when it is no URL or was not taken.
    // An address nothing could open is shown in an alert whose "Copy Address" button puts it on
    // the clipboard.
    static bool openURLEx(const QString& text);
    // Replaces the whole text of view by text, one link to url, coloured as links, not underlined.
    static void setLinkTextToTextView(QTextBrowser* view, const QString& text, const QUrl& url);
    // Sets the title and makes the control as wide as it plus 28 points; with rightAlign exactly
    // 1 the right edge stays where it was.
    static void alignButtonFrame(QAbstractButton* button, const QString& title, int rightAlign);
    static void alignCheckBoxFrame(QAbstractButton* checkBox, const QString& title, int rightAlign);
    // Fits the title to its text (Helvetica 12) at its origin and makes the separator start after
    // it: its left edge moves right by the text width, its right edge stays.
    static void adjustmentSeparater(QWidget* separator, QLabel* title);

    // --- share-folder outlines (a QTreeView on a QNLimitedFSDataSource; QNOutlineSelect.cpp)
    // Expands the outline along "/" + server + "/" + sharePath, matching shown names (precomposed),
    // and selects the row whose shown path is that path; nothing when a piece is not found.
    static void selectOutlineItem(QTreeView* outline, const QString& sharePath, const QString& server);
    // The same for a path below the volumes root ("Photos-1/Trips"), matching own names under the
    // appliance rows; the selected row's file-system path is "<volumes root>/./" + path.
    static void selectOutlineItem(QTreeView* outline, const QString& volumePath);
};
