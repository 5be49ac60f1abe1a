// The archive's directory as the installer reads it, over real archives made
// by zip and Python: stored names, the UTF-8 mark, hosts, modes, types,
// methods, sizes past 32 bits, encryption, where each entry is stored, and
// files that are no archive.

#include "archivedirectory.h"
#include "testserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <limits>

#include <sys/stat.h>

namespace {

// UTF-8 names as text, other bytes beyond ASCII as \xNN.
QString shownName(const QByteArray &name)
{
    if (QString::fromUtf8(name).toUtf8() == name)
        return QString::fromUtf8(name);
    QString shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x80 ? QString(QLatin1Char(c)) : QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return shown;
}

QString describe(const ArchiveEntry &entry)
{
    static const char *const types[] = { "file", "folder", "link", "other" };
    QStringList words { shownName(entry.name), QStringLiteral("host"), QString::number(entry.host),
        QStringLiteral("method"), QString::number(entry.method), QStringLiteral("size"), QString::number(entry.size),
        QLatin1String(types[int(entry.type)]) };
    words << (entry.mode ? QStringLiteral("mode %1").arg(*entry.mode, 4, 8, QLatin1Char('0'))
                         : QStringLiteral("no mode"));
    if (entry.utf8)
        words << QStringLiteral("utf8");
    if (entry.encrypted)
        words << QStringLiteral("encrypted");
    if (const QByteArray slashed = slashedName(entry); slashed != entry.name)
        words << QStringLiteral("as") << shownName(slashed);
    return words.join(QLatin1Char(' '));
}

// The reader must not keep the archive open: an installation holds many
// files at once under a limit of 1,024.
qsizetype openFiles()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

// Where a sound archive's entries lie: one after the other from the start of
// the file, each apart from the next by at most a data descriptor (24 bytes
// with Zip64), the last one as near the central directory. Empty when they
// do; otherwise the first entry that does not.
QString soundPlaces(const ArchiveDirectory &directory)
{
    constexpr quint64 descriptor = 24;
    QList<ArchiveEntry> byOffset = directory.entries;
    std::sort(byOffset.begin(), byOffset.end(),
        [](const ArchiveEntry &a, const ArchiveEntry &b) { return a.offset < b.offset; });
    quint64 end = 0;
    for (const ArchiveEntry &entry : byOffset) {
        if (entry.offset < end || entry.offset > end + descriptor)
            return QStringLiteral("%1 at %2, the entry before it ends at %3")
                .arg(QString::fromUtf8(entry.name))
                .arg(entry.offset)
                .arg(end);
        // A local header of 30 bytes and the entry's name at the least.
        if (entry.storedSize < 30 + quint64(entry.name.size()) + entry.compressedSize)
            return QStringLiteral("%1 takes only %2 bytes").arg(QString::fromUtf8(entry.name)).arg(entry.storedSize);
        end = entry.offset + entry.storedSize;
    }
    if (directory.directoryOffset < end || directory.directoryOffset > end + descriptor)
        return QStringLiteral("the directory at %1, the entries end at %2").arg(directory.directoryOffset).arg(end);
    return {};
}

} // namespace

class ArchiveDirectoryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void entries_data();
    void entries();
    void moreEntriesThanTheEndRecordCounts();
    void places_data();
    void places();
    void unreadable_data();
    void unreadable();
    void declaredSizeSaturates_data();
    void declaredSizeSaturates();
    void modesAsUnzipGivesThem();

private:
    QString archive(const QString &name) const
    {
        return archives.filePath(name);
    }

    QTemporaryDir archives;
};

void ArchiveDirectoryTest::initTestCase()
{
    QVERIFY(archives.isValid());
    QVERIFY(runSupportScript(QStringLiteral("makeunzipcases.py"), { QStringLiteral("directory"), archives.path() }));
    QVERIFY(runSupportScript(
        QStringLiteral("makepartscases.py"), { "bomb", archive(QStringLiteral("bomb.zip")), "4", "1" }));
    // A player's home may have any name.
    QVERIFY(QDir(archives.path()).mkdir(QStringLiteral("Zoë Ångström")));
    QVERIFY(QFile::copy(archive(QStringLiteral("unix.zip")), archive(QStringLiteral("Zoë Ångström/mods.zip"))));
    QVERIFY(QDir(archives.path()).mkdir(QStringLiteral("folder.zip")));
}

