/*
 * Turns the verdicts of QNFieldRules into validator states, rewriting the field's text or moving
 * the focus on where a verdict asks for it. The state kept is the shared Tab receiver and the last
 * replacement each IPFormatter made.
 */
#include "QNFormatters.h"

#include "QNFieldRules.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace {
std::function<void()>& tabPoster()
{
    static std::function<void()> poster;
    return poster;
}

// A replacement wins over the accept flag and puts the cursor at its end, since the old position
// may lie outside the new text.
QValidator::State apply(const QNFieldRules::Verdict& v, QString& input, int& pos)
{
    if (v.tab)
        QNFormatter::postTab();
    if (v.hasReplacement) {
        input = v.replacement;
        pos = int(input.size());
        return QValidator::Acceptable;
    }
    return v.accept ? QValidator::Acceptable : QValidator::Invalid;
}
} // namespace

void QNFormatter::setTabPoster(std::function<void()> poster)
{
    // An empty function brings back the default, the focused widget.
    tabPoster() = std::move(poster);
}

void QNFormatter::postTab()
{
    if (tabPoster()) {
        tabPoster()();
        return;
    }
    QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return;
    // Posted, not sent: the key is handled from the event loop, after validate has returned. The
    // queue owns and deletes the events.
    QCoreApplication::postEvent(focus, new QKeyEvent(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t")));
    QCoreApplication::postEvent(focus, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t")));
}

QValidator::State IPFormatter::validate(QString& input, int& pos) const
{
    // The field checks the replacement again; it is taken as it stands, without a Tab.
    if (m_replacement && input == *m_replacement) {
        m_replacement.reset();
        return Acceptable;
    }
    // Any other text makes the remembered replacement stale. Left in place, it would let a later
    // edit with the same text skip the rules.
    m_replacement.reset();
    const QNFieldRules::Verdict verdict = QNFieldRules::ipFormatterVerdict(input);
    if (verdict.hasReplacement)
        m_replacement = verdict.replacement;
    return apply(verdict, input, pos);
}

QValidator::State SpinFormatter::validate(QString& input, int& pos) const
{
    return apply(QNFieldRules::spinFormatterVerdict(input), input, pos);
}

QValidator::State RestrictionFormatter::validate(QString&, int&) const
{
    return Acceptable;
}
