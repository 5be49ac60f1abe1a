#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// The external extraction step: a program found on PATH and its arguments,
// each passed to it as one argument without a shell in between.
struct UnzipCommand
{
    QString program;
    QStringList arguments;
};

// What one run of unzip did.
struct UnzipRun
{
    bool started = false;
    QString startError; // QProcess's error string when it could not start
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = -1;
    QByteArray output; // what unzip wrote on its standard output and error
};

// Runs the command with no input (unzip's prompts then cannot wait for an
// answer) in a session of its own, waits for it without a time limit and
// keeps what it wrote; its output also goes on to the installer's stderr.
UnzipRun runUnzip(const UnzipCommand &command);

// True when the tree unzip wrote can be trusted.
bool extractionSucceeded(const UnzipRun &run);

// Why a run that did not succeed failed, for a player: what happened, what
// to do, and unzip's own last error lines. installLocation is the folder
// the extraction wrote into (its file system is the one that may be full).
// Does not end with "Your mods have not been changed."; the caller adds it.
QString explainUnzipFailure(const UnzipRun &run, const QString &archivePath, const QString &installLocation);

// The uncompressed size the archive declares, from unzip's listing mode;
// -1 when it cannot be read (the caller lets the extraction decide then).
qint64 declaredUncompressedSize(const QString &archivePath);

// A byte count for a player: "1.5 GB", "312 MB", "900 bytes".
QString describeSize(qint64 bytes);
