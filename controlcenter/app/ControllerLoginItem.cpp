// Start at login: the main bundle as one of the user's login items.
#include "Controller.h"

#include "Bundle.h"
#include "LoginItems.h"
#include "Log.h"

#include <QDir>
#include <QFileInfo>

int Controller::indexOfLoginItemsForPath(const QString& path)
{
    if (path.isEmpty())
        return -1;
    const QUrl wanted = QUrl::fromLocalFile(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    QList<QVariantMap> items;
    if (LoginItemsAE::LIAECopyLoginItems(&items) != LoginItemsAE::kNoErr)
        return -1;
    for (int i = 0; i < items.size(); ++i) {
        const QVariantMap& item = items.at(i);
        // An entry that cannot be read, starts something else or is switched off is passed
        // over: it must not hide ours further down.
        const QUrl url = item.value(QStringLiteral("URL")).toUrl();
        if (!url.isValid() || url.isEmpty() || item.value(QStringLiteral("Disabled")).toBool())
            continue;
        if (url == wanted)
            return i;
    }
    return -1;
}

int Controller::setLoginItem(bool on)
{
    const QString path = Bundle::main().path();
    const int index = indexOfLoginItemsForPath(path);
    if (on && index < 0)
        return LoginItemsAE::LIAEAddRefAtEnd(path, false);
    if (!on && index >= 0)
        return LoginItemsAE::LIAERemove(index);
    return LoginItemsAE::kNoErr;
}
