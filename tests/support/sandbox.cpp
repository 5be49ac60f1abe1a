/*
 * Gives a test its own HOME, temporary mounts, and trees of files that can be written and
 * captured. Sandbox and ScopedMount act in their constructors and undo it in their destructors, so
 * their scope decides how long the change lasts. populate() and snapshot() share the Tree format,
 * with keys relative to the root.
 */
#include "sandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QWidget>

// HOME is saved in the initializer list, before the body replaces it. qgetenv() returns an empty
// array both for an unset and for an empty variable, so hadHome keeps the two apart for the
// destructor.
Sandbox::Sandbox(const QString &homeName)
    : savedHome(qgetenv("HOME"))
    , hadHome(qEnvironmentVariableIsSet("HOME"))
{
    home = homeName.isEmpty() ? dir.path() : dir.filePath(homeName);
    QDir().mkpath(home);
    qputenv("HOME", home.toUtf8());
}

Sandbox::~Sandbox()
{
    if (hadHome)
        qputenv("HOME", savedHome);
    else
        qunsetenv("HOME");
}

ScopedMount::ScopedMount(const QStringList &mountArguments, const QString &where)
    : target(where)
{
    QProcess mount;
    mount.setProcessChannelMode(QProcess::ForwardedChannels);
    mount.start(QStringLiteral("mount"), mountArguments + QStringList { target });
    // Stays false when mount cannot start, takes over 20 seconds, crashes or exits with an error;
    // the destructor then leaves the target alone.
    ok = mount.waitForFinished(20000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
}

ScopedMount::~ScopedMount()
{
    // A plain unmount frees a loop device at once; a busy mount goes lazily.
    if (ok && QProcess::execute(QStringLiteral("umount"), { target }) != 0)
        QProcess::execute(QStringLiteral("umount"), { QStringLiteral("-l"), target });
}

Tree snapshot(const QString &relativeRoot)
{
    Tree tree;
    const QString root = QDir(relativeRoot).absolutePath();
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString name = QDir(root).relativeFilePath(path);
        // Links are tested first because isDir() and isFile() follow them: a link to a folder
        // would otherwise be recorded as "dir".
        if (info.isSymLink()) {
            tree[name] = "-> " + QFile::symLinkTarget(path).toUtf8();
        } else if (info.isDir()) {
            tree[name] = "dir";
        } else if (!info.isFile()) {
            // A named pipe would block the reading.
            tree[name] = "<not a regular file>";
        } else {
            QFile file(path);
            tree[name] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }
    }
    return tree;
}

void populate(const QString &root, const Tree &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        if (it.value() == "dir") {
            QDir().mkpath(path);
            continue;
        }
        // A tree may list "libs/a.jar" without "libs", so the parent is made here too.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(it.value());
    }
}

QStringList leftovers(const QString &installLocation)
{
    return QDir(installLocation)
        .entryList({ QStringLiteral(".quorvane-staging-*") }, QDir::AllEntries | QDir::Hidden | QDir::System);
}

bool shownIn(const QWidget *widget)
{
    // isVisible() would also be false while the window itself is not shown; isHidden() is not
    // affected by that.
    return !widget->isHidden();
}
