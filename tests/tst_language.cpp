// The installer speaks English on a desktop set to another language: the
// reasons the system gives (the C library's messages, which follow
// LC_MESSAGES) reach its boxes in English, and unzip is run with English
// messages, while the character type stays the player's where it is UTF-8.
// Under a real German locale, built for the suite with localedef.

#include "childinstall.h"
#include "mainwindow.h"
#include "sandbox.h"
#include "unzipprocess.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <optional>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString German = QStringLiteral("de_DE.UTF-8");

} // namespace

class LanguageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void windowKeepsCharacterType();
    void boxesInEnglish_data();
    void boxesInEnglish();
    void unzipEnvironment_data();
    void unzipEnvironment();
    void namesOnAnyCharacterType_data();
    void namesOnAnyCharacterType();

private:
    QString english(int error) const
    {
        return messages.value({ QByteArray("C"), error });
    }
    QString german(int error) const
    {
        return messages.value({ German.toUtf8(), error });
    }

    QTemporaryDir work;
    QString locales;
    // The C library's message for each error the suite looks for, in each
    // locale. Read with setlocale(): newlocale() loses what it allocates for
    // LOCPATH, which the sanitizer build would report.
    QMap<std::pair<QByteArray, int>, QString> messages;
};

void LanguageTest::initTestCase()
{
    // Entered by the runs made as an ordinary user too.
    QFile::setPermissions(work.path(), QFile::permissions(work.path()) | QFile::ExeOther | QFile::ReadOther);
    if (QStandardPaths::findExecutable("localedef").isEmpty())
        SKIP_TEST("localedef is missing (Debian package libc-bin)");
    locales = work.filePath("locales");
    QVERIFY(QDir().mkpath(locales));
    QProcess localedef;
    localedef.setProcessChannelMode(QProcess::ForwardedChannels);
    localedef.start("localedef", { "-i", "de_DE", "-f", "UTF-8", locales + "/" + German });
    QVERIFY(localedef.waitForFinished(60000));
    if (localedef.exitCode() != 0 || !QFile::exists(locales + "/" + German))
        SKIP_TEST("the German locale cannot be built here (Debian package locales)");
    // The locale is looked up there by this process and every child.
    qputenv("LOCPATH", locales.toUtf8());
    const QByteArray saved = std::setlocale(LC_ALL, nullptr);
    for (const QByteArray &locale : { QByteArray("C"), German.toUtf8() }) {
        QVERIFY(std::setlocale(LC_ALL, locale.constData()));
        for (const int error : { ENOENT, ENOTDIR, ELOOP, EACCES, EFBIG, ENAMETOOLONG })
            messages.insert({ locale, error }, QString::fromUtf8(std::strerror(error)));
    }
    std::setlocale(LC_ALL, saved.constData());
    // Without the C library's German messages nothing here could fail.
    if (german(ENOENT) == english(ENOENT))
        SKIP_TEST("the C library's German messages are not installed (Debian package libc-l10n)");
    QCOMPARE(german(ENOENT), QStringLiteral("Datei oder Verzeichnis nicht gefunden"));

    QProcess python;
    python.setProcessChannelMode(QProcess::ForwardedChannels);
    python.start("python3",
        { "-c",
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    z.writestr('a' * 300 + '.jar', b'x')\n"
            "    z.writestr('ok.jar', b'y')\n",
            work.filePath("longname.zip") });
    QVERIFY(python.waitForFinished(30000) && python.exitCode() == 0);
    // As libarchive writes a pack on Linux: the names in UTF-8, flagged so,
    // each entry with a time field (unzip escapes such a name as "#U00f6"
    // unless its character type is UTF-8).
    python.start("python3",
        { "-c",
            "import struct, sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    for name in sys.argv[2:]:\n"
            "        info = zipfile.ZipInfo(name, (2024, 5, 1, 12, 0, 0))\n"
            "        info.create_system = 3\n"
            "        info.external_attr = 0o100644 << 16\n"
            "        info.extra = struct.pack('<HHBI', 0x5455, 5, 1, 1714564800)\n"
            "        z.writestr(info, name.encode())\n",
            work.filePath("utf8-names.zip"), "Größe/ünï.jar", "émoji 😀.jar", "plain.jar" });
    QVERIFY(python.waitForFinished(30000) && python.exitCode() == 0);
    QFile big(work.filePath("big.zip"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(4 << 20, 'x'));
    big.close();
}

// The window makes the C library's messages English; the character type,
// which decides how names in UTF-8 are read, stays the desktop's.
void LanguageTest::windowKeepsCharacterType()
{
    ScopedEnvironment environment;
    environment.set("LC_ALL", German.toUtf8());
    const QByteArray saved = std::setlocale(LC_ALL, nullptr);
    // As QApplication does when it starts.
    std::setlocale(LC_ALL, "");
    const QString before = QString::fromUtf8(std::strerror(ENOENT));
    {
        MainWindow window;
    }
    const QString after = QString::fromUtf8(std::strerror(ENOENT));
    const QByteArray characterType = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_ALL, saved.constData());

    QCOMPARE(before, german(ENOENT));
    QCOMPARE(after, english(ENOENT));
    QCOMPARE(characterType, German.toUtf8());
}

