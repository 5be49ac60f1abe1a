// The unzip layer: the real unzip over real archives, on real file systems
// where the disk decides what happens, and what a player is told about it.

#include "archivedirectory.h"
#include "diskspace.h"
#include "parallelextraction.h"
#include "playertexts.h"
#include "sandbox.h"
#include "testserver.h"
#include "unzipdiagnosis.h"
#include "unzipprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <limits>
#include <memory>
#include <tuple>

#include <sys/resource.h>

namespace {

// More than an archive's directory and its end records take, less than the
// compressed zeros of the large test archives.
constexpr qint64 ListingReadLimit = 1 << 20;

// The bytes this thread has read so far (read(), pread() and their kind,
// from the page cache as well as from the disk).
qint64 bytesReadByThisThread()
{
    // The counter is the kernel's own for the calling thread, so work done on another thread would
    // not show. Reading this file counts as well: the difference of two calls includes some bytes
    // of the measuring itself, far below ListingReadLimit.
    QFile io(QStringLiteral("/proc/thread-self/io"));
    // A negative result stands for "cannot be measured"; declaredSize() checks for it before it
    // trusts a difference.
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    // Files below /proc report a size of 0, so the text is taken with readAll() and split
    // afterwards, not read by its size.
    for (const QByteArray &line : io.readAll().split('\n')) {
        // The label "rchar:" is six bytes long; mid(6) leaves the blank and the number, and
        // trimmed() takes the blank away before the conversion.
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// The explanation as the window shows it after the one command wrote into
// staging, below installLocation; the window offers only Close Installer then.
QString explained(
    const UnzipRun &run, const QString &archivePath, const QString &staging, const QString &installLocation)
{
    // The diagnosis works from the finished run and from what is on the disk at this moment. Call
    // this while the staging folder still holds what unzip left: fullDisk() expects that partial
    // tree to count as space the player gets back.
    Extraction extraction;
    extraction.archivePath = archivePath;
    extraction.stagingPath = staging;
    extraction.run = run;
    // The archive's directory is read here even where unzip found no ZIP archive at all, such as a
    // web page or a missing file, so the diagnosis must cope with a directory that is not
    // readable.
    const UnzipCause cause = diagnose(extraction, readArchiveDirectory(archivePath), installLocation);
    return Texts::withRetry(Texts::forCause(cause), Retry::StartAgain);
}

// The caller appends "Your mods have not been changed." as a sentence of its own.
QString sentenceFault(const QString &explanation)
{
    // The result is the fault in words, or an empty string if there is none, so a test can check
    // isEmpty() and print the same call as its message. This test also has to come first because
    // back() needs at least one character.
    if (explanation.isEmpty())
        return QStringLiteral("no explanation");
    if (!QStringLiteral(".!?").contains(explanation.back()))
        return QStringLiteral("does not end a sentence: ") + explanation;
    // Were the phrase in the explanation too, the player would read the same assurance twice in a
    // row.
    if (explanation.contains(QLatin1String("have not been changed")))
        return QStringLiteral("says what the caller says: ") + explanation;
    return {};
}

// A long line of unzip's is shortened between words: each word beside the
// "…" is one that unzip wrote, or part of one too long to show whole (a
// long name).
QString cutInsideAWord(const QString &explanation, const QByteArray &output)
{
    // Both texts are divided at the same blanks, line breaks included, so a word of the
    // explanation can be compared with a word of the output as it stands.
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList written = QString::fromUtf8(output).split(blanks, Qt::SkipEmptyParts);
    // A word of up to 60 characters has to appear whole in the output. For a longer one a part
    // will do: its beginning if the word stands before the "…" (start is true), its end if it
    // stands after. A name of 304 characters may thus be shown by its two ends.
    const auto isWritten = [&](const QString &word, bool start) {
        return std::any_of(written.cbegin(), written.cend(), [&](const QString &whole) {
            return whole == word || (whole.size() > 60 && (start ? whole.startsWith(word) : whole.endsWith(word)));
        });
    };
    // One mark gives two pieces, two marks give three; the loop looks at the two words around each
    // mark. Without a mark there is one piece, the loop does not run and the text passes. A "…"
    // without a blank on both sides is not looked at.
    const QStringList pieces = explanation.split(QStringLiteral(" … "));
    for (int i = 0; i + 1 < pieces.size(); ++i) {
        const QString before = pieces.at(i).split(blanks).last();
        // The system's reason is joined to the name with a colon.
        QString after = pieces.at(i + 1).split(blanks).first();
        // Without this a shortened name followed by ":" would not match the end of the name,
        // should unzip's own word lack the colon.
        if (after.endsWith(QLatin1Char(':')))
            after.chop(1);
        if (!isWritten(before, true) || !isWritten(after, false))
            return QStringLiteral("cut inside a word (\"%1 … %2\"): %3").arg(before, after, explanation);
    }
    return {};
}

// Returns the first phrase that is absent together with the whole explanation, or an empty string
// if none is. The phrases are looked for one by one, so their order and what stands between them
// do not matter.
QString missingPhrase(const QString &explanation, const QStringList &phrases)
{
    for (const QString &phrase : phrases) {
        if (!explanation.contains(phrase))
            return QStringLiteral("\"%1\" not in: %2").arg(phrase, explanation);
    }
    return {};
}

// A folder the extraction writes into, inside an install location, as the
// installation makes it: fresh, one level below an existing folder.
struct Place
{
    // With an empty `under` the place lies in a temporary folder of its own; otherwise it lies in
    // the folder given, such as a mounted disk, and whoever made that folder clears it away. The
    // location ends in a slash, which the staging path relies on and which the link in fullDisk()
    // has to drop.
    explicit Place(const QString &under = {})
        : location((under.isEmpty() ? dir.path() : under) + QStringLiteral("/minecraft/"))
        , staging(location + QStringLiteral(".mods-new-test"))
    {
        // Just the location is made. The staging folder is left for unzip to create, which its -d
        // option does for a last folder that is missing.
        QDir().mkpath(location);
    }
    // The order of these members matters: they are initialized from top to bottom, location from
    // the path of dir and staging from location.
    QTemporaryDir dir;
    QString location;
    QString staging;
};

// A folder whose path takes exactly `bytes` bytes, made below `under`.
QString folderOfLength(const QString &under, int bytes)
{
    // Example for 2000 bytes below a path of 20: nine rounds add a slash and 200 letters each,
    // which makes 1829; then 170 letters are left to add, and the slash with them ends at exactly
    // 2000. The count is of characters, which equals bytes while the path is plain ASCII. A path
    // already that long comes back as it is.
    QString path = under;
    while (path.size() < bytes) {
        // What is left for the next name after its slash.
        const int room = bytes - int(path.size()) - 1;
        // A name may take 255 bytes on the usual Linux file systems. Above 250 a name of 200 is
        // taken, so that at least 50 letters remain for the next one: the last name can neither be
        // empty after such a round nor too long.
        path += QLatin1Char('/') + QString(room > 250 ? 200 : room, QLatin1Char('p'));
    }
    // The folder has to exist in full before a Place is built below it and unzip is started, since
    // unzip makes just the staging folder.
    QDir().mkpath(path);
    return path;
}

// The plain command, started by the same runUnzip() that the tests with a shell or a wrong program
// call directly. It returns once the run is over, whatever its outcome; judging the result is left
// to the caller.
UnzipRun unzip(const QString &archive, const QString &into, const QStringList &options = {})
{
    return runUnzip({ QStringLiteral("unzip"), options + QStringList { archive, QStringLiteral("-d"), into } });
}

// A disk formatted and mounted for one test, gone with it (also when the
// test fails); reason says why not when that is impossible here.
struct ForeignDisk
{
    // The first entry of mkfs is the program, the rest its options; the image's path is added as
    // the last argument. In mountArguments the word IMAGE stands for that path. Each step that
    // fails leaves its reason and returns, so the later steps can count on the earlier ones.
    ForeignDisk(const QStringList &mkfs, const QStringList &mountArguments)
    {
        if (!dir.isValid()) {
            reason = QStringLiteral("no temporary folder");
            return;
        }
        const QString image = dir.filePath(QStringLiteral("disk.img"));
        point = dir.filePath(QStringLiteral("disk"));
        QDir().mkpath(point);
        QFile file(image);
        // 32 << 20 is 33,554,432 bytes, or 32 MiB. Resizing an empty file leaves a hole, so the
        // image takes hardly any real space until the disk is formatted and written to.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(32 << 20)) {
            reason = QStringLiteral("cannot make the image");
            return;
        }
        file.close();
        // The program is looked for on the PATH and then in the two sbin folders, where such tools
        // usually live. If it is in neither, the test is skipped with a hint rather than failed.
        if (QStandardPaths::findExecutable(mkfs.first()).isEmpty()
            && QStandardPaths::findExecutable(mkfs.first(), { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") })
                   .isEmpty()) {
            reason = mkfs.first() + QStringLiteral(" is not installed (scripts/setup.sh --tests installs it)");
            return;
        }
        QProcess format;
        // What the formatting program prints goes straight to the test's own output, where it
        // helps to explain a failure.
        format.setProcessChannelMode(QProcess::ForwardedChannels);
        format.start(mkfs.first(), mkfs.mid(1) + QStringList { image });
        // waitForFinished() is false after 30 seconds and also if the program never started. The
        // exit status is checked before the code because a crashed program has no meaningful exit
        // code.
        if (!format.waitForFinished(30000) || format.exitStatus() != QProcess::NormalExit || format.exitCode() != 0) {
            reason = mkfs.join(QLatin1Char(' ')) + QStringLiteral(" failed");
            return;
        }
        QStringList arguments = mountArguments;
        // Works on the copy, since the arguments passed in belong to the test's data row.
        arguments.replaceInStrings(QStringLiteral("IMAGE"), image);
        // The folder at `point` was made above, as a mount needs an existing one. The mount stays
        // for as long as this object lives.
        mount = std::make_unique<ScopedMount>(arguments, point);
        if (!mount->ok)
            reason = QStringLiteral("cannot mount here (needs root and the file system): mount ")
                + arguments.join(QLatin1Char(' '));
    }

    bool ok() const
    {
        // There is no separate flag: a disk is usable exactly when no step has left a reason.
        return reason.isEmpty();
    }

    QTemporaryDir dir;
    QString point;
    QString reason;
    std::unique_ptr<ScopedMount> mount; // destroyed first: unmounts before the image goes
};

// Adds the columns and rows that nameTheDiskCannotHold() and namesThatDifferOnlyInCase() share,
// and must be called from their _data functions. A row whose tools or file system are absent on
// this machine stays in the table and is skipped when it runs.
void foreignDiskRows(bool caseInsensitiveOnly)
{
    QTest::addColumn<QStringList>("mkfs");
    QTest::addColumn<QStringList>("mountArguments");

    // The same format serves two rows, once with the kernel's driver and once through FUSE,
    // because the driver decides how a name is refused or compared.
    const QStringList exfat { QStringLiteral("mkfs.exfat") };
    QTest::newRow("vfat") << QStringList { QStringLiteral("mkfs.vfat") }
                          << QStringList { QStringLiteral("-t"), QStringLiteral("vfat"), QStringLiteral("-o"),
                                 QStringLiteral("loop"), QStringLiteral("IMAGE") };
    QTest::newRow("exFAT") << exfat
                           << QStringList { QStringLiteral("-t"), QStringLiteral("exfat"), QStringLiteral("-o"),
                                  QStringLiteral("loop"), QStringLiteral("IMAGE") };
    QTest::newRow("exFAT through FUSE") << exfat
                                        << QStringList { QStringLiteral("-t"), QStringLiteral("exfat-fuse"),
                                               QStringLiteral("-o"), QStringLiteral("loop"), QStringLiteral("IMAGE") };
    // Desktops mount NTFS this way; ntfs-3g tells upper and lower case apart.
    if (!caseInsensitiveOnly)
        QTest::newRow("NTFS as desktops mount it")
            << QStringList { QStringLiteral("mkntfs"), QStringLiteral("-Q"), QStringLiteral("-F"),
                   QStringLiteral("-q") }
            << QStringList { QStringLiteral("-t"), QStringLiteral("ntfs-3g"), QStringLiteral("-o"),
                   QStringLiteral("windows_names"), QStringLiteral("IMAGE") };
}

} // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase() once before the
// others, and calls a test once for each row of the _data function of the same name. The tests
// share the folder of archives and nothing else; what they extract goes to a Place of their own,
// so each can be run alone.
class UnzipTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void nothingCanWaitForAnAnswer();
    void windowsPackIsInstalled();
    void otherWarningsStillFail_data();
    void otherWarningsStillFail();
    void longOutputKeepsTheWarnings_data();
    void longOutputKeepsTheWarnings();
    void failuresExplained_data();
    void failuresExplained();
    void fullDisk_data();
    void fullDisk();
    void fileSizeLimit();
    void ownFileSizeLimit_data();
    void ownFileSizeLimit();
    void pathTooLong_data();
    void pathTooLong();
    void nameTheDiskCannotHold_data();
    void nameTheDiskCannotHold();
    void namesThatDifferOnlyInCase_data();
    void namesThatDifferOnlyInCase();
    void declaredSize_data();
    void declaredSize();
    void describedSize_data();
    void describedSize();

private:
    // Joins the name to the folder and does not look whether it exists: "missing.zip" is asked for
    // on purpose, and "windows-tree" is a folder to compare with, not an archive.
    QString archive(const QString &name) const
    {
        return archives.filePath(name);
    }

    // Filled by initTestCase() and removed with the test object. Tests must leave what is in it
    // unchanged, as later ones read the same archives.
    QTemporaryDir archives;
};

// If a check fails here, Qt Test does not run the other tests, which would have no archives to
// work on. The first call of the script makes the set of small cases; the calls after it make one
// archive each from a kind, a path and sizes.
void UnzipTest::initTestCase()
{
    QVERIFY(archives.isValid());
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty());
    QVERIFY(runSupportScript(QStringLiteral("makeunzipcases.py"), { archives.path() }));
    // The sizes are shifted as qint64: 2 << 30 and 5 << 30 do not fit in an int of 32 bits.
    const QList<std::pair<const char *, qint64>> zeros { { "zeros-8m.zip", qint64(8) << 20 },
        { "zeros-2g.zip", qint64(2) << 30 }, { "zeros-5g.zip", qint64(5) << 30 } };
    for (const auto &[name, size] : zeros)
        QVERIFY(runSupportScript(QStringLiteral("makeunzipcases.py"),
            { QStringLiteral("zeros"), archive(QLatin1String(name)), QString::number(size) }));
    // The same 8 MiB, declared as 1,000 bytes.
    QVERIFY(runSupportScript(QStringLiteral("makeunzipcases.py"),
        { QStringLiteral("zeros"), archive(QStringLiteral("grows-8m.zip")), QString::number(8 << 20),
            QStringLiteral("1000") }));
    // fullDisk() extracts this archive and expects the explanation to count 303 files and folders
    // in it; the number there has to change with the one here.
    QVERIFY(runSupportScript(QStringLiteral("makeunzipcases.py"),
        { QStringLiteral("many"), archive(QStringLiteral("many-300.zip")), QStringLiteral("300"),
            QStringLiteral("1") }));
    // Small, as the point of the test: 2 GiB of zeros in about 2 MiB.
    QVERIFY(QFileInfo(archive(QStringLiteral("zeros-2g.zip"))).size() < 3 << 20);
}

// Puts a small Python program in unzip's place and lets it report what it was given, so the test
// covers how runUnzip() starts a process and does not depend on which question unzip would ask.
void UnzipTest::nothingCanWaitForAnAnswer()
{
    // unzip asks on stdin, and for a password on the controlling terminal
    // even when stdin is empty: neither may be there for it to wait on.
    const UnzipRun run = runUnzip({ QStringLiteral("python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import os, sys\n"
                           "print(os.readlink('/proc/self/fd/0'))\n"
                           "print('own session' if os.getsid(0) == os.getpid() else 'shares a session')\n"
                           "try:\n"
                           "    os.close(os.open('/dev/tty', os.O_RDONLY))\n"
                           "    print('has a terminal')\n"
                           "except OSError:\n"
                           "    print('no terminal')\n") } });
    // Checked before the output: if Python ended with an error, the code says so more clearly than
    // a difference in the text.
    QCOMPARE(run.exitCode, 0);
    // The process leads a session of its own and so has no controlling terminal, which makes
    // opening /dev/tty fail. The whole output is compared, so an additional line would fail the
    // test too.
    QCOMPARE(run.output, QByteArray("/dev/null\nown session\nno terminal\n"));
}

