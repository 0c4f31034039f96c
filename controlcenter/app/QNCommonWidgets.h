#pragma once

#include <QIcon>
#include <QString>
#include <QUrl>

#include <optional>

class QAbstractButton;
class QLabel;
class QTextBrowser;
class QTreeView;
class QWidget;

// Window-side helpers shared by every window: URLs, link text, fitting controls to their titles.
class QNCommonWidgets
{
public:
    // The main bundle's image of that name, read by its content whatever its suffix ("OK.ico"
    // holds a PNG); a null icon when there is none.
    static QIcon imageNamed(const QString& name);

    // The URL of text: a valid URL with a scheme. Otherwise the "Create Link" alert is shown and
    // there is none.
    static std::optional<QUrl> urlFromString(const QString& text);
    // Opens text as a URL with the default application; false when it is no URL or was not taken.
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
