#pragma once

#include "archivedirectory.h"
#include "unchangedfiles.h"
#include "unzipprocess.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// Extracts a pack into a staging folder, in parts where it is plain and by
// the one command otherwise, and gives the tree the names the archive holds.
//
// Extraction in parts: one unzip inflates at about 130 MiB/s on one core,
// and the extraction is most of an installation. A plain archive is
// extracted by several runs of the same command at once, each given its
// share of the entries by name; anything else takes the one command.
//
// extractArchive promises the caller exactly what runUnzip(one) would give,
// and then the names the archive holds (see restoreUtf8Names):
// - an archive that is not plain (links, encryption, methods unzip may not
//   read, names unzip would warn about, change or take as something else,
//   duplicates, names equal but for case, entries whose stored data overlap
//   or cannot be placed, a small pack) is extracted by the one command
//   alone, and the caller gets that run;
// - otherwise the parts run (at most limits.concurrency at once, each with
//   no input, in a session of its own, killed with the installer). The tree
//   they leave is used only when every part exited with 0 and the tree
//   holds exactly the archive's entries: every file with its declared size,
//   every folder, nothing else. Then the result says so, with no run;
// - in every other case (a part that failed, crashed, could not start,
//   warned or cut a path, a tree that does not match) the staging folder's
//   contents are removed and the one command runs from an empty folder; the
//   caller gets that run, and judges and explains it as before.
// The staging folder is given as it is, the one the one command writes into
// ("-d"), and must exist and be empty. Blocks until done, like runUnzip; the
// runs are watched on a thread of their own, so nothing of the caller's
// thread (its events, timers, deferred deletions) runs in the meantime.
//
// What differs from the one command's tree: the folders the parts make
// have the modes and the times of the extraction, not the archive's (the
// installation gives every folder its mode).

// Why a step of the extraction did not hold; false where it held. Every
// step of it tells its failure so: the reason in words, for the record of
// why the parts gave way; where the step failed at an entry, its name, and
// where the system refused, its errno.
struct [[nodiscard]] ExtractionFault
{
    QString reason;
    QString name;
    int error = 0;

    explicit operator bool() const
    {
        return !reason.isEmpty();
    }
};

// What decides whether and how an archive is split.
struct PartsLimits
{
    // Runs at once: the cores this process may use, at most MaxConcurrency.
    int concurrency = defaultPartsConcurrency();
    // Files of the old mods compared with the archive at once: the cores
    // this process may use, at most MaxComparisons.
    int comparisons = defaultComparisons();
    // Estimated work (compressed bytes plus a cost per entry) below which
    // the one command runs.
    qint64 minimumWork = MinimumPartsWork;
    // The least work a run is given, so that a small pack goes in no more
    // runs than pay for their start; 0 for one run per core.
    qint64 workPerRun = MinimumRunWork;
    // What one run's arguments and environment may take when unzip is
    // started: the system's limit less a margin.
    qint64 commandLineBytes = partsCommandLineBudget();
    // Units (a name, or a group of names with one prefix) per part: the
    // finer, the better balanced, the longer the command lines.
    int unitsPerPart = 8;
    // The patterns that files taken from the old mods may add, beyond
    // twice as many as writing everything takes (see extractArchive).
    qsizetype addedPatterns = 2000;

    // Measured on 15 cores, the extraction and the flush after it that the
    // installation makes: the 1.6 GB pack took one run 16.1 s, 4 runs 5.8 s,
    // 8 runs 4.5 to 6.3 s, 15 runs 4.9 s (the disk writing back is then
    // what waits); with the folder on NTFS (ntfs-3g) 63 s, 19.6 s, 15.1 to
    // 17.1 s and 14.9 s, the file system's one process the limit from 4
    // runs on. More than 8 gains little, and a player's core count
    // includes hyperthreads.
    static constexpr int MaxConcurrency = 8;
    // Parts pay from a pack of about 2 MB: a 2.7 MB pack of 8 jars took one
    // run 35 ms and 8 parts 19 ms (2 cores: 32 and 20 ms); a 1.1 MB one
    // 15 and 12 ms, within the noise, and 4 parts on 2 cores 18 ms.
    static constexpr qint64 MinimumPartsWork = 2 << 20;
    // Each run starts a process and takes its share of the file system's
    // locks. A 5.8 MB pack of 20 jars, extracted and flushed on 15 cores
    // (medians of 7, two rounds): into ntfs-3g 4 runs took 68 to 70 ms and
    // 8 runs 81 to 99 ms; on ext4 37 to 38 ms and 33 to 36 ms.
    static constexpr qint64 MinimumRunWork = 3 << 19;

