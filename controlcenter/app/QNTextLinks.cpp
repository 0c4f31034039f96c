/*
 * Turns phrases in a text browser into links described by the strings table, and decides what a
 * click on them does. setLinkSingle finds each phrase, replaces it with its display text and
 * stores the target under a generated anchor. A click brings that anchor back through
 * anchorClicked to activate(), which looks up the value and passes it to the click handler. The
 * type of the stored value carries the decision: a QUrl is opened, while a QString is treated as a
 * command.
 */
#include "QNTextLinks.h"

#include "QNCommonWidgets.h"
#include "QNFontAttr.h"
#include "Strings.h"

#include <QHelpEvent>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>

namespace {

constexpr const char* kAnchorPrefix = "qnlink:";

// A key has no entry when the lookup answers with the key itself.
std::optional<QString> entry(const QString& key)
{
    const QString value = Strings::localized(key);
    if (value == key)
        return std::nullopt;
    return value;
}

QString linkKey(const QString& keyword, const char* kind, int index)
{
    // Keyword "K", kind "CHECK" and index 7 give "K_CHECK_007".
    return QStringLiteral("%1_%2_%3").arg(keyword, QString::fromLatin1(kind)).arg(index, 3, 10, QLatin1Char('0'));
}

} // namespace

QNTextLinks::QNTextLinks(QTextBrowser* view) : QObject(view), m_view(view)
{
    setObjectName(QStringLiteral("QNTextLinks"));
    // Otherwise the browser would try to load an anchor such as "qnlink:0" as a document when it
    // is clicked.
    view->setOpenLinks(false);
    view->setOpenExternalLinks(false);
    // Tool-tip events of a scroll area arrive at its viewport, not at the browser itself.
    view->viewport()->installEventFilter(this);
    m_clickHandler = [](const QVariant& value) { return textViewClickedOnLink(value, false); };
    connect(view, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { activate(url.toString()); });
}

QNTextLinks* QNTextLinks::linksOf(QTextBrowser* view)
{
    if (!view)
        return nullptr;
    // The object name set in the constructor is what finds the existing object; without it each
    // call would make another one with its own anchors.
    if (auto* links = view->findChild<QNTextLinks*>(QStringLiteral("QNTextLinks"), Qt::FindDirectChildrenOnly))
        return links;
    return new QNTextLinks(view);
}

QString QNTextLinks::addLink(const QVariant& value, const QString& toolTip)
{
    // The table's size serves as the next number. This stays unique only while entries are never
    // removed, since a removal would let a new link overwrite an old one.
    const QString anchor = QString::fromLatin1(kAnchorPrefix) + QString::number(m_links.size());
    m_links.insert(anchor, {value, toolTip});
    return anchor;
}

QVariant QNTextLinks::valueForAnchor(const QString& anchor) const
{
    return m_links.value(anchor).value;
}

QString QNTextLinks::toolTipForAnchor(const QString& anchor) const
{
    return m_links.value(anchor).toolTip;
}

bool QNTextLinks::activate(const QString& anchor)
{
    // An unknown anchor, or an empty handler, counts as not handled.
    const auto it = m_links.constFind(anchor);
    if (it == m_links.constEnd() || !m_clickHandler)
        return false;
    return m_clickHandler(it->value);
}

void QNTextLinks::setLinkSingle(QTextBrowser* view, const QString& keyword, int minIndex, int maxIndex)
{
    QNTextLinks* links = linksOf(view);
    if (!links)
        return;
    // A missing CHECK or STR entry ends the whole run, so indexes must have no gaps. A phrase
    // absent from the text, or a target that gives no URL, skips just that index.
    for (int i = minIndex; i < maxIndex; ++i) {
        const std::optional<QString> check = entry(linkKey(keyword, "CHECK", i));
        if (!check)
            break;
        // The search starts at the top of the document and yields the first occurrence only, so
        // later ones stay plain text.
        QTextCursor found = view->document()->find(*check);
        if (found.isNull())
            continue;
        const std::optional<QString> target = entry(linkKey(keyword, "STR", i));
        if (!target)
            break;
        const bool bold = target->startsWith(QLatin1String("FONT-"));
        QVariant value;
        if (bold || target->startsWith(QLatin1String("EXE-")) || target->startsWith(QLatin1String("DLG-"))) {
            value = *target;
        } else {
            const std::optional<QUrl> url = QNCommonWidgets::urlFromString(*target);
            if (!url)
                continue;
            value = *url;
        }
        const QString viewKey = linkKey(keyword, "VIEW", i);
        // Without a VIEW entry the lookup answers with the key, and the key itself is then shown.
        const QString shown = Strings::localized(viewKey);

        QTextCharFormat format = found.charFormat();
        if (bold) {
            format.setFont(QNFontAttr::helvetica(true, 11.0));
            format.setFontWeight(QFont::Bold);
            format.setForeground(QNFontAttr::systemBlack());
            format.setFontUnderline(false);
        } else {
            format.setAnchor(true);
            // Registered only here, after the checks, so skipped phrases and bold text leave no
            // entry in the table.
            format.setAnchorHref(links->addLink(value, shown));
            format.setForeground(view->palette().color(QPalette::Link));
            format.setFontUnderline(true);
            format.setToolTip(shown);
        }
        // The cursor from find() has the phrase selected, so inserting replaces it.
        found.insertText(shown, format);
    }
}

bool QNTextLinks::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ToolTip && watched == m_view->viewport()) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString anchor = m_view->anchorAt(help->pos());
        const QString tip = toolTipForAnchor(anchor);
        // Outside a link, or for a link without a tip, the event goes on to the browser.
        if (!anchor.isEmpty() && !tip.isEmpty()) {
            QToolTip::showText(help->globalPos(), tip, m_view);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

QString QNTextLinks::commandLinkKey(const QString& command)
{
    // In this order: "SupportMail" and "SupportPhone" do not end with "Support".
    static const std::pair<const char*, const char*> endings[] = {
        {"Support", "SLINK_SUPURL"},
        {"SupportMail", "SLINK_SUPMAIL"},
        {"SupportPhone", "SLINK_SUPPHONE"},
        {"MoreInformation", "SLINK_MORINFORMATION"},
    };
    // The match is on the end of the command: "DLG-Support" gives "SLINK_SUPURL". The case
    // matters, and an unlisted ending gives an empty key.
    for (const auto& [ending, key] : endings)
        if (command.endsWith(QLatin1String(ending)))
            return QString::fromLatin1(key);
    return QString();
}

bool QNTextLinks::textViewClickedOnLink(const QVariant& value, bool hasChildWindow)
{
    if (value.userType() == QMetaType::QUrl) {
        QNCommonWidgets::openURLEx(value.toUrl().toString());
        return true;
    }
    if (value.userType() == QMetaType::QString) {
        // The click counts as handled although nothing opens, and so does a command with an
        // unlisted ending below.
        if (!hasChildWindow)
            return true;
        const QString key = commandLinkKey(value.toString());
        if (!key.isEmpty())
            QNCommonWidgets::openURLEx(Strings::localized(key));
        return true;
    }
    return false;
}