// The counterpart of otherWarningsStillFail(): both runs end with exit code 1, and here that has
// to count as success.
void UnzipTest::windowsPackIsInstalled()
{
    const Place place;
    const UnzipRun run = unzip(archive(QStringLiteral("windows.zip")), place.staging);

    // The case at hand: unzip's warning and nothing else.
    QVERIFY(run.started);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    // unzip's code 1 means that there was a warning but the work went on. It alone does not tell a
    // harmless warning from a serious one, hence the two counts below.
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.backslashWarnings, 1);
    // One message in all and one backslash warning: the two numbers together prove that unzip
    // complained about nothing else.
    QCOMPARE(run.messageCount, 1);
    QVERIFY(run.output.contains("appears to use backslashes as path separators"));
    QVERIFY(run.output.contains("inflating: "));
    QVERIFY(extractionSucceeded(run));

    // The tree as meant: "libs\cloth-config.jar" is a jar in a folder.
    QVERIFY(QFileInfo(place.staging + QStringLiteral("/libs")).isDir());
    // Two levels of folders, to show that the separators are turned into folders below the first
    // level as well.
    QVERIFY(QFileInfo(place.staging + QStringLiteral("/config/sodium/options.json")).isFile());
    // Compares the whole tree with the one the script laid beside the archive, so a file that is
    // missing, added or different fails the test even if the two checks above pass.
    QCOMPARE(snapshot(place.staging), snapshot(archive(QStringLiteral("windows-tree"))));
}