void ArchiveDirectoryTest::entries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<qint64>("declared");

    const QStringList unix {
        "libs/ host 3 method 0 size 0 folder mode 0755",
        "libs/a.jar host 3 method 0 size 6 file mode 0644",
        "config.json host 3 method 8 size 1000 file mode 0600",
        "run.sh host 3 method 0 size 10 file mode 0755",
        "link host 3 method 0 size 10 link mode 0777",
        // Not UTF-8 and not marked so: the bytes as stored.
        "Gr\\x94\\xe1e.txt host 3 method 0 size 1 file mode 0644",
    };
    QTest::newRow("zip on Unix: folder, modes, link, a name not in UTF-8") << "unix.zip" << unix << qint64(1027);
    QTest::newRow("in a folder named beyond ASCII") << "Zoë Ångström/mods.zip" << unix << qint64(1027);
    QTest::newRow("types from the mode alone")
        << "modes.zip"
        << QStringList { "plugins host 3 method 0 size 0 folder mode 0755",
               "pipe host 3 method 0 size 0 other mode 0644", "latest host 3 method 0 size 5 link mode 0777",
               "bare host 3 method 0 size 4 file no mode" }
        << qint64(9);
    QTest::newRow("Windows: backslashes, a UTF-8 name")
        << "windows-utf8.zip"
        << QStringList { "config\\ host 0 method 8 size 0 folder no mode as config/",
               "config\\Größe.json host 0 method 8 size 13 file no mode utf8 as config/Größe.json",
               "libs\\a.jar host 0 method 8 size 7 file no mode as libs/a.jar" }
        << qint64(20);
    // A backslash separates folders only in names made where archivers
    // write one between them; elsewhere it is a character of the name, and
    // a name that ends in one is no folder.
    QTest::newRow("a backslash made on Unix") << "backslash-host3.zip"
                                              << QStringList { "top\\ host 3 method 0 size 0 file mode 0644",
                                                     "top\\f.txt host 3 method 0 size 2 file mode 0644" }
                                              << qint64(2);
    QTest::newRow("a backslash made on macOS") << "backslash-host19.zip"
                                               << QStringList { "top\\ host 19 method 0 size 0 file no mode",
                                                      "top\\f.txt host 19 method 0 size 2 file no mode" }
                                               << qint64(2);
    QTest::newRow("a backslash made on OS/2") << "backslash-host6.zip"
                                              << QStringList { "top\\ host 6 method 0 size 0 folder no mode as top/",
                                                     "top\\f.txt host 6 method 0 size 2 file no mode as top/f.txt" }
                                              << qint64(2);
    QTest::newRow("a backslash made on NTFS") << "backslash-host10.zip"
                                              << QStringList { "top\\ host 10 method 0 size 0 folder no mode as top/",
                                                     "top\\f.txt host 10 method 0 size 2 file no mode as top/f.txt" }
                                              << qint64(2);
    QTest::newRow("Unicode path field") << "unicode-path.zip"
                                        << QStringList { "Größe.json host 0 method 0 size 2 file no mode utf8" }
                                        << qint64(2);
    QTest::newRow("stored, LZMA, bzip2") << "methods.zip"
                                         << QStringList { "stored.txt host 3 method 0 size 7 file mode 0600",
                                                "lzma.txt host 3 method 14 size 1000 file mode 0600",
                                                "bzip2.txt host 3 method 12 size 1200 file mode 0600" }
                                         << qint64(2207);
    QTest::newRow("jars stored, each with an end record of its own")
        << "stored-jars.zip"
        << QStringList { "mods/a.jar host 3 method 0 size 421 file mode 0600",
               "mods/b.jar host 3 method 0 size 421 file mode 0600" }
        << qint64(842);
    QTest::newRow("encrypted by zip -P")
        << "encrypted.zip" << QStringList { "secret.txt host 3 method 8 size 700 file mode 0644 encrypted" }
        << qint64(700);
    QTest::newRow("WinZip AES") << "aes.zip"
                                << QStringList { "secret.txt host 0 method 99 size 7 file no mode encrypted" }
                                << qint64(7);
    QTest::newRow("Zip64: 5 GiB") << "zip64.zip"
                                  << QStringList { "zeros.bin host 3 method 8 size 5368709120 file mode 0644" }
                                  << (qint64(5) << 30);
    QTest::newRow("no entries") << "noentries.zip" << QStringList() << qint64(0);
}

