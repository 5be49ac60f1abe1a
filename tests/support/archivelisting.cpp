/*
 * Gets an archive's directory by running a python3 helper script and turning each line it prints
 * into one entry. A helper that does not start, crashes, fails or takes longer than two minutes
 * gives no entries, only an error that ends with its stderr text.
 */
#include "archivelisting.h"

#include <QProcess>

ArchiveDirectory listArchive(const QString &archivePath)
{
    ArchiveDirectory directory;
    QProcess python;
    python.start(QStringLiteral("python3"), { QStringLiteral(TEST_SUPPORT_DIR "/listarchive.py"), archivePath });
    if (!python.waitForFinished(120000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        directory.error
            = QStringLiteral("listarchive.py failed: ") + QString::fromLocal8Bit(python.readAllStandardError());
        return directory;
    }
    const QList<QByteArray> lines = python.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        // Passes over the empty piece that split() leaves after the last newline.
        if (fields.size() != 9)
            continue;
        ArchiveEntry entry;
        // Hex digits keep a space or newline in a name from breaking the split.
        entry.name = QByteArray::fromHex(fields.at(0));
        entry.utf8 = fields.at(1) == "1";
        entry.host = fields.at(2).toInt();
        entry.method = fields.at(3).toInt();
        entry.compressedSize = fields.at(4).toULongLong();
        entry.size = fields.at(5).toULongLong();
        entry.encrypted = fields.at(6) == "1";
        const QByteArray &type = fields.at(7);
        entry.type = type == "folder" ? ArchiveEntry::Type::Folder
            : type == "link"          ? ArchiveEntry::Type::Link
            : type == "other"         ? ArchiveEntry::Type::Other
                                      : ArchiveEntry::Type::File;
        // Octal digits: "755" becomes 493. With "-" the entry keeps its default mode.
        if (fields.at(8) != "-")
            entry.mode = fields.at(8).toUInt(nullptr, 8);
        directory.entries.append(entry);
    }
    return directory;
}