// Each archive here makes unzip end with 1, the code of the harmless Windows pack. The rows with
// madeOnWindows set carry the backslash warning as well and show that it does not cover up the
// second warning.
void UnzipTest::otherWarningsStillFail_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("madeOnWindows"); // the backslash warning comes as well
    // Words the explanation must contain, for the player; unzipSaid below is the part of unzip's
    // own message that must be quoted with them.
    QTest::addColumn<QStringList>("phrases");
    QTest::addColumn<QString>("unzipSaid");

    const QString outside = QStringLiteral("names lead out of their folder");
    // unzip prints this when it asks whether to replace a file and finds the end of its input in
    // place of an answer. It depends on stdin being /dev/null, as nothingCanWaitForAnAnswer()
    // checks.
    const QString asked = QStringLiteral("treating as \"[N]one\"");
    QTest::newRow("Windows pack climbing out with ..\\")
        << "windows-dotdot.zip" << true << QStringList { outside, QStringLiteral("\"../escaped.txt\"") }
        << "skipped \"../\" path component(s) in ../escaped.txt";
    QTest::newRow("Windows pack with an absolute name")
        << "windows-absolute.zip" << true << QStringList { outside, QStringLiteral("\"/absolute.txt\"") }
        << "stripped absolute path spec from /absolute.txt";
    // The second file of the same name would have to replace the first, so unzip asks. Which of
    // the two the publisher meant cannot be known, and so the text turns to the publisher.
    QTest::newRow("Windows pack with a name twice")
        << "windows-duplicate.zip" << true
        << QStringList { QStringLiteral("\"libs/cloth-config.jar\" more than once"), QStringLiteral("publisher") }
        << asked;
    // The bytes in front shift the entries, which unzip makes up for and reports. The advice
    // differs from the rows above: here a new download may help.
    QTest::newRow("Windows pack behind foreign bytes")
        << "windows-prefixed.zip" << true
        << QStringList { QStringLiteral("does not belong to any of its files"),
               QStringLiteral("downloads the pack anew") }
        << "512 extra bytes at beginning or within zipfile";
    QTest::newRow("../ entry") << "dotdot.zip" << false << QStringList { outside, QStringLiteral("\"../escaped.txt\"") }
                               << "skipped \"../\" path component(s) in ../escaped.txt";
    // The names run from 00 to 79. The explanation has to name the first entry and quote the
    // message on the last, so neither end of a long list may be lost.
    QTest::newRow("80 entries climbing out")
        << "dotdot-many.zip" << false << QStringList { outside, QStringLiteral("\"../escaped-00.txt\"") }
        << "skipped \"../\" path component(s) in ../escaped-79.txt";
    QTest::newRow("absolute entry") << "absolute.zip" << false
                                    << QStringList { outside, QStringLiteral("\"/absolute.txt\"") }
                                    << "stripped absolute path spec from /absolute.txt";
    QTest::newRow("a name twice") << "duplicate.zip" << false
                                  << QStringList { QStringLiteral("\"ok.jar\" more than once") } << asked;
    // unzip takes the name of the file before it, and the disk is not the fault.
    QTest::newRow("an entry without a name")
        << "nameless.zip" << false
        << QStringList { QStringLiteral("is damaged"), QStringLiteral("errors in its structure") } << asked;
    // Nothing was extracted and unzip still ends with 1, so an empty pack must not be taken for
    // one that was installed with a warning.
    QTest::newRow("no entries") << "noentries.zip" << false
                                << QStringList { QStringLiteral("holds no files at all"),
                                       QStringLiteral("download URL") }
                                << "zipfile is empty";
}

// Runs one archive and checks in two steps: that the run does not count as a success, then that
// the explanation names the real cause.
void UnzipTest::otherWarningsStillFail()
{
    QFETCH(QString, name);
    QFETCH(bool, madeOnWindows);
    QFETCH(QStringList, phrases);
    QFETCH(QString, unzipSaid);

    const Place place;
    const UnzipRun run = unzip(archive(name), place.staging);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 1);
    // The harmless warning has to be counted exactly even where other messages stand beside it.
    QCOMPARE(run.backslashWarnings, madeOnWindows ? 1 : 0);
    QVERIFY(!extractionSucceeded(run));

    const QString explanation = explained(run, archive(name), place.staging, place.location);
    // The quotation is demanded in addition to the explanation in plain words, so that a player
    // can pass on what unzip itself said.
    phrases << QStringLiteral("unzip reported:") << unzipSaid;
    // missingPhrase() is called twice, once for the check and once for the message; it has no side
    // effects, so both calls give the same text.
    QVERIFY2(missingPhrase(explanation, phrases).isEmpty(), qPrintable(missingPhrase(explanation, phrases)));
    QVERIFY2(sentenceFault(explanation).isEmpty(), qPrintable(sentenceFault(explanation)));
    // The harmless warning is no reason to show.
    QVERIFY(!explanation.contains(QLatin1String("backslashes")));
}

void UnzipTest::longOutputKeepsTheWarnings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("succeeds");

    // 3000 entries print far more than the output that is kept.
    QTest::newRow("sound") << "windows-long.zip" << true;
    // The warning comes at the start, and the lines of the 3000 entries after it push it out of
    // the part of the output that is kept.
    QTest::newRow("../ before 3000 entries") << "windows-long-dotdot.zip" << false;
}

// Shows that messages are picked out while the output arrives: were they looked for afterwards in
// the text that is kept, the second row would pass for a sound pack.
void UnzipTest::longOutputKeepsTheWarnings()
{
    QFETCH(QString, name);
    QFETCH(bool, succeeds);

    const Place place;
    const UnzipRun run = unzip(archive(name), place.staging);
    // 64 * 1024 is 65,536 bytes, the most that may be kept of a run's output, however much unzip
    // prints.
    QVERIFY(run.output.size() <= 64 * 1024);
    // The numbers start at 0, so 02999 belongs to the last of the 3000 entries: it is the end of
    // the output that is kept, not the beginning.
    QVERIFY(run.output.contains("option-02999.json"));
    // In both rows unzip prints the same flood of lines. What decides is the one message that is
    // no longer in the text.
    QCOMPARE(extractionSucceeded(run), succeeds);
    if (!succeeds) {
        // Long gone from the output's tail, still seen.
        QVERIFY(!run.output.contains("skipped \"../\""));
        const QString explanation = explained(run, archive(name), place.staging, place.location);
        QVERIFY2(explanation.contains(QLatin1String("\"../escaped.txt\"")), qPrintable(explanation));
    }
}

