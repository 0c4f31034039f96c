// The uninstaller's privileged helper. Started by the window through pkexec (or directly, as the
// same user, in tests), it answers one line for each line it reads: "STEP n" runs step n,
// "CLEANUP" removes the emptied installation folders. It ends when its input closes.
#include "InstallRoot.h"
#include "Log.h"
#include "UninstallHelper.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bool legacy = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--legacy"))
            legacy = true;
    }
    UninstallHelper helper(InstallRoot(InstallRoot::processRoot(), ::geteuid()), legacy);
    QString error;
    if (!helper.load(&error)) {
        Log::write(QStringLiteral("Uninstaller helper: ") + error);
        return 1;
    }
    std::fputs("READY\n", stdout);
    std::fflush(stdout);

    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        // An overlong request is read to its end and answered once, as an error.
        const bool whole = std::strchr(line, '\n') != nullptr;
        if (!whole) {
            int c;
            while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
            }
        }
        const QByteArray answer = whole ? helper.serve(QByteArray(line)) : QByteArray("-1");
        std::fputs(answer.constData(), stdout);
        std::fputc('\n', stdout);
        if (std::fflush(stdout) != 0)
            break;
    }
    return 0;
}