void LanguageTest::boxesInEnglish_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("error"); // whose reason the box gives
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message"); // part of the box's text

    QTest::newRow("a file where a folder is needed (strerror)") << "through a file" << ENOTDIR << "Install failed"
                                                                << "which the download URL names, cannot be read: ";
    QTest::newRow("a Minecraft folder that is a loop of links (std::error_code)")
        << "loop" << ELOOP << "Install failed"
        << "The installer could not work with ";
    QTest::newRow("an unreadable file") << "unreadable" << EACCES << "Install failed"
                                        << "which the download URL names, cannot be read: ";
    // Past the session's limit on a file's size the words are the
    // installer's own, figures included (0: no reason of the system's).
    QTest::newRow("a file too large to save") << "file size limit" << 0 << "Error"
                                              << "but your session allows no file larger than 262 kB (";
    QTest::newRow("a name too long for the disk (unzip's reason)")
        << "long name" << ENAMETOOLONG << "Install failed"
        << "The modpack holds a file whose name is too long for the disk that holds ";
}

// The real window in a process of its own, started on a German desktop.
void LanguageTest::boxesInEnglish()
{
    QFETCH(QString, fault);
    QFETCH(int, error);
    QFETCH(QString, title);
    QFETCH(QString, message);

    const bool root = ::geteuid() == 0;
    QTemporaryDir folder(work.filePath("run-XXXXXX"));
    QFile::setPermissions(folder.path(), QFile::permissions(folder.path()) | QFile::ExeOther | QFile::ReadOther);
    const QString home = folder.filePath("home");
    QVERIFY(QDir().mkpath(home));
    populate(home + "/.minecraft/mods", { { "old-mod.jar", "old bytes" } });

    QString file = work.filePath("longname.zip");
    if (fault == "through a file") {
        populate(folder.path(), { { "notes.txt", "not a folder" } });
        file = folder.filePath("notes.txt/mods.zip");
    } else if (fault == "loop") {
        QDir(home + "/.minecraft").removeRecursively();
        QVERIFY(QFile::link(".minecraft", home + "/.minecraft"));
    } else if (fault == "unreadable") {
        file = folder.filePath("mods.zip");
        QVERIFY(QFile::copy(work.filePath("longname.zip"), file));
        QVERIFY(QFile::setPermissions(file, {}));
    } else if (fault == "file size limit") {
        file = work.filePath("big.zip");
    }
    // Root reads any file; an ordinary user is stopped by its mode.
    const bool asOrdinaryUser = root && fault == "unreadable";
    if (asOrdinaryUser)
        QCOMPARE(QProcess::execute("chown", { "-R", QStringLiteral("%1:%1").arg(OrdinaryUser), home }), 0);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LANG", German);
    environment.insert("LC_ALL", German);
    environment.insert("LANGUAGE", "de");
    environment.insert("LOCPATH", locales);
    // The child inherits the limit and the ignored signal: its writes past
    // the limit fail with EFBIG instead of killing it.
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (fault == "file size limit") {
        rlimit limited = saved;
        limited.rlim_cur = 256 * 1024;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    const ChildInstall run = installInChild(QUrl::fromLocalFile(file).toString(), home, environment, asOrdinaryUser);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY2(run.finished, run.errors.constData());
    QCOMPARE(run.outcome, title);
    const QString text = run.boxes.last();
    QVERIFY2(text.contains(message), qPrintable(text));
    if (error != 0) {
        QVERIFY2(text.contains(english(error)), qPrintable(text));
        QVERIFY2(!text.contains(german(error)), qPrintable(text));
    }
}

void LanguageTest::unzipEnvironment_data()
{
    QTest::addColumn<QStringList>("set"); // NAME=VALUE in the installer's environment
    QTest::addColumn<QStringList>("unset");
    QTest::addColumn<QStringList>("expected"); // NAME=VALUE in unzip's
    QTest::addColumn<QStringList>("absent"); // names not set in unzip's

    const QStringList categories { "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANGUAGE", "LANG" };
    QTest::newRow("LC_ALL, LANG and LANGUAGE")
        << QStringList { "LC_ALL=" + German, "LANG=" + German, "LANGUAGE=de:en" }
        << QStringList { "LC_CTYPE", "LC_MESSAGES" }
        << QStringList { "LC_CTYPE=" + German, "LANG=" + German, "LC_MESSAGES=C" }
        << QStringList { "LC_ALL", "LANGUAGE" };
    QTest::newRow("LANG alone") << QStringList { "LANG=" + German }
                                << QStringList { "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANGUAGE" }
                                << QStringList { "LANG=" + German, "LC_MESSAGES=C" }
                                << QStringList { "LC_ALL", "LC_CTYPE", "LANGUAGE" };
    // Where the desktop's character type is not UTF-8, unzip gets one that is.
    QTest::newRow("C") << QStringList { "LC_ALL=C" } << QStringList { "LC_CTYPE", "LC_MESSAGES", "LANGUAGE", "LANG" }
                       << QStringList { "LC_CTYPE=C.UTF-8", "LC_MESSAGES=C" } << QStringList { "LC_ALL" };
    QTest::newRow("nothing set") << QStringList {} << categories << QStringList { "LC_CTYPE=C.UTF-8", "LC_MESSAGES=C" }
                                 << QStringList { "LC_ALL", "LANG", "LANGUAGE" };
    QTest::newRow("a locale that is not installed")
        << QStringList { "LANG=xx_YY.UTF-8" } << QStringList { "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANGUAGE" }
        << QStringList { "LANG=xx_YY.UTF-8", "LC_CTYPE=C.UTF-8", "LC_MESSAGES=C" } << QStringList { "LC_ALL" };
    QTest::newRow("categories of their own")
        << QStringList { "LC_CTYPE=" + German, "LC_MESSAGES=" + German } << QStringList { "LC_ALL", "LANG", "LANGUAGE" }
        << QStringList { "LC_CTYPE=" + German, "LC_MESSAGES=C" } << QStringList { "LC_ALL", "LANG", "LANGUAGE" };
}

// Every run of unzip is prepared the same way; env shows what it gets and
// ls, which speaks the desktop's language, how a program run so speaks.
void LanguageTest::unzipEnvironment()
{
    QFETCH(QStringList, set);
    QFETCH(QStringList, unset);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, absent);

    ScopedEnvironment environment;
    for (const QString &assignment : std::as_const(set))
        environment.set(assignment.section('=', 0, 0).toUtf8(), assignment.section('=', 1).toUtf8());
    for (const QString &name : std::as_const(unset))
        environment.unset(name.toUtf8());

    const UnzipRun shown = runUnzip({ QStringLiteral("env"), {} });
    QVERIFY(shown.started);
    const QStringList lines = QString::fromUtf8(shown.output).split('\n');
    for (const QString &line : std::as_const(expected))
        QVERIFY2(lines.contains(line), qPrintable(line));
    for (const QString &name : std::as_const(absent)) {
        for (const QString &line : lines)
            QVERIFY2(!line.startsWith(name + "="), qPrintable(line));
    }

    const QString missing = work.filePath("not-there");
    const UnzipRun spoken = runUnzip({ QStringLiteral("ls"), { missing } });
    QVERIFY(spoken.started);
    const QString said = QString::fromUtf8(spoken.output);
    QVERIFY2(said.contains(english(ENOENT)), qPrintable(said));
    QVERIFY2(!said.contains(german(ENOENT)), qPrintable(said));
}

