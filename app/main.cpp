// velomar: the desktop front end.
#include <QApplication>

#include "framework.h"
#include "screenshots.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(VELOMAR_VERSION));
    // Chinese for a Chinese desktop, English for every other.
    fw::InitFramework(fw::UiLocale(QLocale::system().uiLanguages()));

    // Not for users: pictures of the windows for the documentation.
    const QStringList args = QCoreApplication::arguments();
    if (const int at = args.indexOf(QStringLiteral("--screenshot")); at > 0 && at + 1 < args.size())
        return SaveScreenshots(args[at + 1]) ? 0 : 1;

    return fw::RunApplication();
}
