// Writes files into a folder the way unzip does while the installer watches
// it with a FlushAlongside, so that a traced run shows what that asks of the
// disk.
// usage: flushrun FOLDER FILES MIB FLUSH_EVERY_MIB [linked]
// Writes FILES files of MIB MiB each, one every 150 ms (more than a round),
// then stops the watcher; exit 0 when all went well. With "linked" the
// files are written into FOLDER-old first, and given second names in FOLDER
// instead, as files taken from the old mods are.

#include "flushalongside.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int main(int argc, char *argv[])
{
    const bool linked = argc == 6 && qstrcmp(argv[5], "linked") == 0;
    if (argc != 5 && !linked) {
        std::fprintf(stderr, "usage: flushrun FOLDER FILES MIB FLUSH_EVERY_MIB [linked]\n");
        return 2;
    }
    const QString folder = QFile::decodeName(argv[1]);
    const QString old = folder + QStringLiteral("-old");
    const int files = std::atoi(argv[2]);
    const qint64 bytes = qint64(std::atoi(argv[3])) << 20;
    const QByteArray block(1 << 20, 'q');
    auto write = [&](const QString &path) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        for (qint64 written = 0; written < bytes; written += block.size()) {
            if (file.write(block) != block.size())
                return false;
        }
        return true;
    };
    if (linked) {
        if (!QDir().mkpath(old))
            return 1;
        for (int i = 0; i < files; ++i) {
            if (!write(QStringLiteral("%1/file-%2").arg(old).arg(i)))
                return 1;
        }
    }
    FlushAlongside alongside(argv[1], off_t(std::atoi(argv[4])) << 20);
    for (int i = 0; i < files; ++i) {
        const QString path = QStringLiteral("%1/file-%2").arg(folder).arg(i);
        if (linked) {
            if (::link(QFile::encodeName(QStringLiteral("%1/file-%2").arg(old).arg(i)).constData(),
                    QFile::encodeName(path).constData())
                != 0)
                return 1;
        } else if (!write(path)) {
            return 1;
        }
        QThread::msleep(150);
    }
    return alongside.finish() == 0 ? 0 : 1;
}