void ArchiveDirectoryTest::entries()
{
    QFETCH(QString, name);
    QFETCH(QStringList, expected);
    QFETCH(qint64, declared);

    const qsizetype filesBefore = openFiles();
    const ArchiveDirectory directory = readArchiveDirectory(archive(name));
    QCOMPARE(openFiles(), filesBefore);

    QVERIFY2(directory.readable(), qPrintable(directory.error));
    QStringList described;
    for (const ArchiveEntry &entry : directory.entries) {
        described << describe(entry);
        // The directory's own figure, not the 32-bit field's "see Zip64".
        QVERIFY2(entry.compressedSize < 0xFFFFFFFF, qPrintable(described.last()));
        if (entry.method == 0 && !entry.encrypted)
            QCOMPARE(entry.compressedSize, entry.size);
        if (entry.size > 0)
            QVERIFY2(entry.compressedSize > 0, qPrintable(described.last()));
    }
    QCOMPARE(described, expected);
    QCOMPARE(directory.declaredSize(), declared);
    QVERIFY2(directory.unplaced.isEmpty(), qPrintable(directory.unplaced));
    QCOMPARE(soundPlaces(directory), QString());
}

void ArchiveDirectoryTest::moreEntriesThanTheEndRecordCounts()
{
    // The classic end record counts to 65,535; past that only Zip64's does.
    const ArchiveDirectory directory = readArchiveDirectory(archive(QStringLiteral("many.zip")));
    QVERIFY2(directory.readable(), qPrintable(directory.error));
    QCOMPARE(directory.entries.size(), 66000);
    QCOMPARE(directory.entries.constFirst().name, QByteArray("00000"));
    QCOMPARE(directory.entries.constLast().name, QByteArray("65999"));
    QCOMPARE(directory.declaredSize(), qint64(66000));
    QVERIFY2(directory.unplaced.isEmpty(), qPrintable(directory.unplaced));
    QCOMPARE(soundPlaces(directory), QString());
}

void ArchiveDirectoryTest::places_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<quint64>>("offsets");
    QTest::addColumn<bool>("endAtTheDirectory"); // every entry's data runs up to the directory
    QTest::addColumn<QString>("unplaced"); // part of the reason; empty: every entry placed

    // Each entry's data quotes the next one's local header (30 bytes and a
    // name of 14) in a stored block of its own (5 bytes), then runs on into
    // the next one's data.
    QTest::newRow("entries inside one another's data")
        << "bomb.zip" << QList<quint64> { 0, 49, 98, 147 } << true << QString();
    // Two records of one local file.
    QTest::newRow("two entries of one local header") << "overlap.zip" << QList<quint64> { 0, 0 } << true << QString();
    QTest::newRow("an offset past the end of the file")
        << "badoffset.zip" << QList<quint64>() << false << "no local header where the central directory places";
}

// The places as the file holds them, also where they cannot be those of a
// sound archive: the planner judges them, the reader only reads them.
void ArchiveDirectoryTest::places()
{
    QFETCH(QString, name);
    QFETCH(QList<quint64>, offsets);
    QFETCH(bool, endAtTheDirectory);
    QFETCH(QString, unplaced);

    const qsizetype filesBefore = openFiles();
    const ArchiveDirectory directory = readArchiveDirectory(archive(name));
    QCOMPARE(openFiles(), filesBefore);
    QVERIFY2(directory.readable(), qPrintable(directory.error));
    if (!unplaced.isEmpty()) {
        QVERIFY2(directory.unplaced.contains(unplaced), qPrintable(directory.unplaced));
        for (const ArchiveEntry &entry : directory.entries) {
            QCOMPARE(entry.offset, quint64(0));
            QCOMPARE(entry.storedSize, quint64(0));
        }
        return;
    }
    QVERIFY2(directory.unplaced.isEmpty(), qPrintable(directory.unplaced));
    QList<quint64> found;
    for (const ArchiveEntry &entry : directory.entries) {
        found << entry.offset;
        QVERIFY(entry.storedSize > entry.compressedSize);
        if (endAtTheDirectory)
            QCOMPARE(entry.offset + entry.storedSize, directory.directoryOffset);
    }
    QCOMPARE(found, offsets);
    QVERIFY(QFileInfo(archive(name)).size() > qint64(directory.directoryOffset));
}

void ArchiveDirectoryTest::unreadable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error"); // libzip's text; empty: any

    // libzip 1.7 calls it "Not a zip archive", 1.11 "Zip archive
    // inconsistent: wrong EOCD length".
    QTest::newRow("end record cut off") << "truncated.zip"
                                        << "";
    QTest::newRow("empty file") << "empty.zip"
                                << "Not a zip archive";
    QTest::newRow("web page") << "html.zip"
                              << "Not a zip archive";
    QTest::newRow("missing") << "missing.zip"
                             << "No such file";
    QTest::newRow("a folder") << "folder.zip"
                              << "";
}

