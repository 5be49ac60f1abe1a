#include "installsteps.h"

#include "diskspace.h"

#include <QRandomGenerator>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace Steps {

fs::path toPath(const QString &path)
{
    return fs::path(path.toStdString());
}

QString fromPath(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

namespace {

bool startsWith(const fs::path &entry, const char *prefix)
{
    return entry.filename().string().rfind(prefix, 0) == 0;
}

} // namespace

Failure describe(const fs::path &path, int error)
{
    if (path.empty())
        return Texts::fileOperationFailed(error);
    // The player knows the folder, not the installer's hidden working names in it.
    fs::path shown = path;
    while (startsWith(shown, StagingPrefix) || startsWith(shown, DownloadPrefix))
        shown = shown.parent_path();
    return Texts::systemError(error, fromPath(shown), diskSpaceAt(fromPath(shown)));
}

[[noreturn]] void throwErrno(const fs::path &path, int error)
{
    throw StepFailure { describe(path, error) };
}

bool isFolder(const fs::path &path)
{
    struct stat there
    {
    };
    if (::stat(path.c_str(), &there) == 0)
        return S_ISDIR(there.st_mode);
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throwErrno(path, errno);
}

QString token()
{
    return QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(), TokenDigits, 16, QLatin1Char('0'));
}

void check(const RecordStatus &status, const OwnershipRecord &record, bool modsChanged)
{
    if (status.ok())
        return;
    const QString path = QString::fromStdString(record.path());
    if (status.outcome == RecordStatus::Outcome::NotARecord)
        throw StepFailure { Texts::notTheInstallersRecord(path, status.detail), modsChanged };
    throw StepFailure { Texts::recordNotWritten(
                            path, status.error, status.detail, diskSpaceAt(QString::fromStdString(record.folder()))),
        modsChanged };
}

std::optional<Identity> identityOf(const fs::path &path)
{
    return identityAt(AT_FDCWD, path.c_str());
}

bool holds(const fs::path &path, const std::optional<Identity> &recorded)
{
    const std::optional<Identity> now = identityOf(path);
    return recorded && now && sameObject(*recorded, *now);
}

bool stillHolds(const fs::path &path, const std::optional<Identity> &recorded)
{
    const std::optional<Identity> now = identityOf(path);
    return recorded && now && sameObjectSinceAnotherRun(*recorded, *now);
}

bool sameTarget(const fs::path &a, const fs::path &b)
{
    const std::optional<Identity> first = identityAt(AT_FDCWD, a.c_str(), true);
    const std::optional<Identity> second = identityAt(AT_FDCWD, b.c_str(), true);
    return first && second && sameObject(*first, *second);
}

bool standsAt(const fs::path &path)
{
    struct stat there
    {
    };
    return ::lstat(path.c_str(), &there) == 0;
}

const RecordEntry *findEntry(const std::vector<RecordEntry> &entries, Role role, const std::string &name)
{
    for (const RecordEntry &entry : entries) {
        if (entry.role == role && entry.name == name)
            return &entry;
    }
    return nullptr;
}

std::string asideName(const std::string &staging)
{
    return staging + "-old";
}

} // namespace Steps
