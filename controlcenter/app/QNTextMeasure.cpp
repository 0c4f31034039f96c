/*
 * Measures text widths through a replaceable function, with Qt's font metrics as the fallback;
 * heights come from the metrics whichever function is set.
 */
#include "QNTextMeasure.h"

#include <QFontMetricsF>

namespace {
QNTextMeasure::Measure& measure()
{
    static QNTextMeasure::Measure m;
    return m;
}
} // namespace

qreal QNTextMeasure::width(const QString& text, const QFont& font)
{
    if (measure())
        return measure()(text, font);
    return QFontMetricsF(font).horizontalAdvance(text);
}

qreal QNTextMeasure::height(const QString& text, const QFont& font)
{
    Q_UNUSED(text);
    return QFontMetricsF(font).height();
}

void QNTextMeasure::setMeasure(Measure m)
{
    measure() = std::move(m);
}
