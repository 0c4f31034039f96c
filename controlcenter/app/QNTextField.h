#pragma once

#include "QNFieldRules.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>

// What the three input fields share: on every user edit (never on a text set by the program)
// the field moves on when an octet is complete, trims what the user typed or pasted back to its
// character class and length, and tells its next delegate. The next delegate is told through its
// slot "textDidChange(QObject*)" when it has one.
class QNFieldBehavior
{
public:
    QNFieldBehavior(QLineEdit* edit, bool hasNextField);

    void setTextFieldType(uint32_t type) { m_limits.type = type; }
    uint32_t textFieldType() const { return m_limits.type; }
    void setMaxStringLength(uint32_t length) { m_limits.maxLength = length; }
    uint32_t maxStringLength() const { return m_limits.maxLength; }
    void setCharactersString(const QString& characters) { m_limits.characters = characters; }
    QString charactersString() const { return m_limits.characters; }
    void setNextField(QWidget* field);
    QWidget* nextField() const { return _nextField; }
    void setNextDelegate(QObject* delegate) { _nextDelegate = delegate; }
    QObject* nextDelegate() const { return _nextDelegate; }

    // The four steps, run on textEdited.
    void textDidChange();
    bool _checkEntryCharType(const QString& text) const;
    // Posts a Tab key to the field; queued, so that the current edit ends first.
    void _moveToNextField(Qt::KeyboardModifiers flags = Qt::NoModifier);

private:
    struct State {
        QString text;
        int cursor = 0;
    };
    void settle();

    QLineEdit* m_edit;
    bool m_hasNextField;
    QNFieldRules::FieldLimits m_limits;
    QPointer<QWidget> _nextField;
    QPointer<QObject> _nextDelegate;
    // The last two texts the field settled on, to put back an edit that cannot be trimmed.
    State m_last;
    State m_beforeLast;
    bool m_editing = false;
};

// A plain text field.
class QNTextField : public QLineEdit
{
    Q_OBJECT
public:
    explicit QNTextField(QWidget* parent = nullptr);

    void setTextFieldType(uint32_t type) { m_behavior.setTextFieldType(type); }
    uint32_t textFieldType() const { return m_behavior.textFieldType(); }
    void setMaxStringLength(uint32_t length) { m_behavior.setMaxStringLength(length); }
    uint32_t maxStringLength() const { return m_behavior.maxStringLength(); }
    void setCharactersString(const QString& characters) { m_behavior.setCharactersString(characters); }
    QString charactersString() const { return m_behavior.charactersString(); }
    // Also puts next after this field in the tab order.
    void setNextField(QWidget* next) { m_behavior.setNextField(next); }
    QWidget* nextField() const { return m_behavior.nextField(); }
    void setNextDelegate(QObject* delegate) { m_behavior.setNextDelegate(delegate); }
    QObject* nextDelegate() const { return m_behavior.nextDelegate(); }

private:
    QNFieldBehavior m_behavior;
};

// A password field.
class QNSecureTextField : public QNTextField
{
    Q_OBJECT
public:
    explicit QNSecureTextField(QWidget* parent = nullptr);
};

// An editable combo box; its field never moves the focus on by itself.
class QNComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit QNComboBox(QWidget* parent = nullptr);

    void setTextFieldType(uint32_t type) { m_behavior->setTextFieldType(type); }
    uint32_t textFieldType() const { return m_behavior->textFieldType(); }
    void setMaxStringLength(uint32_t length) { m_behavior->setMaxStringLength(length); }
    uint32_t maxStringLength() const { return m_behavior->maxStringLength(); }
    void setCharactersString(const QString& characters) { m_behavior->setCharactersString(characters); }
    QString charactersString() const { return m_behavior->charactersString(); }
    // The next delegate also hears "comboBoxSelectionDidChange(QObject*)" when it has that slot.
    void setNextDelegate(QObject* delegate) { m_behavior->setNextDelegate(delegate); }
    QObject* nextDelegate() const { return m_behavior->nextDelegate(); }

private:
    std::unique_ptr<QNFieldBehavior> m_behavior;
};
