#include "ownershiprecord.h"

#include "filedescriptor.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The first line of every record this version writes. A file without it is
// an earlier version's record ("NAME DEVICE INODE" lines): its entries are
// kept by name only, since device and inode are no identity.
constexpr char Header[] = "quorvane-installer-record 2";

// Within one process the archive's folder and the install location may share
// a record, and the archive is removed on a second thread while the swap
// goes on: each read-change-write is one step.
QMutex &recordMutex()
{
    static QMutex mutex;
    return mutex;
}

const char *roleName(Role role)
{
    switch (role) {
    case Role::Download:
        return "download";
    case Role::Archive:
        return "archive";
    case Role::Staging:
        return "staging";
    case Role::Copy:
        return "copy";
    case Role::Aside:
        return "aside";
    case Role::Swap:
        return "swap";
    }
    return "";
}

std::optional<Role> roleNamed(const QByteArray &name)
{
    for (const Role role : { Role::Download, Role::Archive, Role::Staging, Role::Copy, Role::Aside, Role::Swap }) {
        if (name == roleName(role))
            return role;
    }
    return std::nullopt;
}

const char *methodName(SwapMethod method)
{
    switch (method) {
    case SwapMethod::Exchange:
        return "exchange";
    case SwapMethod::Renames:
        return "renames";
    case SwapMethod::InPlace:
        return "inplace";
    }
    return "";
}

std::optional<SwapMethod> methodNamed(const QByteArray &name)
{
    for (const SwapMethod method : { SwapMethod::Exchange, SwapMethod::Renames, SwapMethod::InPlace }) {
        if (name == methodName(method))
            return method;
    }
    return std::nullopt;
}

const char *kindLetter(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::File:
        return "f";
    case ObjectKind::Folder:
        return "d";
    case ObjectKind::Link:
        return "l";
    }
    return "";
}

// "DEVICE:INODE:OWNER:KIND:BIRTH" with BIRTH "SECONDS.NANOSECONDS" or "-".
QByteArray identityText(const std::optional<Identity> &identity)
{
    if (!identity)
        return "-";
    const Identity &id = *identity;
    QByteArray text = QByteArray::number(qulonglong(id.device)) + ':' + QByteArray::number(qulonglong(id.inode)) + ':'
        + QByteArray::number(qulonglong(id.owner)) + ':' + kindLetter(id.kind) + ':';
    if (id.hasBirth)
        text += QByteArray::number(id.birthSeconds) + '.' + QByteArray::number(id.birthNanoseconds);
    else
        text += '-';
    return text;
}

// False for a malformed field; "-" is a valid missing identity.
bool parseIdentity(const QByteArray &text, std::optional<Identity> &identity)
{
    identity.reset();
    if (text == "-")
        return true;
    const QList<QByteArray> parts = text.split(':');
    if (parts.size() != 5 || (parts[3] != "d" && parts[3] != "f" && parts[3] != "l"))
        return false;
    bool ok[3] = {};
    Identity id;
    id.device = dev_t(parts[0].toULongLong(&ok[0]));
    id.inode = ino_t(parts[1].toULongLong(&ok[1]));
    id.owner = uid_t(parts[2].toULongLong(&ok[2]));
    id.kind = parts[3] == "d" ? ObjectKind::Folder : parts[3] == "l" ? ObjectKind::Link : ObjectKind::File;
    if (!ok[0] || !ok[1] || !ok[2])
        return false;
    if (parts[4] != "-") {
        const QList<QByteArray> birth = parts[4].split('.');
        bool seconds = false, nanoseconds = false;
        if (birth.size() != 2)
            return false;
        id.birthSeconds = birth[0].toLongLong(&seconds);
        id.birthNanoseconds = birth[1].toUInt(&nanoseconds);
        if (!seconds || !nanoseconds)
            return false;
        id.hasBirth = true;
    }
    identity = id;
    return true;
}

// Names are the installer's own, but the archive's comes from the player's
// settings: encoded so that a blank or a line break stays in its field.
QByteArray encodedName(const std::string &name)
{
    return QByteArray::fromStdString(name).toPercentEncoding();
}

