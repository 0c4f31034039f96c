#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>

class QTextBrowser;

// The links of a text browser, marked by the strings table's link keys. An anchor only names an
// entry here ("qnlink:N"): the target is a URL, or a command text ("DLG-...", "EXE-...") that is no
// URL at all. The object lives as a child of its browser; the browser opens no link itself.
//
// Link keys for keyword K and index i (three digits): K_CHECK_i the text to find, K_STR_i the
// target ("FONT-..." only makes the text bold), K_VIEW_i the text shown instead and its tool tip.
class QNTextLinks : public QObject
{
    Q_OBJECT
public:
    // Handles a click on a link value; answers whether it was handled.
    using ClickHandler = std::function<bool(const QVariant& value)>;

    // The links object of view, made on first use.
    static QNTextLinks* linksOf(QTextBrowser* view);

    // Marks the links of indexes minIndex to maxIndex - 1 in view's text.
    static void setLinkSingle(QTextBrowser* view, const QString& keyword, int minIndex, int maxIndex);

    // Keeps a link value and returns the anchor that names it.
    QString addLink(const QVariant& value, const QString& toolTip);
    QVariant valueForAnchor(const QString& anchor) const;
    QString toolTipForAnchor(const QString& anchor) const;
    // What a click runs; the default applies the click rules with no child window open.
    void setClickHandler(ClickHandler handler) { m_clickHandler = std::move(handler); }
    // Acts as if the link with this anchor was clicked.
    bool activate(const QString& anchor);

    // The click rules: a URL opens; a command text opens the URL of its ending's key only while a
    // child window is open; anything else is left to the view (false).
    static bool textViewClickedOnLink(const QVariant& value, bool hasChildWindow);
    // The strings key opened for a command text, or empty.
    static QString commandLinkKey(const QString& command);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit QNTextLinks(QTextBrowser* view);

    struct Link {
        QVariant value;
        QString toolTip;
    };
    QTextBrowser* m_view;
    QHash<QString, Link> m_links;
    ClickHandler m_clickHandler;
};
