// Names in the order a file manager lists them.
#include "NameOrder.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>

TEST(NameOrder, ListsNamesAsAFileManagerDoes)
{
    struct Case {
        const char* what;
        QStringList ordered;
    };
    // Each list stands in the wanted order. Comparing character by character would put "file 10"
    // before "file 2".
    const Case cases[] = {
        {"accents with their base letter", {"Apple", "École", "Écoles", "Eggs", "Zoo"}},
        {"case after letters", {"beta", "Beta", "gamma"}},
        {"numbers by value", {"file 2", "file 9", "file 10", "file 100"}},
        {"numbers inside words", {"a1b", "a2b", "a10b"}},
        {"digits before letters", {"2024", "Alpha"}},
        {"outside Latin letters", {"Zürich", "Ωmega", "日本"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList shuffled = c.ordered;
        // Starts from the reverse, because a comparison that found everything equal could pass on
        // input already sorted.
        std::reverse(shuffled.begin(), shuffled.end());
        std::sort(shuffled.begin(), shuffled.end(), NameOrder::lessThan);
        EXPECT_EQ(shuffled, c.ordered);
    }
    // A total order: names the collation holds equal keep one order, either way round.
    for (const auto& [a, b] : {std::pair{"a01", "a1"}, std::pair{"x", "x"}}) {
        const QString qa = QString::fromUtf8(a), qb = QString::fromUtf8(b);
        EXPECT_FALSE(NameOrder::lessThan(qa, qb) && NameOrder::lessThan(qb, qa)) << a << " " << b;
        // Exactly one direction holds for different strings and none for equal ones: a01 and a1
        // have the same numeric value yet still need a fixed order, while x never comes before
        // itself.
        EXPECT_EQ(NameOrder::lessThan(qa, qb) || NameOrder::lessThan(qb, qa), qa != qb) << a << " " << b;
    }
}