// The exit code alone does not name the cause: 9 stands here for a cut download, a web page,
// another kind of archive and a missing file, and 2 for a wrong checksum as well as for a folder's
// name that is too long. The rows pair such cases on purpose, so the diagnosis has to look at the
// messages and the file itself.
void UnzipTest::failuresExplained_data()
{
    // A column of its own because some rows need a shell around unzip, and one a program that does
    // not exist.
    QTest::addColumn<QString>("program");
    // ARCHIVE and DIR stand for the archive and the folder to extract into.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("outcome"); // -1: not started, else a QProcess::ExitStatus
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("phrases");
    // Empty where unzip has nothing to say that is worth quoting; then no quotation is demanded.
    QTest::addColumn<QString>("unzipSaid");

    const QString unzip = QStringLiteral("unzip");
    const QString shell = QStringLiteral("sh");
    const QStringList plain { QStringLiteral("ARCHIVE"), QStringLiteral("-d"), QStringLiteral("DIR") };
    // The columns hold plain numbers, as -1 for a process that did not start has no place in
    // QProcess::ExitStatus.
    const int normal = QProcess::NormalExit;
    const int crash = QProcess::CrashExit;
    // The advice for an archive that was probably spoilt on its way, where a second download may
    // bring a sound one.
    const QString sameAgain = QStringLiteral("downloads the pack anew");

    QTest::newRow("encrypted") << unzip << plain << "encrypted.zip" << normal << 5
                               << QStringList { QStringLiteral("encrypted"), QStringLiteral("without a password") }
                               << "unable to get password";
    // With a password given unzip tries it and ends with 82; without one it fails to ask for it
    // and ends with 5, as in the row above. Both have to lead to the same explanation.
    QTest::newRow("encrypted, wrong password")
        << unzip << QStringList { QStringLiteral("-P"), QStringLiteral("wrong") } + plain << "encrypted.zip" << normal
        << 82 << QStringList { QStringLiteral("encrypted") } << "incorrect password";
    QTest::newRow("LZMA, a method unzip lacks")
        << unzip << plain << "lzma.zip" << normal << 81
        << QStringList { QStringLiteral("(\"fast.jar\") are compressed with LZMA"), QStringLiteral("cannot read"),
               QStringLiteral("Deflate") }
        << "need PK compat. v6.3";
    QTest::newRow("AES, which unzip lacks")
        << unzip << plain << "aes.zip" << normal << 81
        << QStringList { QStringLiteral("(\"secret.jar\") are encrypted with AES"), QStringLiteral("cannot read") }
        << "unsupported compression method 99";
    // The word "password" is in a file's name and thus in unzip's output. It must not make the
    // diagnosis speak of encryption.
    QTest::newRow("extra bytes, a file named for a password")
        << unzip << plain << "password-name.zip" << normal << 1
        << QStringList { QStringLiteral("holds data that does not belong to any of its files") }
        << "extra bytes at beginning or within zipfile";
    // The same exit code as for LZMA and AES above, so the kind of encryption has to come from the
    // archive's directory.
    QTest::newRow("strong encryption, which unzip lacks")
        << unzip << plain << "strong.zip" << normal << 81
        << QStringList { QStringLiteral("(\"secret.jar\") are encrypted with the newer strong ZIP encryption"),
               QStringLiteral("cannot read") }
        << "need PK compat.";
    QTest::newRow("truncated download") << unzip << plain << "truncated.zip" << normal << 9
                                        << QStringList { QStringLiteral("not a complete ZIP archive"),
                                               QStringLiteral("cut off"), sameAgain }
                                        << "End-of-central-directory signature not found";
    // From here on the files have no ZIP directory at all and unzip says the same about each. What
    // they are can be told from their contents only.
    QTest::newRow("web page") << unzip << plain << "html.zip" << normal << 9
                              << QStringList { QStringLiteral("is a web page"), QStringLiteral("download URL") }
                              << "End-of-central-directory signature not found";
    // Packs published as other archives: told what they are.
    for (const auto &[file, kind] : { std::pair { "7z.zip", "is a 7-Zip archive (208 bytes), not a ZIP archive" },
             std::pair { "tar.zip", "is a tar archive (10.2 kB), not a ZIP archive" },
             std::pair { "targz.zip", "is a gzip-compressed file (as a .tar.gz is)" } }) {
        QTest::newRow(qPrintable(QStringLiteral("published as ") + QLatin1String(file)))
            << unzip << plain << file << normal << 9
            << QStringList { QLatin1String(kind), QStringLiteral("as a ZIP file") }
            << "End-of-central-directory signature not found";
    }
    // A file of no bytes has nothing to recognize, so its size is what tells it from the files
    // above.
    QTest::newRow("empty download") << unzip << plain << "empty.zip" << normal << 9
                                    << QStringList { QStringLiteral("is empty"), QStringLiteral("sent no data") }
                                    << "End-of-central-directory signature not found";
    // The reason in brackets is the system's own, for "not there" is a different matter from "may
    // not be read".
    QTest::newRow("archive missing") << unzip << plain << "missing.zip" << normal << 9
                                     << QStringList { QStringLiteral(
                                            "could not be found or opened (No such file or directory).") }
                                     << "cannot find or open";
    QTest::newRow("bad CRC") << unzip << plain << "corrupt.zip" << normal << 2
                             << QStringList { QStringLiteral("is damaged"), QStringLiteral("checksum"), sameAgain }
                             << "bad CRC";
    QTest::newRow("entry beyond the end")
        << unzip << plain << "badoffset.zip" << normal << 3
        << QStringList { QStringLiteral("is damaged"), QStringLiteral("structure"), sameAgain } << "bad zipfile offset";
    // The directory's offsets count from the start of another part; the
    // first part, marked as one, holds no directory at all.
    QTest::newRow("last part of a split archive")
        << unzip << plain << "split.zip" << normal << 3
        << QStringList { QStringLiteral("only one of several parts"), QStringLiteral("in one ZIP file") }
        << "bad zipfile offset";
    // Unlike the last part this one ends with 9, since the list of files stands at the end of the
    // last part. Both have to give the same advice.
    QTest::newRow("first part of a split archive")
        << unzip << plain << "split.z01" << normal << 9
        << QStringList { QStringLiteral("only one of several parts"), QStringLiteral("in one ZIP file") }
        << "End-of-central-directory signature not found";
    QTest::newRow("overlapping entries") << unzip << plain << "overlap.zip" << normal << 12
                                         << QStringList { QStringLiteral("entries overlap") }
                                         << "overlapped components (possible zip bomb)";
    // Shared by three rows and put together with "a file " or "a folder " in front, which must be
    // right because unzip ends differently for the two.
    const QString tooLong = QStringLiteral("whose name is too long for the disk that holds ");
    QTest::newRow("name too long for the disk") << unzip << plain << "longname.zip" << normal << 50
                                                << QStringList { QStringLiteral("a file ") + tooLong,
                                                       QStringLiteral("(304 characters"), QStringLiteral("publisher") }
                                                << "File name too long";
    // The limit is in bytes, not characters: 150 letters of two bytes and 4 of one make 154
    // characters but 304 bytes, more than the 255 that a name may take. The text gives both
    // numbers, as 154 alone would not look too long.
    QTest::newRow("name of few characters too long for the disk")
        << unzip << plain << "longname-utf8.zip" << normal << 50
        << QStringList { tooLong, QStringLiteral("(154 characters, 304 bytes in all;") } << "File name too long";
    // unzip ends as for a damaged archive (2) where the disk refuses a folder.
    QTest::newRow("folder's name too long for the disk")
        << unzip << plain << "longfolder.zip" << normal << 2
        << QStringList { QStringLiteral("a folder ") + tooLong, QStringLiteral(": \"dddd"),
               QStringLiteral("(300 characters"), QStringLiteral("publisher") }
        << "File name too long";
    // A command that unzip does not understand cannot be the player's or the publisher's doing.
    // The command itself is shown so that it can be reported.
    QTest::newRow("option unzip lacks") << unzip << QStringList { QStringLiteral("-Y") } + plain << "windows.zip"
                                        << normal << 10
                                        << QStringList { QStringLiteral("fault of the installer"),
                                               QStringLiteral("(unzip -Y ") }
                                        << "";
    QTest::newRow("no entry of that name")
        << unzip
        << QStringList { QStringLiteral("ARCHIVE"), QStringLiteral("nosuch.jar"), QStringLiteral("-d"),
               QStringLiteral("DIR") }
        << "windows.zip" << normal << 11 << QStringList { QStringLiteral("none of the files") }
        << "filename not matched: nosuch.jar";
    // unzip catches SIGTERM and exits with 80.
    QTest::newRow("interrupted") << shell
                                 << QStringList { QStringLiteral("-c"),
                                        QStringLiteral("unzip \"$0\" -d \"$1\" & sleep 0.5; kill -TERM $!; wait $!"),
                                        QStringLiteral("ARCHIVE"), QStringLiteral("DIR") }
                                 << "zeros-5g.zip" << normal << 80
                                 << QStringList { QStringLiteral("interrupted"),
                                        QStringLiteral("Start the installer again") }
                                 << "";
    // `exec` puts unzip in the shell's place, so the signal ends the very process that was
    // started. For a crash QProcess gives the signal's number as the exit code, and 25 is SIGXFSZ
    // on the common Linux platforms. "$0" and "$1" are the two arguments that follow the script.
    QTest::newRow("killed by the file size limit")
        << shell
        << QStringList { QStringLiteral("-c"), QStringLiteral("ulimit -f 1024; exec unzip \"$0\" -d \"$1\""),
               QStringLiteral("ARCHIVE"), QStringLiteral("DIR") }
        << "zeros-8m.zip" << crash << 25 << QStringList { QStringLiteral("SIGXFSZ"), QStringLiteral("ulimit -f") }
        << "";
    // The path leads nowhere, so the start itself fails. There is neither an exit status nor a
    // code then, which the two -1 stand for.
    QTest::newRow("unzip missing") << QStringLiteral("/nonexistent/unzip") << plain << "windows.zip" << -1 << -1
                                   << QStringList { QStringLiteral("could not be started"),
                                          QStringLiteral("sudo apt install unzip") }
                                   << "";
}

