// One extraction of an archive into a fresh folder, timed: by the one
// command ("one") or in parts with at most N runs at once ("parts N"; 0 for
// the installer's default).
// usage: partsbench ARCHIVE PARENT one|parts [N] [--sync] [--any-size]
// Prints one JSON line: the wall time of the extraction (planning and the
// tree check included), with --sync also the syncfs after it, how it went.
// --any-size splits packs below the installer's thresholds too (N runs
// whatever the pack's size), to find where parts pay. The directory is read
// before the clock starts.

#include "filedescriptor.h"
#include "parallelextraction.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 4 || (arguments.at(3) == QLatin1String("parts") && arguments.size() < 5)) {
        std::fprintf(stderr, "usage: partsbench ARCHIVE PARENT one|parts [N] [--sync] [--any-size]\n");
        return 2;
    }
    const QString archive = arguments.at(1);
    const QString staging = arguments.at(2) + QStringLiteral("/.staging-bench");
    const bool inParts = arguments.at(3) == QLatin1String("parts");
    const bool sync = arguments.contains(QStringLiteral("--sync"));
    QDir(staging).removeRecursively();
    if (!QDir().mkpath(staging)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(staging));
        return 2;
    }

    const ArchiveDirectory directory = readArchiveDirectory(archive);
    const UnzipCommand one { QStringLiteral("unzip"),
        { unzipArchiveArgument(archive), QStringLiteral("-d"), staging } };
    PartsLimits limits;
    // N = 0: the installer's own choice.
    if (inParts && arguments.at(4).toInt() > 0)
        limits.concurrency = arguments.at(4).toInt();
    if (arguments.contains(QStringLiteral("--any-size"))) {
        limits.minimumWork = 0;
        limits.workPerRun = 0;
    }

    QElapsedTimer clock;
    clock.start();
    Extraction report;
    if (inParts)
        report = extractArchive(directory, archive, staging, one, limits);
    else
        report.run = runUnzip(one);
    const int exitCode = report.run ? report.run->exitCode : 0;
    const qint64 extracted = clock.nsecsElapsed();
    qint64 synced = extracted;
    if (sync) {
        const FileDescriptor fd(::open(QFile::encodeName(staging).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A time without the flush it claims to include would mislead.
        if (!fd.isOpen() || ::syncfs(fd.get()) != 0) {
            std::perror("syncfs");
            return 2;
        }
        synced = clock.nsecsElapsed();
    }
    static const char *const ways[] = { "one command", "parts", "fell back" };
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const QJsonObject result { { QStringLiteral("extract_s"), double(extracted) / 1e9 },
        { QStringLiteral("with_sync_s"), double(synced) / 1e9 }, { QStringLiteral("exit"), exitCode },
        { QStringLiteral("parts"), report.parts },
        { QStringLiteral("way"), inParts ? QString::fromLatin1(ways[int(report.way)]) : QStringLiteral("one") },
        { QStringLiteral("reason"), report.reason }, { QStringLiteral("concurrency"), limits.concurrency },
        { QStringLiteral("maxrss_kib"), qint64(usage.ru_maxrss) } };
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    QDir(staging).removeRecursively();
    return exitCode == 0 ? 0 : 1;
}
