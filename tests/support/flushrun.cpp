// Writes files into a folder the way unzip does while the installer watches
// it with a FlushAlongside, so that a traced run shows what that asks of the
// disk.
// usage: flushrun FOLDER FILES MIB FLUSH_EVERY_MIB
// Writes FILES files of MIB MiB each, one every 150 ms (more than a round),
// then stops the watcher; exit 0 when all went well.

#include "flushalongside.h"

#include <QByteArray>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: flushrun FOLDER FILES MIB FLUSH_EVERY_MIB\n");
        return 2;
    }
    const QString folder = QFile::decodeName(argv[1]);
    const int files = std::atoi(argv[2]);
    const qint64 bytes = qint64(std::atoi(argv[3])) << 20;
    FlushAlongside alongside(argv[1], off_t(std::atoi(argv[4])) << 20);
    const QByteArray block(1 << 20, 'q');
    for (int i = 0; i < files; ++i) {
        QFile file(QStringLiteral("%1/file-%2").arg(folder).arg(i));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        for (qint64 written = 0; written < bytes; written += block.size()) {
            if (file.write(block) != block.size())
                return 1;
        }
        file.close();
        QThread::msleep(150);
    }
    return alongside.finish() == 0 ? 0 : 1;
}