bool parse(const QByteArray &text, std::vector<RecordEntry> &entries)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    const bool current = !lines.isEmpty() && lines.first() == Header;
    if (current)
        lines.removeFirst();
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        RecordEntry entry;
        if (!current) {
            // An earlier version's line: the name is all that is kept.
            if (fields.size() != 3)
                return false;
            const std::string name = fields[0].toStdString();
            entry.role = name.rfind(".quorvane-download-", 0) == 0 ? Role::Download : Role::Staging;
            entry.name = name;
            entries.push_back(entry);
            continue;
        }
        const std::optional<Role> role = fields.isEmpty() ? std::nullopt : roleNamed(fields[0]);
        if (!role || fields.size() != (*role == Role::Swap ? 4 : 3))
            return false;
        entry.role = *role;
        entry.name = QByteArray::fromPercentEncoding(fields[1]).toStdString();
        if (entry.name.empty() || entry.name.find('/') != std::string::npos || entry.name == "." || entry.name == "..")
            return false;
        if (!parseIdentity(fields[2], entry.identity))
            return false;
        if (*role == Role::Swap) {
            const std::optional<SwapMethod> method = methodNamed(fields[3]);
            if (!method)
                return false;
            entry.method = *method;
        }
        entries.push_back(entry);
    }
    return true;
}

QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISLNK(mode))
        return QStringLiteral("a link");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

RecordStatus notARecord(const QString &detail)
{
    return { RecordStatus::Outcome::NotARecord, 0, detail };
}

RecordStatus failed(int error)
{
    return { RecordStatus::Outcome::Failed, error, {} };
}

// QSaveFile tells its reason in words only.
RecordStatus failed(const QString &reason)
{
    return { RecordStatus::Outcome::Failed, 0, reason };
}

} // namespace

std::optional<Identity> identityAt(int dirfd, const char *name, bool throughLinks)
{
    struct statx found
    {
    };
    const int flags = (throughLinks ? 0 : AT_SYMLINK_NOFOLLOW) | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    if (::statx(dirfd, name, flags, STATX_TYPE | STATX_INO | STATX_UID | STATX_BTIME, &found) != 0)
        return std::nullopt;
    const mode_t type = found.stx_mode & S_IFMT;
    if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK)
        return std::nullopt;
    Identity id;
    id.device = ::makedev(found.stx_dev_major, found.stx_dev_minor);
    id.inode = found.stx_ino;
    id.owner = found.stx_uid;
    id.kind = type == S_IFDIR ? ObjectKind::Folder : type == S_IFLNK ? ObjectKind::Link : ObjectKind::File;
    if (found.stx_mask & STATX_BTIME) {
        id.hasBirth = true;
        id.birthSeconds = found.stx_btime.tv_sec;
        id.birthNanoseconds = found.stx_btime.tv_nsec;
    }
    return id;
}

bool sameObject(const Identity &recorded, const Identity &now)
{
    return recorded.device == now.device && sameObjectSinceAnotherRun(recorded, now);
}

bool sameObjectSinceAnotherRun(const Identity &recorded, const Identity &now)
{
    // For another disk mounted in the place to pass, it would have to hold,
    // under the same name, an object of the same inode number, owner and kind
    // (and birth time). The names the installer makes carry a random token;
    // the player's names are compared only beside such objects: the archive
    // by its birth time or its other name in the download folder, the mods
    // folder of a swap while its staging folder is the one recorded.
    if (recorded.inode != now.inode || recorded.owner != now.owner || recorded.kind != now.kind)
        return false;
    if (!recorded.hasBirth)
        return true;
    return now.hasBirth && recorded.birthSeconds == now.birthSeconds
        && recorded.birthNanoseconds == now.birthNanoseconds;
}

namespace {

// The install location ends in "/": the record's path is shown to the player.
std::string withoutTrailingSlashes(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder.empty() ? std::string(".") : folder;
}

} // namespace

OwnershipRecord::OwnershipRecord(const std::string &folder)
    : place(withoutTrailingSlashes(folder))
    , file(place == "/" ? place + FileName : place + '/' + FileName)
{
}

RecordStatus OwnershipRecord::read(std::vector<RecordEntry> &entries) const
{
    entries.clear();
    // O_NONBLOCK: a named pipe must not hold the window in open().
    const FileDescriptor in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in.isOpen()) {
        const int error = errno;
        if (error == ENOENT)
            return {};
        struct stat there
        {
        };
        if (error == ELOOP || (::lstat(file.c_str(), &there) == 0 && !S_ISREG(there.st_mode)))
            return notARecord(::lstat(file.c_str(), &there) == 0 ? kindOf(there.st_mode) : QStringLiteral("a link"));
        return failed(error);
    }
    struct stat there
    {
    };
    if (::fstat(in.get(), &there) != 0)
        return failed(errno);
    if (!S_ISREG(there.st_mode))
        return notARecord(kindOf(there.st_mode));
    if (there.st_size > MaxSize)
        return notARecord(QStringLiteral("a file far larger than that list ever is"));
    QByteArray text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed(errno);
        if (got == 0)
            break;
        text.append(buffer, qsizetype(got));
        if (text.size() > MaxSize)
            return notARecord(QStringLiteral("a file far larger than that list ever is"));
    }
    if (!parse(text, entries)) {
        entries.clear();
        return notARecord(QStringLiteral("a file that holds something else"));
    }
    return {};
}