void LanguageTest::namesOnAnyCharacterType_data()
{
    QTest::addColumn<QString>("locale"); // LC_ALL of the desktop
    QTest::newRow("C") << "C";
    QTest::newRow("POSIX") << "POSIX";
    QTest::newRow("German, UTF-8") << German;
}

// The pack's names beyond ASCII are installed as the archive holds them,
// whatever the desktop's character type.
void LanguageTest::namesOnAnyCharacterType()
{
    QFETCH(QString, locale);
    QTemporaryDir folder(work.filePath("names-XXXXXX"));
    const QString home = folder.filePath("home");
    populate(home + "/.minecraft/mods", { { "old-mod.jar", "old bytes" } });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LC_ALL", locale);
    environment.insert("LOCPATH", locales);

    const ChildInstall run
        = installInChild(QUrl::fromLocalFile(work.filePath("utf8-names.zip")).toString(), home, environment);
    QVERIFY2(run.finished, run.errors.constData());
    QVERIFY2(run.outcome == QLatin1String("Completed"), qPrintable(run.boxes.join('\n')));
    const Tree expected { { "Größe", "dir" }, { "Größe/ünï.jar", "Größe/ünï.jar" }, { "émoji 😀.jar", "émoji 😀.jar" },
        { "plain.jar", "plain.jar" } };
    QCOMPARE(snapshot(home + "/.minecraft/mods"), expected);
}

QTEST_MAIN(LanguageTest)
#include "tst_language.moc"