void ArchiveDirectoryTest::unreadable()
{
    QFETCH(QString, name);
    QFETCH(QString, error);

    const qsizetype filesBefore = openFiles();
    const ArchiveDirectory directory = readArchiveDirectory(archive(name));
    QCOMPARE(openFiles(), filesBefore);

    QVERIFY(!directory.readable());
    QVERIFY(!directory.error.isEmpty());
    if (!error.isEmpty())
        QCOMPARE(directory.error, error);
    QVERIFY(directory.entries.isEmpty());
    QCOMPARE(directory.declaredSize(), qint64(0));
}

void ArchiveDirectoryTest::declaredSizeSaturates_data()
{
    QTest::addColumn<QList<quint64>>("sizes");
    QTest::addColumn<qint64>("declared");

    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    QTest::newRow("none") << QList<quint64>() << qint64(0);
    QTest::newRow("a sum") << QList<quint64> { 1, 2, 3 } << qint64(6);
    QTest::newRow("exactly the largest") << QList<quint64> { quint64(largest) - 1, 1 } << largest;
    QTest::newRow("past the largest") << QList<quint64> { quint64(largest) - 1, 10 } << largest;
    QTest::newRow("one entry past it") << QList<quint64> { std::numeric_limits<quint64>::max() } << largest;
    QTest::newRow("past 64 bits") << QList<quint64> { quint64(1) << 63, quint64(1) << 63, 5 } << largest;
}

void ArchiveDirectoryTest::declaredSizeSaturates()
{
    QFETCH(QList<quint64>, sizes);
    QFETCH(qint64, declared);

    ArchiveDirectory directory;
    for (const quint64 size : sizes) {
        ArchiveEntry entry;
        entry.size = size;
        directory.entries << entry;
    }
    QCOMPARE(directory.declaredSize(), declared);
}

// The mode each entry's attributes give, against the modes unzip gives the
// files it writes with a umask of 0. A link, a volume's label on FAT or
// HPFS, which unzip skips, and attributes of hosts whose modes are not
// read give none.
void ArchiveDirectoryTest::modesAsUnzipGivesThem()
{
    const QString path = archive(QStringLiteral("host-modes.zip"));
    const ArchiveDirectory directory = readArchiveDirectory(path);
    QVERIFY2(directory.readable(), qPrintable(directory.error));
    QTemporaryDir out;
    const mode_t saved = ::umask(0);
    const int exitCode = QProcess::execute(QStringLiteral("unzip"), { "-q", path, "-d", out.path() });
    ::umask(saved);
    QCOMPARE(exitCode, 0);

    QStringList without;
    QStringList labels;
    for (const ArchiveEntry &entry : directory.entries) {
        const QString name = QString::fromUtf8(entry.name);
        if (entry.label)
            labels << name;
        if (!entry.unzipMode) {
            without << name;
            continue;
        }
        struct stat status
        {
        };
        QVERIFY2(::lstat(QFile::encodeName(out.filePath(name)).constData(), &status) == 0, qPrintable(name));
        QVERIFY2(S_ISREG(status.st_mode), qPrintable(name));
        QCOMPARE(QStringLiteral("%1 %2").arg(name).arg(status.st_mode & 0777, 4, 8, QLatin1Char('0')),
            QStringLiteral("%1 %2").arg(name).arg(*entry.unzipMode, 4, 8, QLatin1Char('0')));
    }
    QCOMPARE(without, QStringList({ "fat-link", "macos-611", "fat-volume-label", "os2-volume-label" }));
    QVERIFY(!QFileInfo::exists(out.filePath(QStringLiteral("fat-volume-label"))));
    QVERIFY(!QFileInfo::exists(out.filePath(QStringLiteral("os2-volume-label"))));
    // The entries unzip skips as labels, and only those, are told as such.
    QCOMPARE(labels, QStringList({ "fat-volume-label", "os2-volume-label" }));
    struct stat link
    {
    };
    QVERIFY(::lstat(QFile::encodeName(out.filePath(QStringLiteral("fat-link"))).constData(), &link) == 0);
    QVERIFY(S_ISLNK(link.st_mode));
}

QTEST_GUILESS_MAIN(ArchiveDirectoryTest)
#include "tst_archivedirectory.moc"
