#include "installsteps.h"

#include "diskspace.h"

#include <QRandomGenerator>

#include <system_error>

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

Failure describe(const fs::filesystem_error &error)
{
    const int code = error.code().value();
    if (error.path1().empty())
        return Texts::fileOperationFailed(code);
    // The player knows the folder, not the installer's hidden working names in it.
    fs::path path = error.path1();
    while (startsWith(path, StagingPrefix) || startsWith(path, DownloadPrefix))
        path = path.parent_path();
    return Texts::systemError(code, fromPath(path), diskSpaceAt(fromPath(path)));
}

[[noreturn]] void throwErrno(const char *operation, const fs::path &path, int error)
{
    throw fs::filesystem_error(operation, path, std::error_code(error, std::generic_category()));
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
        throw Refusal { Texts::notTheInstallersRecord(path, status.detail), modsChanged };
    throw Refusal { Texts::recordNotWritten(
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
