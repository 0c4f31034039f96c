#pragma once

#include <QFont>
#include <QString>

#include <functional>

// The one place text widths are measured for layout. Tests put a measure of their own in.
class QNTextMeasure
{
public:
    using Measure = std::function<qreal(const QString& text, const QFont& font)>;

    static qreal width(const QString& text, const QFont& font);
    static qreal height(const QString& text, const QFont& font);
    // An empty function restores the font metrics.
    static void setMeasure(Measure measure);
};
