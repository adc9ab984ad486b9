// Build step: writes the application icon as velomar-SIZE.png for each size given.
//   velomar-icons DIR SIZE...
#include <QByteArray>
#include <QDir>
#include <QString>

#include <cstdio>

#include "app_icon.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: velomar-icons DIR SIZE...\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    for (int i = 2; i < argc; ++i) {
        const int size = QByteArray(argv[i]).toInt();
        const QString path = QStringLiteral("%1/velomar-%2.png").arg(dir).arg(size);
        if (size <= 0 || !PaintAppIcon(size).save(path)) {
            std::fprintf(stderr, "velomar-icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