// Runs the row's command, checks how it ended and then what the player is told. The outcome is
// checked first: if unzip ended otherwise than the row says, the explanation would be judged
// against the wrong case.
void UnzipTest::failuresExplained()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, name);
    QFETCH(int, outcome);
    QFETCH(int, code);
    QFETCH(QStringList, phrases);
    QFETCH(QString, unzipSaid);

    const Place place;
    const QString path = archive(name);
    // The rows are made once and know no paths of a single run; the words are replaced inside each
    // argument, here with the archive and below with this run's own staging folder.
    arguments.replaceInStrings(QStringLiteral("ARCHIVE"), path);
    arguments.replaceInStrings(QStringLiteral("DIR"), place.staging);
    const UnzipRun run = runUnzip({ program, arguments });

    QCOMPARE(run.started, outcome >= 0);
    // Status and code of a process that never started mean nothing, so they are left unchecked.
    if (outcome >= 0) {
        QCOMPARE(int(run.exitStatus), outcome);
        QCOMPARE(run.exitCode, code);
    }
    QVERIFY(!extractionSucceeded(run));

    const QString explanation = explained(run, path, place.staging, place.location);
    if (!unzipSaid.isEmpty())
        phrases << QStringLiteral("unzip reported:") << unzipSaid;
    QVERIFY2(missingPhrase(explanation, phrases).isEmpty(), qPrintable(missingPhrase(explanation, phrases)));
    QVERIFY2(sentenceFault(explanation).isEmpty(), qPrintable(sentenceFault(explanation)));
    // Needs the output of the same run, as the words around a "…" are looked up in it.
    QVERIFY2(cutInsideAWord(explanation, run.output).isEmpty(), qPrintable(cutInsideAWord(explanation, run.output)));
    // The lines on the progress of single files are no reason for a failure and must not be quoted
    // as one.
    QVERIFY2(!explanation.contains(QLatin1String("inflating:")), qPrintable(explanation));
}

// unzip ends with 50 in each row, but the right advice differs: free up space, delete files, or
// leave the pack alone. The rows vary what ran out and how the path leads to the small disk.
void UnzipTest::fullDisk_data()
{
    QTest::addColumn<QString>("pack");
    QTest::addColumn<QString>("mountOptions");
    // How the install location reaches the small disk: "in it", "link" (the
    // location a link to a folder on it), "bind" (a folder of it mounted
    // over another of its folders, which the device number cannot tell) or
    // "overlay" (the disk the upper layer of an overlay whose lower layer is
    // on another disk: the overlay's files carry the layers' device numbers).
    QTest::addColumn<QString>("way");
    // What something else on that disk takes while unzip runs, in KiB, and
    // gives back before the diagnosis.
    QTest::addColumn<int>("taken");
    QTest::newRow("larger than the disk") << "zeros-8m.zip"
                                          << "size=1m"
                                          << "in it" << 0;
    // The free space is the disk's the link leads to, and what the failed
    // run wrote there counts as given back.
    QTest::newRow("through a link to that disk") << "zeros-8m.zip"
                                                 << "size=1m"
                                                 << "link" << 0;
    QTest::newRow("in a bind mount of that disk") << "zeros-8m.zip"
                                                  << "size=1m"
                                                  << "bind" << 0;
    QTest::newRow("an overlay's upper layer") << "zeros-8m.zip"
                                              << "size=1m"
                                              << "overlay" << 0;
    // By bytes the 300 small files would fit; with 60 inodes the disk runs out of room for files
    // first. An explanation that looked at free bytes alone would contradict itself.
    QTest::newRow("out of inodes") << "many-300.zip"
                                   << "size=8m,nr_inodes=60"
                                   << "in it" << 0;
    // Names with ":" fail there for the inodes, not for the name.
    QTest::newRow("out of inodes, names a Windows disk refuses") << "many-colon.zip"
                                                                 << "size=8m,nr_inodes=60"
                                                                 << "in it" << 0;
    // It passes the check of its declared size and fills the disk: the disk
    // is not the fault, and no other disk would do.
    QTest::newRow("a pack that grows past its declared size") << "grows-8m.zip"
                                                              << "size=1m"
                                                              << "in it" << 0;
    // The pack seemed to fit, by less than a file system keeps beside the
    // files: unzip found the disk full, and no file size limit is to blame.
    QTest::newRow("too little to spare") << "zeros-8m.zip"
                                         << "size=8320k"
                                         << "in it" << 200;
}

