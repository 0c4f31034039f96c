#include "NameOrder.h"

#include <QLocale>

#include <memory>

#include <unicode/ucol.h>

namespace NameOrder {

namespace {

struct CollatorClose {
    void operator()(UCollator* c) const { ucol_close(c); }
};

// One collator per thread: a collator's settings are set once, then only read, yet ICU promises
// nothing for one collator shared between threads.
UCollator* collator()
{
    thread_local std::unique_ptr<UCollator, CollatorClose> c = [] {
        // The C locale names no language: the root collation still puts accents with their letter.
        QString name = QLocale::system().name();
        if (name == QLatin1String("C") || name == QLatin1String("POSIX"))
            name = QStringLiteral("root");
        UErrorCode status = U_ZERO_ERROR;
        UCollator* made = ucol_open(name.toLatin1().constData(), &status);
        if (U_FAILURE(status)) {
            status = U_ZERO_ERROR;
            made = ucol_open("root", &status);
        }
        if (made && U_SUCCESS(status))
            ucol_setAttribute(made, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        return std::unique_ptr<UCollator, CollatorClose>(U_SUCCESS(status) ? made : nullptr);
    }();
    return c.get();
}

} // namespace

bool lessThan(const QString& a, const QString& b)
{
    if (UCollator* c = collator()) {
        const UCollationResult r = ucol_strcoll(c, reinterpret_cast<const UChar*>(a.utf16()), int32_t(a.size()),
                                                reinterpret_cast<const UChar*>(b.utf16()), int32_t(b.size()));
        if (r != UCOL_EQUAL)
            return r == UCOL_LESS;
    } else {
        const int r = QString::compare(a, b, Qt::CaseInsensitive);
        if (r != 0)
            return r < 0;
    }
    return a < b;
}

} // namespace NameOrder