RecordStatus OwnershipRecord::write(const std::vector<RecordEntry> &entries)
{
    if (entries.empty()) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return failed(errno);
        return {};
    }
    QByteArray text = QByteArray(Header) + '\n';
    for (const RecordEntry &entry : entries) {
        text += QByteArray(roleName(entry.role)) + ' ' + encodedName(entry.name) + ' ' + identityText(entry.identity);
        if (entry.role == Role::Swap)
            text += QByteArray(" ") + methodName(entry.method);
        text += '\n';
    }
    // QSaveFile writes beside the record and renames over it after flushing
    // it: a kill, or a power cut, leaves the old record or the new one, never
    // an empty or half-written one that would hide what the installer made.
    QSaveFile out(QString::fromStdString(file));
    if (!out.open(QIODevice::WriteOnly))
        return failed(out.errorString());
    if (out.write(text) != text.size()) {
        const QString reason = out.errorString();
        out.cancelWriting();
        return failed(reason);
    }
    if (!out.commit())
        return failed(out.errorString());
    return {};
}

RecordStatus OwnershipRecord::put(const RecordEntry &entry)
{
    return change({ entry }, {});
}

RecordStatus OwnershipRecord::drop(Role role, const std::string &name)
{
    return change({}, { { role, name } });
}

RecordStatus OwnershipRecord::change(
    const std::vector<RecordEntry> &puts, const std::vector<std::pair<Role, std::string>> &drops)
{
    const QMutexLocker lock(&recordMutex());
    std::vector<RecordEntry> entries;
    const RecordStatus status = read(entries);
    if (!status.ok())
        return status;
    const std::size_t before = entries.size();
    const auto end = std::remove_if(entries.begin(), entries.end(), [&](const RecordEntry &entry) {
        return std::any_of(drops.begin(), drops.end(), [&](const std::pair<Role, std::string> &drop) {
            return entry.role == drop.first && entry.name == drop.second;
        });
    });
    entries.erase(end, entries.end());
    bool changed = entries.size() != before;
    for (const RecordEntry &entry : puts) {
        changed = true;
        const auto same = std::find_if(entries.begin(), entries.end(),
            [&](const RecordEntry &old) { return old.role == entry.role && old.name == entry.name; });
        if (same == entries.end())
            entries.push_back(entry);
        else
            *same = entry;
    }
    if (!changed)
        return {};
    return write(entries);
}

RecordStatus OwnershipRecord::putDurably(const std::vector<RecordEntry> &puts)
{
    const RecordStatus status = change(puts, {});
    if (!status.ok())
        return status;
    const FileDescriptor folder(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isOpen())
        return failed(errno);
    // A file system that cannot flush a folder has flushed the rename with
    // the file.
    if (::fsync(folder.get()) != 0 && errno != EINVAL && errno != EOPNOTSUPP)
        return failed(errno);
    return {};
}

void OwnershipRecord::removeInterruptedWrites() const
{
    const FileDescriptor folder(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isOpen())
        return;
    const FolderListing listing(FileDescriptor(::dup(folder.get())));
    if (!listing.isOpen())
        return;
    static const QRegularExpression leftover(
        QRegularExpression::anchoredPattern(QRegularExpression::escape(QLatin1String(FileName)) + "\\.[A-Za-z0-9]{6}"));
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(listing.get())) {
        if (leftover.match(QString::fromLocal8Bit(entry->d_name)).hasMatch())
            names.emplace_back(entry->d_name);
    }
    for (const std::string &name : names) {
        const FileDescriptor in(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat there
        {
        };
        if (!in.isOpen() || ::fstat(in.get(), &there) != 0 || !S_ISREG(there.st_mode) || there.st_size > MaxSize
            || there.st_uid != ::geteuid())
            continue;
        // Where the file system has no unnamed temporary files (ntfs-3g),
        // QSaveFile creates this file under its name before its first
        // write: a kill in between leaves it empty, with nothing in it to
        // lose.
        char start[sizeof Header] = {};
        const ssize_t got = there.st_size == 0 ? 0 : ::pread(in.get(), start, sizeof Header, 0);
        if (there.st_size == 0
            || (got == ssize_t(sizeof Header) && std::memcmp(start, Header, sizeof Header - 1) == 0
                && start[sizeof Header - 1] == '\n'))
            ::unlinkat(folder.get(), name.c_str(), 0);
    }
}