// Mounts the small disk, leads the install location to it in the row's way, lets unzip fill it and
// then compares the explanation with the free space measured after cleaning up.
void UnzipTest::fullDisk()
{
    QFETCH(QString, pack);
    QFETCH(QString, mountOptions);
    QFETCH(QString, way);
    QFETCH(int, taken);
    QTemporaryDir dir;
    const QString point = dir.filePath(QStringLiteral("disk"));
    QDir().mkpath(point);
    // Declared after dir, so it is undone before the temporary folder is removed. The mounts and
    // the place below are declared later still and go before this one.
    const ScopedMount mount(
        { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), mountOptions, QStringLiteral("tmpfs") },
        point);
    if (!mount.ok)
        SKIP_TEST("a small tmpfs cannot be mounted here (needs root)");

    // Where the player's disk is mounted, as df tells it.
    QString mountedAt = point;
    std::unique_ptr<ScopedMount> more;
    std::unique_ptr<ScopedMount> lower;
    std::unique_ptr<Place> place;
    // The player's path stays outside the small disk and just leads to it. The location that Place
    // has made is removed first, as a link cannot be put where a folder is; chopped(1) drops the
    // final slash, which a link's name cannot have.
    if (way == QLatin1String("link")) {
        QDir().mkpath(point + QStringLiteral("/minecraft"));
        place = std::make_unique<Place>();
        QVERIFY(QDir(place->location).removeRecursively());
        QVERIFY(QFile::link(point + QStringLiteral("/minecraft"), place->location.chopped(1)));
    } else if (way == QLatin1String("bind")) {
        // "shared" is mounted over "games", two folders of one disk. The text must name "games" as
        // the mount point, since that is the mount the player's path goes through.
        mountedAt = point + QStringLiteral("/games");
        QVERIFY(QDir().mkpath(point + QStringLiteral("/shared")));
        QVERIFY(QDir().mkpath(mountedAt));
        more = std::make_unique<ScopedMount>(
            QStringList { QStringLiteral("--bind"), point + QStringLiteral("/shared") }, mountedAt);
        // A failure, not a skip: the tmpfs above was mounted, so the rights for a mount are there.
        QVERIFY(more->ok);
        place = std::make_unique<Place>(mountedAt);
    } else if (way == QLatin1String("overlay")) {
        const QString base = dir.filePath(QStringLiteral("lower"));
        QVERIFY(QDir().mkpath(base));
        lower = std::make_unique<ScopedMount>(
            QStringList { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("tmpfs") }, base);
        QVERIFY(lower->ok);
        mountedAt = dir.filePath(QStringLiteral("merged"));
        // An overlay needs its upper and its work folder on the same file system, so both are made
        // on the small disk. The folder the overlay is mounted over lies beside them, outside that
        // disk.
        for (const QString &folder : { point + QStringLiteral("/upper"), point + QStringLiteral("/work"), mountedAt })
            QVERIFY(QDir().mkpath(folder));
        more = std::make_unique<ScopedMount>(
            QStringList { QStringLiteral("-t"), QStringLiteral("overlay"), QStringLiteral("-o"),
                QStringLiteral("lowerdir=%1,upperdir=%2/upper,workdir=%2/work,xino=off").arg(base, point),
                QStringLiteral("overlay") },
            mountedAt);
        // Skipped and not failed, because an overlay may be refused where a tmpfs is allowed, for
        // example inside a container.
        if (!more->ok)
            SKIP_TEST("an overlay cannot be mounted here");
        place = std::make_unique<Place>(mountedAt);
    } else {
        place = std::make_unique<Place>(point);
    }
    const QString path = archive(pack);
    // Written directly on the small disk, whichever way the install location leads there, so it
    // takes space from unzip in each row. With `taken` at 0 the file is empty.
    QFile other(point + QStringLiteral("/other"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    QCOMPARE(other.write(QByteArray(taken * 1024, 'x')), qint64(taken) * 1024);
    other.close();
    const UnzipRun run = unzip(path, place->staging);
    // Removed between the run and the diagnosis: unzip saw a full disk, while the diagnosis finds
    // one on which the pack seems to fit. With 8320 KiB less 200 there were 8120 for a pack of
    // 8192; now the disk has 128 KiB more than the pack takes.
    QVERIFY(other.remove());
    QCOMPARE(run.exitCode, 50);
    QVERIFY(!extractionSucceeded(run));
    // Has to come before the partial tree is removed, since the test is whether the diagnosis adds
    // up by itself what the removal will give back.
    const QString explanation = explained(run, path, place->staging, place->location);

    // The free space the player gets once the partial tree is gone, not the
    // nothing that unzip left.
    QVERIFY(QDir(place->staging).removeRecursively());
    // Measured on the small disk itself and not by the player's path. The numbers in the text must
    // match this one, so a diagnosis that followed the link, the bind mount or the overlay to
    // another disk would fail here.
    const DiskSpace space = diskSpaceAt(point);
    QVERIFY(space.bytesFree > 0);
    const QString disk = QStringLiteral("disk that holds %1 (mounted at %2)").arg(place->location, mountedAt);
    QStringList phrases { QStringLiteral("unzip reported:") };
    // The branches ask for the most special case first: a pack that outgrows its declared size,
    // then missing inodes, then the narrow fit, and at the end the plain case of too little space.
    if (pack == QLatin1String("grows-8m.zip")) {
        // 1 kB is the 1000 bytes that initTestCase() had declared for 8 MiB of contents. How much
        // unzip had written by then is left open, as it depends on the file system.
        phrases << QStringLiteral("The files of the modpack grow larger as they are extracted than the downloaded "
                                  "archive %1 declares: it declares 1 kB in all, and unzip had written ")
                       .arg(path)
                << QStringLiteral(" when the %1 was full, as archives built to fill a disk do.").arg(disk)
                << QStringLiteral("write error (disk full?)")
                << QStringLiteral("Do not install this pack by hand; tell its publisher.");
    } else if (pack.startsWith(QLatin1String("many-"))) {
        // The number of free inodes is taken from the measurement, for the disk's own folders use
        // some of the 60.
        phrases << QStringLiteral("The ") + disk;
        phrases << QStringLiteral("cannot take any more files: the modpack holds 303 files and folders")
                << QStringLiteral("room for only %1 more").arg(space.filesFree) << QStringLiteral("inodes")
                << QStringLiteral("Delete files you do not need on that disk");
    } else if (taken > 0) {
        // The sum of the files alone would say that nothing is missing. The text therefore asks
        // for 1.05 MB, which is how 1 MiB reads in decimal units.
        phrases << QStringLiteral("The ") + disk + QStringLiteral(" is full: the modpack takes ")
                << QStringLiteral(", and the disk had %1 free, too little for what the file system keeps beside the "
                                  "files.")
                       .arg(Texts::describeSize(space.bytesFree))
                << QStringLiteral("Free up at least 1.05 MB on it") << QStringLiteral("write error (disk full?)");
    } else {
        // 8 << 20 is 8,388,608 bytes and reads 8.39 MB. On the disk of 1 MiB at most 1,048,576
        // bytes are free, so about 7.34 MB have to be freed; the exact value is worked out from
        // the measured space.
        const qint64 needed = qint64(8) << 20;
        phrases << QStringLiteral("The ") + disk << QStringLiteral("is full")
                << Texts::describeSize(needed) + QStringLiteral(" once extracted")
                << QStringLiteral("only %1 free").arg(Texts::describeSize(space.bytesFree))
                << QStringLiteral("Free up at least %1").arg(Texts::describeSize(needed - space.bytesFree))
                << QStringLiteral("write error (disk full?)");
    }
    QVERIFY2(missingPhrase(explanation, phrases).isEmpty(), qPrintable(missingPhrase(explanation, phrases)));
    QVERIFY2(sentenceFault(explanation).isEmpty(), qPrintable(sentenceFault(explanation)));
}

// The limit is set in the shell that starts unzip, so the installer's process does not have it and
// cannot look it up. The diagnosis has to conclude it from the contradiction between unzip's
// message and the free space. ownFileSizeLimit() covers the limit that can be looked up.
void UnzipTest::fileSizeLimit()
{
    // With SIGXFSZ ignored a write past the limit fails with EFBIG, which
    // unzip reports as a full disk although the disk has room.
    const Place place;
    const QString path = archive(QStringLiteral("zeros-8m.zip"));
    // An ignored signal stays ignored across exec, which is what turns the crash of the row
    // "killed by the file size limit" into an ordinary exit with 50.
    const UnzipRun run = runUnzip({ QStringLiteral("sh"),
        { QStringLiteral("-c"), QStringLiteral("trap '' XFSZ; ulimit -f 1024; exec unzip \"$0\" -d \"$1\""), path,
            place.staging } });
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 50);
    const QString explanation = explained(run, path, place.staging, place.location);
    // The text speaks of a limit as the likely cause and quotes unzip's message too, since the
    // message on its own would send the player to free up space.
    const QStringList phrases { QStringLiteral("unzip could not write to the disk that holds "),
        QStringLiteral("and took it for full, although it has"), QStringLiteral("limit the size of a single file"),
        QStringLiteral("write error (disk full?)") };
    QVERIFY2(missingPhrase(explanation, phrases).isEmpty(), qPrintable(missingPhrase(explanation, phrases)));
    QVERIFY2(sentenceFault(explanation).isEmpty(), qPrintable(sentenceFault(explanation)));
}

// The free space is what the two rows vary. In the second it is so narrow that a diagnosis which
// looked at the space first would blame the disk.
void UnzipTest::ownFileSizeLimit_data()
{
    QTest::addColumn<QString>("mountOptions"); // of a tmpfs the pack goes to; empty: the test's own disk

    QTest::newRow("on a disk with room") << QString();
    // The pack fits by less than a file system keeps beside the files; the
    // limit still stops unzip wherever the disk is.
    QTest::newRow("on a disk with little to spare") << "size=8320k";
}

