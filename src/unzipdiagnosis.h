#pragma once

// Why an extraction failed: the run's facts, the archive's directory and
// the disk's figures in, a cause out, worded nowhere here.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct ArchiveDirectory;
struct Extraction;

// Why an extraction that did not succeed failed, decided from the run's
// facts, the archive's directory and the disk's figures, as a value that
// names the cause and carries what the words for it need; the player's
// texts word it, and nothing here is worded for the player.
struct UnzipCause
{
    enum class Kind {
        // unzip did not start: not there, no process left for the user, no memory.
        NotInstalled,
        NoProcessLeft,
        NoMemoryToStart,
        // Ended by a signal (number).
        Killed,
        FileSizeSignal,
        Crashed,
        Stopped,
        // Exit code 0 or 1 without a reason the installer knows.
        Unconfirmed,
        Warnings,
        // A path too long for Linux (name, bytes, room).
        PathTooLong,
        // unzip asked whether to replace a file (name; names for CaseOnly).
        CaseOnly,
        Duplicate,
        SameFile,
        Outside, // names: the entries that leave the folder
        EmptyZip,
        SomeEncrypted,
        ExtraBytes,
        Overlap,
        NoExtractionFolder, // name: the folder, reason: the system's
        FileAndFolder, // name
        BadCrc,
        Damaged,
        SplitPart, // one part of an archive split into several files
        Encrypted,
        OutOfMemory,
        CutShort,
        // Not a ZIP archive: what the file is (bytes: its size).
        NotOpened, // reason: why it does not open now, empty where it does
        EmptyFile,
        WebPage,
        Truncated,
        NotAZip, // reason: the kind of file it is, where its start tells
        BadOptions, // program, arguments
        NoneFound,
        // unzip could not write (exit code 50).
        CreateRefused, // name, reason
        NameTooLongForDisk, // name, bytes: the longest name's length in characters
        PathTooLongForDisk, // name
        NameDiskCannotStore, // name
        CannotCreate, // name, reason
        QuotaUsed,
        OutOfInodes, // entries, filesFree, bytesFree
        Full, // needed, declared, entries, blockSize, bytesFree
        NearlyFull, // as Full: the pack seemed to fit, with too little to spare
        // The files unzip wrote hold more than the archive declares for them
        // (bytes: what they held, declared).
        LargerThanDeclared,
        FileTooLarge, // bytes: the largest file, limit
        TookForFull, // bytesFree, filesFree (filesCounted), needed
        FullUnknown, // bytesFree (-1: not known)
        Interrupted,
        Method, // name: the file skipped (may be empty), method: its number, -1 when not known
        ExitCode, // number
    };
    Kind kind = Kind::Unconfirmed;

    QString archivePath;
    // The folder that holds the staging folder, as the player chose it;
    // where also names its mount point, for the texts about a full disk.
    QString location;
    QString where;

    QString program;
    QString startError; // QProcess's error string, when unzip did not start
    QStringList arguments;

    int number = 0; // the signal, or the exit code
    QString name;
    bool folder = false; // name is a folder's, not a file's
    QString reason;
    QStringList names;
    int method = -1;
    bool encrypted = false; // Method: the file skipped is encrypted

    qint64 bytes = 0;
    qint64 nameBytes = 0; // NameTooLongForDisk: bytes is its characters
    qint64 room = 0; // PathTooLong: the bytes a Minecraft folder's path may take
    qint64 locationBytes = 0; // PathTooLong: the bytes location's path takes
    qint64 needed = -1;
    qint64 declared = 0;
    qint64 entries = 0;
    qint64 blockSize = 0;
    qint64 bytesFree = -1;
    qint64 filesFree = 0;
    bool filesCounted = false; // the file system has a fixed number of inodes
    qint64 limit = 0;
    // The archive's length as its source announced it, where all of it
    // arrived (-1: not announced): a cut archive was cut before it was sent.
    qint64 confirmedLength = -1;

    // unzip's own last messages, each message's wrapped lines joined, the
    // newest last; earlier: there were more before them.
    QStringList said;
    bool earlier = false;
};

// The cause of a failed extraction. location is the folder that holds the
// staging folder (its file system is the one that may be full); what the
// staging folder holds counts as space given back, since the caller
// removes it after a failure.
[[nodiscard]] UnzipCause diagnose(
    const Extraction &extraction, const ArchiveDirectory &directory, const QString &location);
