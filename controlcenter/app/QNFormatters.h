#pragma once

#include <QValidator>

#include <functional>
#include <optional>

// The formatters window layouts attach to fields. Each looks at the proposed text only; the
// address formatter moves the focus on with a Tab key posted to the focused widget.
class QNFormatter : public QValidator
{
    Q_OBJECT
public:
    using QValidator::QValidator;

    // Who receives the Tab; the focused widget by default. Tests record it instead.
    static void setTabPoster(std::function<void()> poster);
    static void postTab();
};

// One address octet: digits, at most 255, a dot or a third digit moving on.
class IPFormatter : public QNFormatter
{
    Q_OBJECT
public:
    using QNFormatter::QNFormatter;
    State validate(QString& input, int& pos) const override;

private:
    mutable std::optional<QString> m_replacement;
};

// At most two characters, the last one from "-./0123456789".
class SpinFormatter : public QNFormatter
{
    Q_OBJECT
public:
    using QNFormatter::QNFormatter;
    State validate(QString& input, int& pos) const override;
};

// Accepts every text.
class RestrictionFormatter : public QNFormatter
{
    Q_OBJECT
public:
    using QNFormatter::QNFormatter;
    State validate(QString& input, int& pos) const override;
};