// The installer's own session limits the size of a file, and unzip inherits
// the limit: its write past it fails with EFBIG, which unzip reports as a
// full disk. The limit is known, and told, however little the disk spares.
void UnzipTest::ownFileSizeLimit()
{
    QFETCH(QString, mountOptions);
    QTemporaryDir dir;
    // Stays null in the row without mount options; the Place below then lies on the test's own
    // disk. Declared after dir, it is unmounted before that folder is removed.
    std::unique_ptr<ScopedMount> mount;
    if (!mountOptions.isEmpty()) {
        const QString point = dir.filePath(QStringLiteral("disk"));
        QVERIFY(QDir().mkpath(point));
        mount = std::make_unique<ScopedMount>(QStringList { QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                  QStringLiteral("-o"), mountOptions, QStringLiteral("tmpfs") },
            point);
        if (!mount->ok)
            SKIP_TEST("a small tmpfs cannot be mounted here (needs root)");
    }
    const Place place(mount ? dir.filePath(QStringLiteral("disk")) : QString());
    const QString path = archive(QStringLiteral("zeros-8m.zip"));

    // Limit and signal handling belong to the whole test process, so both are kept here and put
    // back below.
    rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Without this unzip would be killed by the signal in place of getting the error EFBIG, as the
    // child inherits the ignored signal together with the limit.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered. The hard one stays as it was, so that the process may raise
    // the soft one again afterwards.
    rlimit limited = saved;
    limited.rlim_cur = 1 << 20;
    // The result is kept and not checked at once: a failing QVERIFY leaves the function, and the
    // limit would then stay in force for the tests that follow. For the same reason there is no
    // check until both settings are restored.
    const bool set = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    UnzipRun run;
    QString explanation;
    if (set) {
        run = unzip(path, place.staging);
        // Made while the limit is still in force, since the diagnosis is to find it in this very
        // process.
        explanation = explained(run, path, place.staging, place.location);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    // Now a failure to set the limit can be reported; run and explanation are empty in that case
    // and not worth checking.
    QVERIFY(set);

    QCOMPARE(run.exitCode, 50);
    // 8 MiB are 8,388,608 bytes, or 8.39 MB, and the limit of 1 << 20 is 1,048,576 bytes, or 1.05
    // MB. Both have to be named, so the player sees how far apart they are.
    const QStringList phrases { QStringLiteral("The modpack holds a file of 8.39 MB, but your session allows no file "
                                               "larger than 1.05 MB"),
        QStringLiteral("write error (disk full?)") };
    QVERIFY2(missingPhrase(explanation, phrases).isEmpty(), qPrintable(missingPhrase(explanation, phrases)));
    QVERIFY2(!explanation.contains(QLatin1String("is full")), qPrintable(explanation));
    QVERIFY2(sentenceFault(explanation).isEmpty(), qPrintable(sentenceFault(explanation)));
}

// The numbers in the names of the archives are the bytes of the path inside the pack. Together
// with the folder's length they decide whether another Minecraft folder could help, and the two
// kinds of advice follow from that.
void UnzipTest::pathTooLong_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("folderBytes"); // of the folder that holds the Minecraft folder; 0: a short one
    QTest::addColumn<int>("code");
    // How many shortened paths the run has to report, counted apart from the exit code because
    // that may be 0.
    QTest::addColumn<int>("cutPaths");
    QTest::addColumn<QStringList>("phrases");
    QTest::addColumn<QString>("unzipSaid");

    // The path is shown by its first 60 letters. Both limits are named, since a path can break the
    // one for the whole or the one for a single name.
    const QStringList limits { QStringLiteral("path is too long to be extracted: \"%1…").arg(QString(60, 'c')),
        QStringLiteral("at most 4096 bytes for a whole path"), QStringLiteral("255 bytes for one name") };
    // For a path that by itself leaves no room for a folder in front of it; moving the Minecraft
    // folder would be useless advice.
    const QString nowhere
        = QStringLiteral("No Minecraft folder can hold it, so this is a fault in the pack: tell its publisher.");
    const QString refused = QStringLiteral("checkdir error: path too long:");
    // unzip cuts a name of more than 4,095 bytes as it reads it; what it does
    // with the rest depends on where the cut falls.
    QTest::newRow("4,208 bytes below a folder as long as a player's")
        << "path-4208.zip" << 60 << 2 << 2 << limits + QStringList { QStringLiteral("(4095 or more bytes)"), nowhere }
        << refused;
    // The same archive as in the row before, but with a shorter folder unzip ends with 1 and
    // reports three cuts. The explanation must not change with that.
    QTest::newRow("4,208 bytes below a short folder")
        << "path-4208.zip" << 0 << 1 << 3 << limits + QStringList { QStringLiteral("(4095 or more bytes)"), nowhere }
        << "filename too long--truncating.";
    // The file is written under a name cut to fit, and unzip exits with 0.
    QTest::newRow("a file name unzip cuts")
        << "path-4089.zip" << 0 << 0 << 1 << limits + QStringList { QStringLiteral("(4089 bytes)"), nowhere }
        << "checkdir warning: path too long; truncating";
    // 2,011 bytes of Minecraft folder, 14 of staging folder, a slash and
    // 2,126 of the pack's path are more than 4,095; 1,954 would fit.
    QTest::newRow("fits below a Minecraft folder with a shorter path") << "path-2126.zip" << 2000 << 2 << 0
                                                                       << limits
            + QStringList { QStringLiteral("(2126 bytes)"), QStringLiteral("helps only where the pack's own path fits"),
                  QStringLiteral("whose path takes at most 1954 bytes"), QStringLiteral("takes 2011)"),
                  QStringLiteral("\"...\" button") } << refused;
}

// unzip builds each path whole, and Linux takes 4096 bytes of it: the entry
// and its limits are named, not a damaged archive.
void UnzipTest::pathTooLong()
{
    QFETCH(QString, name);
    QFETCH(int, folderBytes);
    QFETCH(int, code);
    QFETCH(int, cutPaths);
    QFETCH(QStringList, phrases);
    QFETCH(QString, unzipSaid);

    QTemporaryDir dir;
    // The Place adds "/minecraft/", 11 bytes, to the folder's length: 2000 become the 2011 that
    // the text names. With 14 for the staging folder, a slash and 2126 for the entry that makes
    // 4152, 57 more than 4095, and 2011 less 57 is the 1954 that would fit.
    const Place place(folderBytes > 0 ? folderOfLength(dir.path(), folderBytes) : QString());
    const QString path = archive(name);
    const UnzipRun run = unzip(path, place.staging);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    // One row expects 0 here, which for unzip is a complete success.
    QCOMPARE(run.exitCode, code);
    QCOMPARE(run.cutPaths, qsizetype(cutPaths));
    // A file under a shortened name is not the file the pack meant, so a run with cut paths must
    // count as failed even with exit code 0.
    QVERIFY(!extractionSucceeded(run));

    const QString explanation = explained(run, path, place.staging, place.location);
    phrases << QStringLiteral("unzip reported:") << unzipSaid;
    QVERIFY2(missingPhrase(explanation, phrases).isEmpty(), qPrintable(missingPhrase(explanation, phrases)));
    QVERIFY2(sentenceFault(explanation).isEmpty(), qPrintable(sentenceFault(explanation)));
    // Some rows end with 2, which a damaged archive gives too; the advice to download the pack
    // again would lead nowhere.
    QVERIFY2(!explanation.contains(QLatin1String("damaged")), qPrintable(explanation));
}

void UnzipTest::nameTheDiskCannotHold_data()
{
    // All four disks, NTFS too: with the option windows_names it refuses a name with ":" as the
    // others do.
    foreignDiskRows(false);
}

void UnzipTest::nameTheDiskCannotHold()
{
    QFETCH(QStringList, mkfs);
    QFETCH(QStringList, mountArguments);

    // Has to be declared before the places in the loop: they lie on this disk and must be gone
    // before it is unmounted.
    const ForeignDisk disk(mkfs, mountArguments);
    if (!disk.ok())
        SKIP_TEST(qPrintable(disk.reason));

    // A file the disk refuses is a write error (50); a folder stops unzip
    // as a damaged archive would (2).
    const QList<std::tuple<const char *, int, const char *>> packs { { "colon.zip", 50, "a file whose name" },
        { "colon-folder.zip", 2, "a folder whose name" } };
    for (const auto &[pack, code, what] : packs) {
        // Each pack gets a folder named after it, so the second does not meet what the first has
        // left on the same disk.
        const Place place(disk.point + QLatin1Char('/') + QLatin1String(pack));
        const QString path = archive(QLatin1String(pack));
        const UnzipRun run = unzip(path, place.staging);
        QCOMPARE(run.exitCode, code);
        const QString explanation = explained(run, path, place.staging, place.location);
        // In the second pack the folder is what the disk refuses, so the folder's name is quoted
        // and not a file inside it.
        const QString name = code == 50 ? QStringLiteral("a:b.jar") : QStringLiteral("a:b");
        // The text has to name the disk and the entry and then offer ways out: another file system
        // such as ext4, or a pack whose publisher renames the entry.
        const QStringList phrases {
            QStringLiteral("%1 the disk that holds %2 cannot store: \"%3\"").arg(what, place.location, name),
            QStringLiteral("ext4"), QStringLiteral("rename"), QStringLiteral("cannot create")
        };
        QVERIFY2(missingPhrase(explanation, phrases).isEmpty(), qPrintable(missingPhrase(explanation, phrases)));
        // unzip's codes would suggest just these two wrong causes: 50 a full disk, 2 a damaged
        // archive.
        QVERIFY2(!explanation.contains(QLatin1String("is full")), qPrintable(explanation));
        QVERIFY2(!explanation.contains(QLatin1String("damaged")), qPrintable(explanation));
        QVERIFY2(sentenceFault(explanation).isEmpty(), qPrintable(sentenceFault(explanation)));
    }
}

