#pragma once

#include <QString>

// The order a file manager lists names in: by the user's collation (accented letters with their
// base letter, case after letters), numbers by value ("file 9" before "file 10"). A total order:
// names the collation holds equal ("a1", "a01") keep one order all the same.
namespace NameOrder {

// Whether a comes before b.
bool lessThan(const QString& a, const QString& b);

} // namespace NameOrder