    // Comparing is inflating the archive's entries and reading the old
    // files: work for the cores, with no process to start and no lock of
    // the file system's to share. The 1.6 GB pack over old mods
    // that held all of it, on 15 cores, its extraction (3 runs each,
    // alternating): 8 threads in the archive's order 1.00 to 1.07 s, 8
    // largest first 0.90 to 1.07 s, 14 largest first 0.65 to 0.72 s, 16
    // 0.64 to 0.72 s. Each thread holds about 0.8 MiB.
    static constexpr int MaxComparisons = 16;

    static int defaultPartsConcurrency();
    static int defaultComparisons();
    static qint64 partsCommandLineBudget();
};

struct ExtractionPlan
{
    // Why the one command is taken; empty when the archive goes in parts.
    QString oneCommandReason;
    // The one command with each part's names appended, as unzip patterns
    // that match exactly those names.
    QList<UnzipCommand> parts;
    // Every folder the entries need, relative to the staging folder, each
    // after its parent; made before the parts start.
    QList<QByteArray> folders;

    bool inParts() const
    {
        return oneCommandReason.isEmpty();
    }
};

// The parts add their names to the one command, which writes into
// stagingPath; without one the one command runs. Files named in placed
// stand in the staging folder already: the parts leave them out, and take
// whatever is left, however little.
[[nodiscard]] ExtractionPlan planExtraction(const ArchiveDirectory &directory, const UnzipCommand &one,
    const QString &stagingPath, const PartsLimits &limits = {}, const QSet<QByteArray> &placed = {});

// The pattern by which unzip matches exactly this name (and, with group,
// every name that starts with it).
QByteArray unzipPattern(const QByteArray &name, bool group = false);

// What starting the command takes of the system's limit on arguments and
// environment: their strings and the pointers to them.
qint64 commandLineSize(const UnzipCommand &command);

// Compares the tree below root with the archive's directory: every entry
// there with its type (file or folder) and, for files, the declared size;
// the folders that hold entries; nothing else, no links. Otherwise the
// first mismatch found.
ExtractionFault checkExtractedTree(const ArchiveDirectory &directory, const QString &root);

// How an extraction went: which way, and for the one command its run.
struct Extraction
{
    enum class Way {
        OneCommand, // the planner chose the one command
        Parts, // the parts' tree was kept
        FellBack, // the parts ran, then the one command from an empty folder
    };
    Way way = Way::OneCommand;
    int parts = 0; // the parts planned
    int kept = 0; // the files taken from the old mods as they stood
    QString reason; // why the one command ran; empty for Parts
    QString archivePath;
    QString stagingPath;
    // The one command's run; none where the parts' tree was kept.
    std::optional<UnzipRun> run;
    // After a tree that was written: the name unzip garbled and that could
    // not be given back, which must not be installed as it stands.
    ExtractionFault nameNotRestored;

    // Whether the tree was written as unzip would write it; its run
    // explains it where not. A name not given back is told apart.
    [[nodiscard]] bool succeeded() const
    {
        return way == Way::Parts || (run && extractionSucceeded(*run));
    }
};

// With old, a plain archive's files that the old mods hold as unzip would
// write them are taken from there (see linkUnchangedFiles) and the parts
// write only the others.
[[nodiscard]] Extraction extractArchive(const ArchiveDirectory &directory, const QString &archivePath,
    const QString &stagingPath, const UnzipCommand &one, const PartsLimits &limits = {}, const OldMods *old = nullptr);

// unzip writes the names of entries made on DOS or Windows (FAT, HPFS)
// through a code-page table even where the archive marks them as UTF-8, as
// Windows' own archivers and 7-Zip do for names beyond ASCII: "Größe.json"
// lands as "Gr+Â+ƒe.json" (a UTF-8 name only in entries without an extra
// field). Gives such entries in the extracted tree the names the archive
// holds (a name stored in a DOS code page, unflagged, in UTF-8), and
// removes the garbled folders they leave; extractArchive does it after
// every tree it wrote. Where one cannot have its name: that name and the
// error (ENOENT where it is under neither name, ENOTEMPTY where a garbled
// folder still holds something).
ExtractionFault restoreUtf8Names(const ArchiveDirectory &directory, const QString &extractDir);
