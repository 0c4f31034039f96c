/*
 * Gives line edits and editable combo boxes shared rules for what a user may type. QNFieldBehavior
 * listens to the edit's signals, trims each user edit through QNFieldRules, may pass the focus on,
 * and then informs a delegate. It keeps the last two settled texts with their cursors, so that the
 * trim has an earlier state to return to. The m_editing flag separates changes made during this
 * work from those made by the program.
 */
#include "QNTextField.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace {
// Calls delegate's slot member(QObject*) when it has one.
void tellDelegate(QObject* delegate, const char* member, QObject* sender)
{
    if (!delegate)
        return;
    // The lookup compares signatures as text, so the string must have the normalized form, without
    // spaces. A delegate lacking the slot is passed over silently.
    const QByteArray signature = QByteArray(member) + "(QObject*)";
    if (delegate->metaObject()->indexOfMethod(signature.constData()) < 0)
        return;
    QMetaObject::invokeMethod(delegate, member, Qt::DirectConnection, Q_ARG(QObject*, sender));
}
} // namespace

QNFieldBehavior::QNFieldBehavior(QLineEdit* edit, bool hasNextField) : m_edit(edit), m_hasNextField(hasNextField)
{
    // The edit is the context object, so these connections end with the edit and not with this
    // object, which must live as long as the edit can emit.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [this] { textDidChange(); });
    // Texts set by the program are settled too, so the next user edit is compared with what the
    // field really held.
    QObject::connect(edit, &QLineEdit::textChanged, edit, [this] {
        if (!m_editing)
            settle();
    });
    QObject::connect(edit, &QLineEdit::cursorPositionChanged, edit, [this] {
        if (!m_editing && m_edit->text() == m_last.text)
            m_last.cursor = m_edit->cursorPosition();
    });
}

void QNFieldBehavior::settle()
{
    const State now{m_edit->text(), m_edit->cursorPosition()};
    // Settling twice on the same text must not push the older text out of m_beforeLast.
    if (now.text != m_last.text)
        m_beforeLast = m_last;
    m_last = now;
}

void QNFieldBehavior::setNextField(QWidget* field)
{
    if (!m_hasNextField)
        return;
    _nextField = field;
    if (field)
        QWidget::setTabOrder(m_edit, field);
}

bool QNFieldBehavior::_checkEntryCharType(const QString& text) const
{
    return QNFieldRules::checkEntryCharType(m_limits.type, text, m_limits.characters);
}

void QNFieldBehavior::textDidChange()
{
    using namespace QNFieldRules;
    // If "12" became "123" and the change was already settled, m_last holds "123" and the earlier
    // text is in m_beforeLast.
    const QString t = m_edit->text();
    // The text before this edit: the last settled one, unless the change was already noted.
    const State before = m_last.text == t ? m_beforeLast : m_last;
    m_editing = true;

    // 1. A dot after a complete octet moves on; the trim below removes the dot.
    if (m_limits.type == kOctet && _nextField && t.endsWith(u'.') && checkEntryCharType(kOctet, t.chopped(1)))
        _moveToNextField();

    // 2. Trim back from the insertion point.
    const TrimResult r = trimEdit(t, m_edit->cursorPosition(), m_limits, before.text, before.cursor);
    // setText emits textChanged while m_editing is set, so the trimmed text is not settled before
    // its cursor is restored.
    if (r.text != t) {
        m_edit->setText(r.text);
        m_edit->setCursorPosition(r.cursor);
    }

    // 3. A complete octet moves on.
    if (m_limits.type == kOctet && _nextField && m_edit->text().size() == 3)
        _moveToNextField();

    m_editing = false;
    settle();

    // 4. Forward.
    QObject* owner = m_edit;
    // The delegate should get the combo box it knows, not the line edit inside it.
    if (auto* combo = qobject_cast<QComboBox*>(m_edit->parentWidget()); combo && combo->lineEdit() == m_edit)
        owner = combo;
    tellDelegate(_nextDelegate, "textDidChange", owner);
}

void QNFieldBehavior::_moveToNextField(Qt::KeyboardModifiers flags)
{
    QCoreApplication::postEvent(m_edit, new QKeyEvent(QEvent::KeyPress, Qt::Key_Tab, flags, QStringLiteral("\t")));
}

// ---------------------------------------------------------------------------------------------

QNTextField::QNTextField(QWidget* parent) : QLineEdit(parent), m_behavior(this, true) {}

QNSecureTextField::QNSecureTextField(QWidget* parent) : QNTextField(parent)
{
    setEchoMode(QLineEdit::Password);
}

QNComboBox::QNComboBox(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    // The field keeps what the user types; it is not added to the list.
    setInsertPolicy(QComboBox::NoInsert);
    // lineEdit() is null until setEditable(true) has created the edit, so this must come after it.
    m_behavior = std::make_unique<QNFieldBehavior>(lineEdit(), false);
    connect(this, &QComboBox::currentIndexChanged, this,
            [this] { tellDelegate(m_behavior->nextDelegate(), "comboBoxSelectionDidChange", this); });
}