void UnzipTest::namesThatDifferOnlyInCase_data()
{
    // Without NTFS, where both names can exist side by side and unzip would have nothing to ask.
    foreignDiskRows(true);
}

void UnzipTest::namesThatDifferOnlyInCase()
{
    QFETCH(QStringList, mkfs);
    QFETCH(QStringList, mountArguments);

    const ForeignDisk disk(mkfs, mountArguments);
    if (!disk.ok())
        SKIP_TEST(qPrintable(disk.reason));

    // For each archive: whether the backslash warning comes as well, then the two names, which the
    // explanation has to quote in their exact spelling.
    const QList<std::tuple<const char *, bool, const char *, const char *>> packs {
        { "case.zip", false, "libs/Sodium.jar", "libs/sodium.jar" },
        // unzip's two warnings together: the harmless one does not hide the other.
        { "windows-case.zip", true, "libs/cloth-config.jar", "libs/Cloth-Config.jar" },
    };
    for (const auto &[name, madeOnWindows, first, second] : packs) {
        const Place place(disk.point);
        const QString path = archive(QLatin1String(name));
        const UnzipRun run = unzip(path, place.staging);
        // On such a disk the second name finds the first one's file. unzip asks whether to replace
        // it, gets no answer and leaves the file out, which it reports with the code for a
        // warning.
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.backslashWarnings, madeOnWindows ? 1 : 0);
        QVERIFY(!extractionSucceeded(run));
        const QString explanation = explained(run, path, place.staging, place.location);
        // Both names must appear, for either alone would look harmless.
        const QStringList phrases { QStringLiteral("differ only in upper and lower case"),
            QStringLiteral("\"%1\"").arg(QLatin1String(first)), QStringLiteral("\"%1\"").arg(QLatin1String(second)),
            QStringLiteral("ext4"), QStringLiteral("treating as \"[N]one\"") };
        QVERIFY2(missingPhrase(explanation, phrases).isEmpty(), qPrintable(missingPhrase(explanation, phrases)));
        QVERIFY2(sentenceFault(explanation).isEmpty(), qPrintable(sentenceFault(explanation)));
        // Both packs extract into the same location on this disk. What the first has left would
        // make unzip ask about files that have nothing to do with the second.
        QVERIFY(QDir(place.staging).removeRecursively());
    }
}

void UnzipTest::declaredSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("size");

    // The expected size is added up from the unpacked tree, so it stays right when the script's
    // files change. In a snapshot the text "dir" stands for a folder, which has no size of its
    // own.
    qint64 windowsPack = 0;
    for (const QByteArray &contents : snapshot(archive(QStringLiteral("windows-tree")))) {
        if (contents != "dir")
            windowsPack += contents.size();
    }
    QTest::newRow("Windows pack") << "windows.zip" << windowsPack;
    QTest::newRow("8 MiB of zeros") << "zeros-8m.zip" << (qint64(8) << 20);
    // 2,147,483,648 is one more than a signed number of 32 bits can hold; a size kept in an int
    // would turn negative here.
    QTest::newRow("2 GiB of zeros, past 31 bits") << "zeros-2g.zip" << (qint64(2) << 30);
    // 5,368,709,120 is beyond the 4,294,967,295 of the plain size field, so the real value stands
    // in the Zip64 part of the entry.
    QTest::newRow("5 GiB of zeros, Zip64") << "zeros-5g.zip" << (qint64(5) << 30);
    // Zero and -1 must be kept apart: this archive can be read and is empty, those at the end of
    // the table cannot be read.
    QTest::newRow("no entries") << "noentries.zip" << qint64(0);
    // Such a name could be taken for an option if it were handed to a command as it is.
    // declaredSize() makes the file when this row runs.
    QTest::newRow("name starting with a dash") << "-windows.zip" << windowsPack;
    QTest::newRow("web page") << "html.zip" << qint64(-1);
    QTest::newRow("truncated") << "truncated.zip" << qint64(-1);
    QTest::newRow("missing") << "missing.zip" << qint64(-1);
}

void UnzipTest::declaredSize()
{
    QFETCH(QString, name);
    QFETCH(qint64, size);

    // The current folder belongs to the whole process and is changed for one row below.
    const QString savedCwd = QDir::currentPath();
    QString path = archive(name);
    // Only a relative path can begin with the dash, as an absolute one begins with "/". So the
    // archive is copied to the name with the dash, its folder made the current one and the bare
    // name used.
    if (name.startsWith(QLatin1Char('-'))) {
        QFile::copy(archive(name.mid(1)), path);
        QDir::setCurrent(archives.path());
        path = name;
    }
    // Reading the contents of the large ones would pass the limit.
    if (size > qint64(1) << 30)
        QVERIFY(QFileInfo(path).size() > ListingReadLimit);
    // Taken right before the reading and compared right after it, on the same thread, so that
    // little else is counted.
    const qint64 readBefore = bytesReadByThisThread();
    QVERIFY2(readBefore >= 0, "/proc/thread-self/io cannot be read");
    const ArchiveDirectory directory = readArchiveDirectory(path);
    // The -1 is this test's own sign for an unreadable archive; the size is asked for only where
    // there is a directory.
    const qint64 declared = directory.readable() ? directory.declaredSize() : -1;
    // The size was worked out before this second measurement, so a directory that read more of the
    // archive when asked for the size would be caught as well.
    const qint64 read = bytesReadByThisThread() - readBefore;
    // Put back before the comparisons below, which leave the function if they fail.
    QDir::setCurrent(savedCwd);
    QCOMPARE(declared, size);
    // The listing reads only the archive's directory, never its contents:
    // the 2 and 5 GiB of zeros take megabytes compressed, their directories
    // a few hundred bytes.
    QVERIFY2(read < ListingReadLimit,
        qPrintable(QStringLiteral("%1 bytes read of %2, an archive of %3 bytes")
                       .arg(read)
                       .arg(name)
                       .arg(QFileInfo(archive(name)).size())));
}

// The rows fix the rules: decimal units, three digits at most, no zeros at the end, and words for
// one byte and for an unknown size. Other tests here compare with texts such as "8.39 MB" and rely
// on them.
void UnzipTest::describedSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("nothing") << qint64(0) << "0 bytes";
    QTest::newRow("one") << qint64(1) << "1 byte";
    QTest::newRow("bytes") << qint64(900) << "900 bytes";
    QTest::newRow("below a kB") << qint64(999) << "999 bytes";
    // A kB is 1000 bytes here and not 1024, so 999 is the last number written out in bytes.
    QTest::newRow("a kB") << qint64(1000) << "1 kB";
    QTest::newRow("MB, whole") << qint64(312'000'000) << "312 MB";
    QTest::newRow("MB, tenths") << qint64(12'345'678) << "12.3 MB";
    QTest::newRow("GB, a half") << qint64(1'500'000'000) << "1.5 GB";
    // Rounded to three digits this would be 1000 MB; the unit has to be chosen again after
    // rounding.
    QTest::newRow("rounds up into the next unit") << qint64(999'999'999) << "1 GB";
    QTest::newRow("2 GiB") << (qint64(2) << 30) << "2.15 GB";
    // 9,223,372,036,854,775,807 bytes, to show that the largest number passes through the units
    // without overflowing.
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "9.22 EB";
    QTest::newRow("unknown") << qint64(-1) << "an unknown amount";
}

// Needs neither an archive nor unzip: it checks the wording of sizes by itself, so that a failure
// here points to the text and not to the diagnosis.
void UnzipTest::describedSize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(Texts::describeSize(bytes), text);
}

// Runs the tests with a core application and without a display. The .moc file included below is
// needed because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(UnzipTest)
#include "tst_unzip.moc"
