/*
 * Words what the player reads: the window's fixed texts and, for each failure, a Failure that
 * holds a text and whether a new try is expected. The failure functions join shared fragments
 * whose last characters matter, because withRetry reads the ending to decide how the call to try
 * again is attached, and forBox then trims the text and may add that the mods are unchanged. For
 * unzip's failures forCause picks the wording by the kind of cause, and compose puts unzip's own
 * messages between the explanation and the advice. Apart from constants nothing is stored here;
 * the constants are built from one another in the order they stand.
 */
#include "playertexts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <csignal>

namespace {

// Takes the text by value, so a shared constant passed in keeps its capital: ChooseOtherDisk stays
// "Choose a Minecraft folder..." while OtherDisk gets "choose a Minecraft folder..." to follow its
// "or ".
QString lowerFirst(QString text)
{
    // An empty text has no first character to index, so it is returned as it came.
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

// The counterpart of lowerFirst, for fragments kept in lower case: TellPublisher comes out as
// "Tell the pack's publisher" where it has to open a sentence.
QString upperFirst(QString text)
{
    if (!text.isEmpty())
        text[0] = text.at(0).toUpper();
    return text;
}

// The argument completes the words "a pack ...": "without a password" gives "Ask the pack's
// publisher for a pack without a password." The result carries its own full stop and no trailing
// space, so it is a whole sentence that suits told().
QString askForPack(const QString &made)
{
    return QStringLiteral("Ask the pack's publisher for a pack %1.").arg(made);
}

// The shared parts: each piece of advice is worded here once.

const QString Unchanged = QStringLiteral("Your mods have not been changed.");
// Kept in lower case and without a full stop because it mostly stands inside a sentence, after
// "or", a comma or a semicolon. Where it opens one, the caller passes it through upperFirst, and
// the caller adds the punctuation.
const QString TellPublisher = QStringLiteral("tell the pack's publisher");
const QString FaultInPack = QStringLiteral("This is a fault in the pack: tell its publisher.");
// Has no full stop: its users go on with "; tell its publisher" or, in lower case, with ", and
// tell its publisher."
const QString NotByHand = QStringLiteral("Do not install this pack by hand");
// Calls a function while the constants are being initialised. Within one source file that happens
// from top to bottom, so a constant built from another must stand below it; moved above, it would
// be built from a string that is still empty.
const QString NoPassword = askForPack(QStringLiteral("without a password"));
const QString CloseOthers = QStringLiteral("Close programs you do not need, ");
// The retry is the start itself: "..., then start the installer again" would ask twice.
const QString WithoutLimit = QStringLiteral("Raise that limit (or log out and in to a session without it), ");
const QString Chooser = QStringLiteral("the \"...\" button");
const QString ChooseOtherDisk = QStringLiteral("Choose a Minecraft folder on another disk, ");
// Comes out as "or choose a Minecraft folder on another disk, ". The comma and blank at the end
// are what withRetry looks for, so advice ending in this constant goes on with "then press ...
// again."
const QString OtherDisk = QStringLiteral("or ") + lowerFirst(ChooseOtherDisk);
const QString LinuxDisk = QStringLiteral("Choose a Minecraft folder on a disk formatted with a Linux file system such "
                                         "as ext4");
const QString CheckUrl = QStringLiteral("Check the download URL");
// The download URL may be a wrong one the publisher gave out.
const QString CheckUrlOfPublisher = CheckUrl + QStringLiteral("; if it is the publisher's, tell them");
const QString TheirServerSendsOn = QStringLiteral("that their server sends the download on to ");
const QString CheckConnection = QStringLiteral("Check your internet connection");
// Ends in a comma and a blank, unlike CheckConnection, which stays open so that " and " or a
// semicolon can follow it.
const QString CheckConnectionAndUrl = CheckConnection + QStringLiteral(" and the download URL, ");
// The session's limit on a file's size, which unzip inherits.
const QString FileSizeLimitShown = QStringLiteral("\"ulimit -f\" shows it");
// Left open at the end: localFileRefused goes on with a parenthesis for a missing file and with "
// and that you may read that file, " for an unreadable one.
const QString CheckPath = QStringLiteral("Check the path in the download URL");
// A file:// URL that names something other than the pack's archive.
const QString PutArchivePath
    = QStringLiteral("Put the path of the modpack's archive (its name usually ends in .zip) in the download URL, ");
const QString PutNewPath = QStringLiteral("and put its new path in the download URL, ");
const QString Install = QStringLiteral("Install it (on Debian or Ubuntu: sudo apt install unzip), ");
// What frees file entries (inodes) as well as space.
const QString DeleteUnneeded = QStringLiteral("Delete files you do not need on that disk, ");
// Reads "Delete files you do not need on that disk, or choose a Minecraft folder on another disk,
// ". Deleting comes first because a full table of file entries is not helped by freeing bytes
// alone; fewer files are needed.
const QString MakeRoomForFiles = DeleteUnneeded + OtherDisk;
const QString FreeUpSpace = QStringLiteral("Free up space on it, ");
// Breaks off after "has left ", so each use must supply the object: "it as it is" for a single
// file, "both as they are" for two folders.
const QString StoppedBeforeChanging
    = QStringLiteral("The installer has stopped before changing anything and has left ");
// Ends in ", and ", so what follows must be a clause that starts in lower case.
const QString EarlierRunStopped
    = QStringLiteral("An earlier run of the installer was stopped while it replaced your mods, and ");
// The old mods kept aside whole have their name back as the mods folder.
const QString RenameYourself = QStringLiteral("rename that folder to mods yourself");

// Advice that ends in the window's retry: after ", " or "; " it continues
// the sentence ("..., then start the installer again."), after another
// space it ends it ("... and start the installer again."), after a full
// stop it is a sentence of its own.
Failure retry(const QString &text)
{
    return { text, true };
}

// A text complete as it stands: the advice is no new try, or the try is
// the player's to make in another way.
Failure told(const QString &text)
{
    return { text, false };
}

// Puts an explanation in front of finished advice. The retry flag is taken from the advice alone,
// and the text still ends as the advice ends, so withRetry treats the sum just as it would the
// advice by itself. That is what lets callers prefix the result of systemError or redownload.
Failure operator+(const QString &what, const Failure &todo)
{
    return { what + todo.text, todo.awaitsRetry };
}

// strerror may hand out a buffer that a later call overwrites, so its text is turned into a
// QString at once; it comes in the encoding of the locale, hence fromLocal8Bit. Some functions
// below have a parameter or a variable named reason, which hides this function inside them.
QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A new try downloads the pack anew, which mends a transfer that spoilt it.
Failure redownload(const QString &otherwise)
{
    // The clause passed in has to bring its own full stop, since a new sentence follows it. The
    // text ends in "when you ", and withRetry completes that to "when you press Update / Install
    // again." or "when you start the installer again."
    return retry(QStringLiteral("If the same happens after a new download, %1 The installer downloads the pack anew "
                                "when you ")
                     .arg(otherwise));
}

Failure damagedOnServer()
{
    return redownload(QStringLiteral("the pack on the server is damaged: tell its publisher."));
}

// TellPublisher has no full stop of its own and redownload expects one, so it is added here.
Failure tellPublisherAfterRedownload()
{
    return redownload(TellPublisher + QLatin1Char('.'));
}

// Gives "If the same happens after a new download, check your internet connection, or tell the
// pack's publisher." The connection comes first because here the transfer is the likely culprit,
// unlike in damagedOnServer, which sends the player straight to the publisher.
Failure cutOff()
{
    return redownload(QStringLiteral("%1, or %2.").arg(lowerFirst(CheckConnection), TellPublisher));
}

// Does not go through redownload: where all the announced bytes arrived, another transfer would
// bring the same incomplete archive. The advice therefore separates a file on this computer, which
// the player can fetch again, from a server's file, which only its publisher can replace.
Failure cutAtItsSource()
{
    return retry(QStringLiteral("If the download URL names a file on this computer, get that file again; otherwise "
                                "%1 that the archive at the download URL is incomplete. Then ")
                     .arg(TellPublisher));
}

// Has no full stop, so that a caller can add one, or a colon and the sizes as the Full case of
// forCause does.
QString isFull(const QString &where)
{
    return QStringLiteral("The disk that holds %1 is full").arg(where);
}

// A negative free means that the amount is not known, and the part about it is left out; 0 is a
// known amount and reads "it has only 0 bytes free". The text ends in a full stop without a blank,
// so a caller that adds advice puts the blank in itself.
QString fullDisk(const QString &where, qint64 free)
{
    return isFull(where)
        + (free >= 0 ? QStringLiteral(": it has only %1 free").arg(Texts::describeSize(free)) : QString())
        + QLatin1Char('.');
}

// What makes room for a pack that does not fit.
QString freeUpAtLeast(qint64 missing)
{
    // Expects the shortfall, not the size of the pack: with 2 GB needed and 1.5 GB free the caller
    // passes the difference, and the text asks for 500 MB. A negative number would read "an
    // unknown amount".
    return QStringLiteral("Free up at least %1 on it, ").arg(Texts::describeSize(missing)) + OtherDisk;
}

// Ends in a colon and a blank: the caller has to say next why no more files fit.
QString noMoreFiles(const QString &where)
{
    return QStringLiteral("The disk that holds %1 cannot take any more files: ").arg(where);
}

// Why a disk with space free takes no more files.
QString inodesUsedUp(qint64 bytesFree)
{
    return QStringLiteral("its file entries (inodes) are used up, although %1 of space is free")
        .arg(Texts::describeSize(bytesFree));
}

QString quotaUsed(const QString &where)
{
    return QStringLiteral("Your disk quota on the disk that holds %1 is used up: you may not store more there, "
                          "although the disk itself may have room.")
        .arg(where);
}

// Two ways out, since a quota is counted per user: files of other users on the same disk make no
// difference to it, and only an administrator can raise it.
const QString MoreQuota = QStringLiteral("Delete files of yours that you do not need on that disk, or ask whoever "
                                         "looks after this computer for a larger quota, ");

// A path in a command the player may paste: a shell takes it as one word,
// whatever blanks, quotes, "$" or "`" it holds.
QString shellWord(const QString &path)
{
    // Inside single quotes a shell gives no character a meaning except the closing quote. Each
    // quote in the path therefore closes the word, adds an escaped quote and opens the word again:
    // /home/o'neil becomes '/home/o'\''neil'. The replacement must come before the outer quotes
    // are added, or those would be escaped too.
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The path goes in twice in different forms: plain where the player reads it, quoted by shellWord
// where it is part of a command. Both are filled in by one call of arg, which replaces the places
// in a single pass, so a path that itself contains "%2" is not filled in again. The result has no
// final punctuation; callers add ", " or a further condition.
QString ownIt(const QString &where)
{
    // Both halves: a folder of root's wants the owner, one of the player's
    // own that lost its write permission the mode.
    return QStringLiteral("Make sure that your user owns %1 and everything in it and may write there (for example: "
                          "sudo chown -R \"$USER\" %2 && chmod -R u+rwX %2)")
        .arg(where, shellWord(where));
}

// How many more files a disk takes, none said as none.
QString roomFor(qint64 filesFree)
{
    // Continues a sentence whose subject is the disk, such as "the disk that holds ... has room
    // for only 12 more". Zero and negative counts both take the second wording.
    return filesFree > 0 ? QStringLiteral("has room for only %1 more").arg(filesFree)
                         : QStringLiteral("has room for no more");
}

// A pack of one entry holds a file: one of folders alone is refused.
QString filesAndFolders(qint64 entries)
{
    return entries == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files and folders").arg(entries);
}

// Many small files take far more than their size: say why.
QString blockRounding(qint64 needed, qint64 data, qint64 entries, qint64 blockSize)
{
    // Explains the difference only where rounding to blocks adds more than a tenth of the data.
    // With 100,000,000 bytes of data the limit is 10,000,000: 105,000,000 needed gives an empty
    // string, 120,000,000 gives the remark. It starts with a blank and a parenthesis, so that it
    // can directly follow the size in packTakes.
    return needed - data > data / 10
        ? QStringLiteral(" (%1 of data in %2; that disk stores each file in whole blocks of %3 bytes)")
              .arg(Texts::describeSize(data), filesAndFolders(entries), QString::number(blockSize))
        : QString();
}

// Ends without punctuation because its callers go on with the room the disk has. Where it follows
// a colon it is passed through lowerFirst. needed is the size on the disk, declared the plain sum
// of the data that blockRounding compares it with.
QString packTakes(qint64 needed, qint64 declared, qint64 entries, qint64 blockSize)
{
    return QStringLiteral("The modpack takes %1 once extracted%2")
        .arg(Texts::describeSize(needed), blockRounding(needed, declared, entries, blockSize));
}

// With the button of the window that chooses the Minecraft folder.
QString linuxDiskOrRename(const QString &what)
{
    // The argument names what is to be renamed, as in "one of them" or "that file"; the button is
    // named because the player has to use it to choose the other folder.
    return LinuxDisk + QStringLiteral(" (%1), or ask the pack's publisher to rename %2, ").arg(Chooser, what);
}

// A mounted folder in the way of the swap, which never enters it.
QString mountedThere(const QString &untouched)
{
    // Starts in lower case, since it follows "... is a mount point: ", and ends after a full stop
    // and a blank, so the caller's advice starts a new sentence. The argument is the object of
    // "has not touched": "it" for the mods folder itself, "anything" for a mount further inside.
    return QStringLiteral("another disk or a shared folder is mounted there. The installer replaces the mods folder "
                          "as a whole and never deletes inside a mounted folder, so it has not touched %1. ")
        .arg(untouched);
}

QString keptWhole(const QString &kept)
{
    return QStringLiteral("your old mods are kept, whole, in %1").arg(kept);
}

// The old mods kept aside whole when no mods folder could be left.
QString noModsFolder(const QString &kept)
{
    return QStringLiteral("So there is no mods folder now: ") + keptWhole(kept);
}

QString putBackFirst(const QString &what)
{
    // Left without a full stop, because overlayKeptAside adds a condition to it and
    // oldModsKeptAside an alternative.
    return QStringLiteral("When the installer runs again, it puts %1 back as your mods folder before anything else")
        .arg(what);
}

QString checkMayChange(const QString &folder)
{
    return QStringLiteral("Check that you may change %1 and that its disk works, ").arg(folder);
}

// The folder that holds path, by its name alone.
QString folderOf(const QString &path)
{
    // Works on the string alone and does not ask the disk. "/home/a/mods" gives "/home/a". A name
    // without a slash lies in the current folder, hence ".", and "/mods" gives "/", where cutting
    // at the slash would leave an empty string.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// The reason follows the word "started" directly, so it has to bring its own separator: ": it is
// not installed..." or " (...)".
QString unzipNotStarted(const QString &program, const QString &why)
{
    return QStringLiteral("The program \"%1\", which extracts the modpack, could not be started%2. ").arg(program, why);
}

} // namespace

namespace Texts {

QString withRetry(const Failure &failure, Retry retry)
{
    // Advice made with told() is complete, so nothing may be added, whatever its last character
    // is.
    if (!failure.awaitsRetry)
        return failure.text;
    const QString &text = failure.text;
    // Starts in lower case because it usually continues a sentence; the last return below
    // capitalises it. For a new start the longer wording is chosen by searching the whole text for
    // "Minecraft folder" or "download URL", so rewording an explanation or its advice can change
    // which of the two the player gets.
    QString again = retry == Retry::PressAgain ? QStringLiteral("press %1 again.").arg(installButton())
                                               : QStringLiteral("start the installer again.");
    // After the install the window offers only Close Installer, and the next
    // one opens with the default folder and URL: a folder or URL chosen in
    // this one would be lost, so the advice says where to choose it.
    if (retry == Retry::StartAgain
        && (text.contains(QLatin1String("Minecraft folder"), Qt::CaseInsensitive)
            || text.contains(QLatin1String("download URL"))))
        again = QStringLiteral("start the installer again; it opens with the default Minecraft folder and download "
                               "URL, so choose yours in it before you press %1.")
                    .arg(installButton());
    // Must be tested before the plain blank below, since these endings also end in a blank and
    // would otherwise lose their "then": "Free up space on it, " has to become "Free up space on
    // it, then press Update / Install again."
    if (text.endsWith(QLatin1String(", ")) || text.endsWith(QLatin1String("; ")))
        return text + QStringLiteral("then ") + again;
    // Reached by endings such as "Then ", " and " or "when you ", which already lead into the
    // verb. A text that ends in a full stop must not carry a stray blank, or the call to try again
    // would follow it in lower case.
    if (text.endsWith(QLatin1Char(' ')))
        return text + again;
    // A sentence of its own, also below unzip's quoted lines.
    return text + (text.endsWith(QLatin1Char('\n')) ? QString() : QStringLiteral(" ")) + again.at(0).toUpper()
        + again.mid(1);
}

// The last step for a text shown in a box. It completes the failure by withRetry and, where the
// mods are untouched, closes with the sentence that says so. The caller must know that nothing was
// changed; nothing here can tell.
QString forBox(const Failure &failure, Retry retry, bool modsUnchanged)
{
    // The block of unzip's messages ends in line breaks and can be the last thing in a told text.
    // They are trimmed before the ending is looked at, or the test for a full stop below would see
    // a line break.
    QString text = withRetry(failure, retry).trimmed();
    if (!modsUnchanged)
        return text;
    // The added sentence needs a finished one before it, so a full stop is put in unless the text
    // already closes with a full stop, an exclamation mark or a question mark.
    if (!text.endsWith(QLatin1Char('.')) && !text.endsWith(QLatin1Char('!')) && !text.endsWith(QLatin1Char('?')))
        text.append(QLatin1Char('.'));
    return text + QLatin1Char(' ') + Unchanged;
}

// Counts in powers of 1000, not 1024, and shows three significant digits at most without trailing
// zeros. Below 1000 the number of bytes is exact.
QString describeSize(qint64 bytes)
{
    // Callers use a negative number for a size they do not know, so it must not be printed as a
    // number.
    if (bytes < 0)
        return QStringLiteral("an unknown amount");
    if (bytes < 1000)
        return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
    static const char *const units[] = { "kB", "MB", "GB", "TB", "PB", "EB" };
    double value = double(bytes) / 1000;
    int unit = 0;
    // The limit is 999.5, not 1000, because values this large are shown without decimals and would
    // round up to "1000 kB". 999,600 bytes are 999.6 kB, so they go one unit further to 0.9996 and
    // come out as "1 MB". The test on unit keeps the index inside the table; the largest qint64 is
    // about 9.22 EB.
    while (value >= 999.5 && unit + 1 < int(std::size(units))) {
        value /= 1000;
        ++unit;
    }
    // Three significant digits, as a file manager shows them: 1.5 GB, 12.3 MB, 312 MB.
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    // The limits 9.995 and 99.95 are where rounding would add a digit: 9,996 bytes are 9.996 kB,
    // which takes one decimal, prints as "10.0" and is then cut to "10 kB". QString::number writes
    // a point whatever the locale is, which the trimming below relies on.
    QString number = QString::number(value, 'f', decimals);
    // Zeros are cut only behind a decimal point; without this test "300" would shrink to "3".
    // 1,500 bytes go from "1.50" to "1.5 kB", and 2,000 from "2.00" to "2.", whose point is
    // removed last.
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char('.')))
            number.chop(1);
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

// The window.

QString windowTitle()
{
    return QStringLiteral("Quorvane Mod Installer");
}

// withRetry and the advice for a new start quote this text to tell the player what to press, so a
// change here changes those sentences as well.
QString installButton()
{
    return QStringLiteral("Update / Install");
}

QString unzippingButton()
{
    return QStringLiteral("Unzipping...");
}

QString confirmationTitle()
{
    return QStringLiteral("Confirm install options...");
}

// Both values are shown exactly as passed, so whatever of the URL is not to appear on the screen
// must be taken out before the call. They are filled in by one arg call, so percent signs in an
// encoded URL are not mistaken for places to fill.
QString confirmation(const QString &installPath, const QString &shownUrl)
{
    return QStringLiteral("YOU MUST HAVE FABRIC INSTALLED PRIOR TO USING THIS INSTALLER\nInstall to: %1\n\nGrab "
                          "mods.zip from: %2\nThis installer will DELETE YOUR EXISTING MODS DIRECTORY. Back it up "
                          "if you care about it beforehand!")
        .arg(installPath, shownUrl);
}

QString failedTitle()
{
    return QStringLiteral("Install failed");
}

QString errorTitle()
{
    return QStringLiteral("Error");
}

QString completedTitle()
{
    return QStringLiteral("Completed");
}

QString completed()
{
    return QStringLiteral("The installer has successfully finished. You may now close the installer and launch "
                          "Minecraft!");
}

QString leftBehindTitle()
{
    return QStringLiteral("Old mods left behind");
}

QString cleanupTitle()
{
    return QStringLiteral("Failed to cleanup!");
}

QString archiveNotRemoved(const QString &archivePath)
{
    // What to do follows the fixed first sentence: the file left there stops
    // the next installation until it is gone.
    return QStringLiteral("Slight error - unable to cleanup after ourselves and could not remove leftover downloaded "
                          "zip file located at %1. It is the installer's own download: delete it before you install "
                          "again, since the installer does not replace a file there.")
        .arg(archivePath);
}

QString wrongFormatTitle()
{
    return QStringLiteral("Wrong format");
}

QString wrongFormat()
{
    return QStringLiteral("The downloaded file appears to not exist - or is more likely just not named mods.zip -> "
                          "you either downloaded a bad file or Dravik named his file wrong. Tell him to fix it!!");
}

// Only two kinds use the extra arguments: error is read for Unreadable, modsPath for InsideMods.
// For the others their values do not matter.
Failure localFileRefused(LocalFileFault fault, const QString &path, int error, const QString &modsPath)
{
    // Has no default, so a compiler that checks enumerations can point out a kind without a case.
    // InsideMods leaves the switch for the return below it, which also gives a value without a
    // case a text to return.
    switch (fault) {
    case LocalFileFault::Missing:
        return retry(QStringLiteral("There is no file %1, which the download URL names. ").arg(path) + CheckPath
            + QStringLiteral(" (a file your browser saved is usually in your Downloads folder), "));
    case LocalFileFault::Unreadable:
        return retry(
            QStringLiteral("The file %1, which the download URL names, cannot be read: %2. ").arg(path, reason(error))
            + CheckPath + QStringLiteral(" and that you may read that file, "));
    case LocalFileFault::Folder:
        return retry(
            QStringLiteral("%1, which the download URL names, is a folder, not the modpack's archive. ").arg(path)
            + PutArchivePath);
    case LocalFileFault::NotRegular:
        return retry(QStringLiteral("%1, which the download URL names, is not a regular file but a named pipe, a "
                                    "device or a socket, so it is not the modpack's archive. ")
                         .arg(path)
            + PutArchivePath);
    case LocalFileFault::Empty:
        return retry(QStringLiteral("The file %1, which the download URL names, is empty, so it is not the modpack's "
                                    "archive. Fetch the modpack again, ")
                         .arg(path));
    case LocalFileFault::MadeUp:
        return retry(QStringLiteral("The file %1, which the download URL names, is not stored on any disk: the system "
                                    "makes up its contents as it is read, as it does for the files below /proc and "
                                    "/sys, so it is not the modpack's archive. ")
                         .arg(path)
            + PutArchivePath);
    case LocalFileFault::InsideMods:
        break;
    }
    // The path must be changed as well as the file moved, because the URL still names the old
    // place; hence the text ends in PutNewPath, which also lets withRetry go on with "then".
    return retry(QStringLiteral("The file %1, which the download URL names, is inside the mods folder %2, which the "
                                "installation replaces: it would be deleted with your old mods. Move it out of that "
                                "folder ")
                     .arg(path, modsPath)
        + PutNewPath);
}

Failure urlNotValid(const QString &qtError)
{
    // Qt's reason goes on with the URL as typed, its password and all.
    const qsizetype source = qtError.indexOf(QLatin1String("; source was"));
    // Quotes only what stands before the marker. Where the marker is missing, or nothing stands
    // before it, no reason is shown at all rather than Qt's full text, since that could contain
    // the URL.
    const QString reason = source > 0 ? QStringLiteral(" (%1)").arg(qtError.left(source)) : QString();
    return retry(QStringLiteral("The download URL is not a valid address%1. Correct it and ").arg(reason));
}

Failure localFileIsArchive(const QString &path, const QString &archivePath)
{
    // The names are compared as strings. Equal ones need no explanation; where they differ, the
    // sentence adds which file the URL's path comes to, so the player can see why moving it
    // matters.
    const QString same = path == archivePath ? QString() : QStringLiteral("which is %1, ").arg(archivePath);
    return retry(QStringLiteral("The download URL names %1, %2the file the installer saves the downloaded modpack as, "
                                "so it cannot install from it. Move that file to another folder (your Downloads "
                                "folder, for example) ")
                     .arg(path, same)
        + PutNewPath);
}

Failure localFileNotRead(const QString &path, const QString &qtError)
{
    return retry(QStringLiteral("The file %1, which the download URL names, could not be read (%2). Check that file, ")
                     .arg(path, qtError));
}

Failure localFileCutShort(const QString &path, qint64 read, qint64 size)
{
    // The counts are given in exact bytes, not by describeSize: 1,600,000,000 of 1,600,000,512
    // bytes would otherwise read as "1.6 GB of 1.6 GB" and hide the difference.
    return retry(QStringLiteral("The file %1, which the download URL names, could not be read to its end: %2 of its "
                                "%3 bytes were read. Check that file and the disk it is on, ")
                     .arg(path, QString::number(read), QString::number(size)));
}

Failure transferBrokeOff(const QString &server, const QString &qtError, qint64 arrived, qint64 total)
{
    // The address led to the pack, so it is not the thing to check. A
    // length below what arrived counts a compressed transfer: not shown.
    const QString of = total >= arrived ? QStringLiteral(" of %1").arg(describeSize(total)) : QString();
    // The total follows the amount without a blank because it brings its own: 12,300,000 of
    // 1,600,000,000 bytes reads "after 12.3 MB of 1.6 GB of the modpack had arrived". With a total
    // of -1, or one below what arrived, it reads "after 12.3 MB of the modpack had arrived".
    return retry(QStringLiteral("The download from %1 broke off after %2%3 of the modpack had arrived: %4. ")
                     .arg(server, describeSize(arrived), of, qtError)
        + CheckConnection + QStringLiteral("; if it keeps breaking off, %1. Then ").arg(TellPublisher));
}

Failure transferFailed(TransferFault fault, const QString &server, const QString &qtError, double stallSeconds)
{
    // These three fragments are put together before the switch because several kinds share them.
    // Each one ends so that the next sentence, or withRetry, can follow directly: a full stop and
    // a blank, "Then " or "then ".
    const QString failedFrom = QStringLiteral("The modpack could not be downloaded from %1: %2. ").arg(server, qtError);
    const QString ifPublishers = CheckUrlOfPublisher + QStringLiteral(". Then ");
    const QString keepsFailing = QStringLiteral("If it keeps failing, %1. Wait a while, then ").arg(TellPublisher);
    // Separates failures by who can mend them: the player's connection, the address, or the
    // server. Damaged leaves the switch and takes the general text at the end, as would a kind
    // that has no case here.
    switch (fault) {
    case TransferFault::Stalled:
        // The two arg calls are filled in order, the server first and then the number in the
        // lowest place left. A whole number of seconds prints without decimals, 30.0 as "30". The
        // text ends in " and ", so the call to try again becomes part of the advice on the
        // connection.
        return retry(QStringLiteral("The download server %1 sent nothing for %2 seconds, so the download was given "
                                    "up. ")
                         .arg(server)
                         .arg(stallSeconds)
            + CheckConnection + QStringLiteral(" and "));
    case TransferFault::Unreachable:
        return retry(failedFrom + CheckConnectionAndUrl);
    case TransferFault::Untrusted:
        return retry(failedFrom
            + QStringLiteral("The server's identity could not be verified, so nothing was downloaded. Check that the "
                             "download URL is the publisher's and that your computer's date and time are right, "));
    case TransferFault::NotHttps:
        return retry(failedFrom
            + QStringLiteral("The server answered in plain http://, not in https://, so nothing was downloaded. ")
            + CheckUrl + QStringLiteral(": if the publisher gives an http:// address, use that. Then "));
    case TransferFault::NotAWebAddress:
        // For this kind server is expected to hold the address as it is to be shown, not the name
        // of a host, since the text quotes it as the download URL.
        return retry(QStringLiteral(
            "The download URL \"%1\" cannot be downloaded: %2. It must be a web address that "
            "starts with https:// or http://, or the full path of the modpack's archive on "
            "this computer, starting with / (a path that starts with ~ does not work here). Correct it and ")
                         .arg(server, qtError));
    case TransferFault::PasswordRefused:
        return retry(QStringLiteral("The server %1 did not accept the user name and password in the download URL: "
                                    "%2. Check them; if they are the ones the modpack's publisher gave you, tell "
                                    "them. Then ")
                         .arg(server, qtError));
    case TransferFault::NotFound:
        return retry(
            QStringLiteral("The server %1 has no modpack at this address: %2. ").arg(server, qtError) + ifPublishers);
    case TransferFault::Refused:
        return retry(
            QStringLiteral("The server %1 refused to send the modpack: %2. ").arg(server, qtError) + ifPublishers);
    case TransferFault::ServerFault:
        return retry(QStringLiteral("The server %1 had a problem and sent no modpack: %2. ").arg(server, qtError)
            + keepsFailing);
    case TransferFault::Damaged:
        break;
    }
    return retry(failedFrom + QStringLiteral("What the server sent was damaged or incomplete. ") + keepsFailing);
}

Failure passwordWanted(const QString &server, const QString &qtError, const QString &shownExample)
{
    return retry(QStringLiteral("The server %1 asks for a user name and password: %2. If the modpack's publisher gave "
                                "you them, put them in the download URL (%3), ")
                     .arg(server, qtError, shownExample));
}

// Over HTTP anyone on the way could hand over another archive.
Failure insecureRedirect(const QString &server, const QString &shownTarget)
{
    return retry(QStringLiteral("The download server %1 redirected the download to an unencrypted address, %2, which "
                                "the installer does not follow: over an unencrypted connection the modpack could be "
                                "changed on its way to you. ")
                     .arg(server, shownTarget)
        + CheckUrlOfPublisher + QLatin1Char(' ') + TheirServerSendsOn + QStringLiteral("an http:// address. Then "));
}

Failure redirectNotFollowed(const QString &server, const QString &shownTarget)
{
    // The middle part shared by both wordings below. It begins with a comma to close the clause on
    // the target and ends in "sends the download on to ", so each wording has to name the kind of
    // address once more after it.
    const QString notFollowed = QStringLiteral(", so the installer does not follow it. ") + CheckUrlOfPublisher
        + QLatin1Char(' ') + TheirServerSendsOn;
    const QString redirected = QStringLiteral("The download server %1 redirected the download to ").arg(server);
    // An empty target stands for an address that could not be read as one. There is nothing to
    // show then, so the same words take its place in both halves of the sentence.
    if (shownTarget.isEmpty()) {
        const QString invalid = QStringLiteral("an address that is not valid");
        return retry(redirected + invalid + notFollowed + invalid + QStringLiteral(". Then "));
    }
    // A data: URL can hold a whole archive; the box names where it leads.
    const QString target
        = shownTarget.size() > 120 ? shownTarget.left(80) + QStringLiteral("…") + shownTarget.right(20) : shownTarget;
    // A target of up to 120 characters is shown whole. A longer one keeps its first 80 and last 20
    // characters with a mark between them, 101 in all, so a very long address cannot fill the box.
    return retry(redirected + target + QStringLiteral(", which is not a web address (https:// or http://)")
        + notFollowed + QStringLiteral("an address that is not a web address. Then "));
}

Failure passwordNotPassedOn(const QString &server, const QString &shownTarget, const QString &qtError)
{
    // Checking the password would not help here, as it was not sent to the second address. The
    // advice therefore turns to the URL and to the publisher's redirect.
    return retry(QStringLiteral("The download server %1 redirected the download to another address, %2, which asks "
                                "for a user name and password: %3. The installer sends the user name and password in "
                                "the download URL only to the address they were given for, not on to another one. "
                                "%4; if it is the one the modpack's publisher gave you, tell them ")
                     .arg(server, shownTarget, qtError, CheckUrl)
        + TheirServerSendsOn + QStringLiteral("an address that asks for a password. Then "));
}

Failure httpStatusNotOk(const QString &server, const QString &status)
{
    // An answer may come without a status, and an empty one is shown as "missing" so that the
    // parenthesis is not left blank.
    return retry(QStringLiteral("The download server %1 did not send the modpack (HTTP status %2). %3, ")
                     .arg(server, status.isEmpty() ? QStringLiteral("missing") : status, CheckUrl));
}

Failure downloadNotSaved(const QString &folder, const QString &reason)
{
    return retry(QStringLiteral("The downloaded modpack could not be saved in %1: %2. Make room on that disk or check "
                                "that you may write there, ")
                     .arg(folder, reason));
}

Failure downloadBeyondFileSizeLimit(const QString &folder, qint64 packSize, qint64 limit)
{
    // The size of the pack is quoted only where it is known to exceed the limit. An unknown size,
    // passed as a negative number, or one not above the limit would make the first sentence
    // contradict itself, so the second names the limit alone.
    const QString pack = packSize > limit ? QStringLiteral("The modpack is %1, but your session allows no file larger "
                                                           "than %2 (%3)")
                                                .arg(describeSize(packSize), describeSize(limit), FileSizeLimitShown)
                                          : QStringLiteral("The modpack is larger than the largest file your session "
                                                           "allows, %1 (%2)")
                                                .arg(describeSize(limit), FileSizeLimitShown);
    return retry(pack + QStringLiteral(", so the download could not be saved in %1. ").arg(folder) + WithoutLimit);
}

Failure downloadNoRoom(const QString &folder, qint64 packSize, qint64 hadFree)
{
    // The Minecraft folder's disk does not matter here: the download is
    // always saved in the home.
    const QString full = QStringLiteral("The downloaded modpack could not be saved in %1: the disk that holds it is "
                                        "full. ")
                             .arg(folder);
    // The shortfall can be told only where the pack is larger than what was free: 1.6 GB with 1.2
    // GB free asks for 400 MB. Otherwise, also with a negative size for an unknown one, the
    // difference would mean nothing and the general advice below is given.
    if (packSize > hadFree)
        return retry(full
            + QStringLiteral("The modpack is %1, and that disk had only %2 free for it. Free up at least %3 on it, ")
                  .arg(describeSize(packSize), describeSize(hadFree), describeSize(packSize - hadFree)));
    return retry(
        full + QStringLiteral("It had %1 free for the modpack. Free up space on it, ").arg(describeSize(hadFree)));
}

Failure downloadUnreadable(const QString &archivePath, const QString &reason)
{
    return told(QStringLiteral("The downloaded modpack at %1 cannot be read: %2.").arg(archivePath, reason));
}

// The installation.

// Advice that fits what the system said, for the folder the player knows.
Failure systemError(int error, const QString &where, const DiskSpace &space)
{
    // Turns an errno into advice the player can act on. Each text is retry advice, so callers can
    // put their own explanation in front of it and still have the call to try again added by
    // withRetry. space is read for ENOSPC only.
    switch (error) {
    case ENOSPC: {
        // ENOSPC is reported both for a lack of blocks and for a lack of file entries. Some file
        // systems have no fixed number of entries and report 0 in all and 0 free, so filesTotal
        // has to be above 0 before 0 free entries count as the reason.
        if (space.known && space.filesTotal > 0 && space.filesFree == 0)
            return retry(noMoreFiles(where) + inodesUsedUp(space.bytesFree) + QStringLiteral(". ") + DeleteUnneeded);
        // An unknown amount is passed on as -1, which makes fullDisk leave it out instead of
        // claiming that nothing is free.
        return retry(fullDisk(where, space.known ? space.bytesFree : -1) + QLatin1Char(' ') + FreeUpSpace);
    }
    case EDQUOT:
        return retry(quotaUsed(where) + QLatin1Char(' ') + MoreQuota);
    case EROFS:
        return retry(QStringLiteral("The disk that holds %1 is mounted read-only, so nothing on it can be changed. "
                                    "Mount it for writing (or, if the system did this after disk errors, check the "
                                    "disk first), ")
                         .arg(where));
    case EACCES:
    case EPERM:
        // ownIt covers the owner and the permission bits, but an immutable mark refuses changes
        // even where both are right, so it is added as a further condition to the same sentence.
        return retry(QStringLiteral("You may not change %1 (%2). ").arg(where, reason(error)) + ownIt(where)
            + QStringLiteral(", and that nothing in it is marked immutable (lsattr shows it), "));
    case EIO:
        // Ends in a semicolon, not a full stop, so that withRetry goes on with "then" and the
        // check of the disk stays ahead of the new try.
        return retry(QStringLiteral("The disk that holds %1 reported an input/output error: the disk itself reports "
                                    "faults. Check it (with your system's disk utility or fsck) before trying again, "
                                    "and back up what matters on it; ")
                         .arg(where));
    case ENOENT:
        return retry(QStringLiteral("%1 no longer exists: something else removed or moved it meanwhile. Check that it "
                                    "is there, ")
                         .arg(where));
    default:
        return retry(
            QStringLiteral("The installer could not work with %1: %2. Solve that first, ").arg(where, reason(error)));
    }
}

Failure fileOperationFailed(int error)
{
    return retry(QStringLiteral("A file operation failed (%1). Check the Minecraft folder and your home folder, ")
                     .arg(reason(error)));
}

Failure archiveFolderMissing(const QString &folder)
{
    return retry(QStringLiteral("The folder %1, where the installer saves the downloaded modpack, does not exist "
                                "or is not a folder. Check that your home folder is there, ")
                     .arg(folder));
}

Failure homeNameNotUtf8(const QString &shown)
{
    return retry(QStringLiteral("The name of your home folder, %1 (its bytes read as Latin-1), is not in UTF-8, and "
                                "the installer can only work with paths in UTF-8. Rename the folder to a name in "
                                "UTF-8 (or start the installer with HOME set to such a folder), ")
                     .arg(shown));
}

Failure archiveFolderInMods(const QString &mods, const QString &archiveFolder, bool same)
{
    // The folders being one and the same gets its own sentence, since "holds your home folder"
    // would be wrong for it. Both wordings end in a full stop and a blank because the shared
    // consequence follows.
    const QString where = same
        ? QStringLiteral("The mods folder %1 is your home folder, where the installer saves the downloaded modpack. ")
              .arg(mods)
        : QStringLiteral("The mods folder %1 holds your home folder %2, where the installer saves the downloaded "
                         "modpack. ")
              .arg(mods, archiveFolder);
    return retry(where
        + QStringLiteral("The installer replaces the mods folder as a whole and removes the old one, which would "
                         "remove your home folder and everything in it. Choose the "
                         "Minecraft folder with %1 (the folder that holds the game's mods folder, usually .minecraft "
                         "in your home folder), ")
              .arg(Chooser));
}

Failure otherInstallationRunning(const QString &folder)
{
    return retry(QStringLiteral("Another installation of the modpack is running (in another window of the installer) "
                                "and is using %1. Wait until it has finished, ")
                     .arg(folder));
}

Failure unzipNotInstalled()
{
    return retry(unzipNotStarted(QStringLiteral("unzip"), QStringLiteral(": it is not installed or not on your PATH"))
        + Install);
}

// A template whose place for the path is still open: each use has to call arg before adding
// anything else, or the player would read the bare placeholder.
const QString ArchiveNameUsed
    = QStringLiteral("%1 already exists, and the installer saves the downloaded modpack under that name. ");
const QString MoveArchive = QStringLiteral("Move or rename it, ");

Failure archiveNameTaken(const QString &archivePath)
{
    // The installer cannot tell the player's file from one of its own left behind, so the text
    // explains both and leaves the decision to the player. Deleting is suggested for the
    // installer's own leftover only; MoveArchive at the end suits either.
    return retry(ArchiveNameUsed.arg(archivePath)
        + QStringLiteral("It may be yours (a backup of your mods, for example), so the installer leaves it alone. If "
                         "the installer itself left it there because it could not remove it, you may delete it. ")
        + MoveArchive);
}

Failure archiveMaybeLeftByKilledRun(const QString &archivePath)
{
    // MoveArchive follows "otherwise " here, so its capital has to go. toLower changes the whole
    // text, which is harmless only as long as the constant has no other capital letters.
    return retry(ArchiveNameUsed.arg(archivePath)
        + QStringLiteral("An installation that was stopped before it had finished saved the modpack there, but this "
                         "disk keeps nothing that tells that download from a file of yours put there since, so the "
                         "installer leaves it alone. If you have not put a file of yours there, delete it; otherwise ")
        + MoveArchive.toLower());
}

Failure notTheInstallersRecord(const QString &path, const QString &what)
{
    // what is put after "is" and needs its article, as in "a folder". StoppedBeforeChanging ends
    // in "has left ", which the next fragment completes to "has left it as it is."
    return retry(QStringLiteral("%1 is %2, not the list that the installer keeps under that name of what it makes in "
                                "that folder. ")
                     .arg(path, what)
        + StoppedBeforeChanging
        + QStringLiteral("it as it is. If it is yours, move or rename it; if you do not know it, you may delete it. "
                         "Then "));
}

Failure recordNotWritten(const QString &path, int error, const QString &reason, const DiskSpace &space)
{
    // The advice is about the folder rather than the file: writing the list anew needs room and
    // permission there, and the file itself may not exist yet.
    const QString folder = folderOf(path);
    const QString notWritten
        = QStringLiteral("The installer could not write %1, its list of what it makes in that folder").arg(path);
    // QSaveFile tells no errno; a disk out of file entries still shows
    // space free, which "has room" would send the player to look at.
    const bool noEntriesLeft = space.known && space.filesTotal > 0 && space.filesFree == 0;
    // With no errno given but no file entries left, ENOSPC is passed in its place, so that
    // systemError meets the same condition again and gives the wording about file entries. An
    // errno that is given goes first.
    if (error != 0 || noEntriesLeft)
        return notWritten + QStringLiteral(", and stopped before the step that needed it. ")
            + systemError(error != 0 ? error : ENOSPC, folder, space);
    // Reached when there is neither an errno nor a lack of file entries to go by, so only the text
    // passed as reason can be quoted. Inside this function that name means the parameter, not the
    // function above.
    return retry(notWritten
        + QStringLiteral(": %1. It stopped before the step that needed it. Check that the disk that holds %2 has room "
                         "and that you may write there, ")
              .arg(reason, folder));
}

Failure downloadVanished(const QString &archivePath)
{
    return retry(QStringLiteral("The downloaded modpack could not be saved as %1: the downloaded file was removed "
                                "before it got that name. Check that no other program (a cleaner or a virus "
                                "scanner) removes new files in that folder, ")
                     .arg(archivePath));
}

Failure downloadNotPlaced(const QString &archivePath, int error, const QString &folder, const DiskSpace &space)
{
    // The flag and the ending come from systemError through operator+, so the added sentence must
    // be complete by itself and end in a blank.
    return QStringLiteral("The downloaded modpack could not be saved as %1. ").arg(archivePath)
        + systemError(error, folder, space);
}

Failure locationMissing(const QString &location)
{
    return retry(QStringLiteral("The Minecraft folder %1 does not exist or is not a folder. Choose the folder "
                                "Minecraft uses with %2, ")
                     .arg(location, Chooser));
}

Failure modsNotAFolder(const QString &mods)
{
    return retry(
        QStringLiteral("%1 is not a folder, so the new mods cannot be put there. Move it out of the way, ").arg(mods));
}

Failure modsLinkBroken(const QString &mods, const QString &linked)
{
    return retry(QStringLiteral("%1 is a link to %2, which does not exist, so the new mods cannot be put there. If "
                                "that folder is on another disk, the disk may not be mounted. The installer leaves "
                                "the link as it is. Mount that disk or make the folder, or remove the link to have "
                                "a mods folder of its own here, ")
                     .arg(mods, linked));
}

Failure modsIsMountPoint(const QString &mods)
{
    return retry(QStringLiteral("The mods folder %1 is a mount point: ").arg(mods) + mountedThere(QStringLiteral("it"))
        + QStringLiteral("To share one mods folder between instances, make mods a link to it instead of a mount. "
                         "Unmount it, "));
}

Failure mountInsideMods(const QString &mount, const QString &mods)
{
    // arg on the last fragment fills in that fragment only. The path of the mount was put in
    // before, so each piece keeps its own numbering from %1.
    return retry(QStringLiteral("%1 is a mount point inside your mods folder: ").arg(mount)
        + mountedThere(QStringLiteral("anything")) + QStringLiteral("Unmount it or move it out of %1, ").arg(mods));
}

Failure mountsUnknown(const QString &list, int error, const QString &mods)
{
    return retry(QStringLiteral("The installer could not read %1, the system's list of mounts (%2), so it cannot tell "
                                "whether another disk or a shared folder is mounted inside your mods folder %3. It "
                                "never deletes inside a mounted folder, so it has not touched anything. Make sure "
                                "/proc is mounted, as it is on any running Linux system, ")
                     .arg(list, reason(error), mods));
}

Failure tooManyEntriesForDisk(qint64 entries, const QString &location, qint64 filesFree, qint64 bytesFree)
{
    // Reads, for example, "The modpack holds 5000 files and folders, but the disk that holds ...
    // has room for only 120 more: its file entries (inodes) are used up, although 30 GB of space
    // is free." Naming the free space heads off the objection that the disk is not full.
    return retry(QStringLiteral("The modpack holds %1, but the disk that holds %2 %3: ")
                     .arg(filesAndFolders(entries), location, roomFor(filesFree))
        + inodesUsedUp(bytesFree) + QStringLiteral(". ") + MakeRoomForFiles);
}

Failure tooLargeForDisk(qint64 needed, qint64 declared, qint64 entries, qint64 blockSize, const QString &location,
    qint64 bytesFree, qint64 kept)
{
    // Without kept files the sum is simple: 2 GB needed and 1.5 GB free leave 500 MB to free up.
    if (kept <= 0)
        return retry(packTakes(needed, declared, entries, blockSize)
            + QStringLiteral(", but the disk that holds %1 has only %2 free. ").arg(location, describeSize(bytesFree))
            + freeUpAtLeast(needed - bytesFree));
    // Kept files take no new room, so they are taken off before the shortfall is worked out. With
    // 2 GB needed, 1.5 GB kept and 300 MB free, the other files take 500 MB and the text asks for
    // 200 MB more. Leaving kept out of the last line would ask for 1.7 GB.
    return retry(packTakes(needed, declared, entries, blockSize)
        + QStringLiteral(". %1 of it are files your mods already hold, which stay as they are, but the disk that "
                         "holds %2 has only %3 free for the other %4. ")
              .arg(describeSize(kept), location, describeSize(bytesFree), describeSize(needed - kept))
        + freeUpAtLeast(needed - kept - bytesFree));
}

Failure archiveHoldsOnlyFolders(const QString &archivePath)
{
    return retry(QStringLiteral("The downloaded archive %1 is a ZIP file, but it holds only folders and no files at "
                                "all. If the download URL leads to the modpack, %2; if not, correct it, ")
                     .arg(archivePath, TellPublisher));
}

Failure fileMarkedAsLabel(const QString &archivePath, const QString &name, quint64 size)
{
    // The archive's size is unsigned. One beyond the range of qint64 turns negative in the
    // conversion and is shown as "an unknown amount" instead of a wrong number. The advice is
    // told, since the same pack would be refused again.
    return told(
        QStringLiteral("The downloaded archive %1 marks one of its files, \"%2\" (%3), as the label of a "
                       "disk, as old DOS archivers did. unzip skips such entries and the modpack would lack that "
                       "file, so nothing was installed. %4.")
            .arg(archivePath, Texts::shownName(name), describeSize(qint64(size)), upperFirst(TellPublisher)));
}

Failure linkInPack(const QString &name)
{
    return told(QStringLiteral("The downloaded archive holds a symbolic link (%1). A modpack never needs one, and it "
                               "could point anywhere on your disk, so nothing was installed. %2.")
                    .arg(name, upperFirst(TellPublisher)));
}

namespace {

// fullDisk: where unzip stopped because the disk was full, or empty.
QString grewPastDeclared(const QString &archivePath, qint64 declared, qint64 written, const QString &fullDisk)
{
    // An empty fullDisk means that unzip was not stopped by the disk, and the text says what it
    // wrote; otherwise it names the full disk as what ended the run. The parameter hides the
    // function of the same name here. The text ends in a full stop without a blank, so
    // largerThanDeclared starts its addition with one.
    return QStringLiteral("The files of the modpack grow larger as they are extracted than the downloaded archive %1 "
                          "declares: it declares %2 in all, and unzip %3, as archives built to fill a disk do.")
        .arg(archivePath, describeSize(declared),
            fullDisk.isEmpty() ? QStringLiteral("wrote %1").arg(describeSize(written))
                               : QStringLiteral("had written %1 when the disk that holds %2 was full")
                                     .arg(describeSize(written), fullDisk));
}

// Goes against extracting by hand because the archive would fill the disk in the same way outside
// the installer. Both texts for such archives end in it.
const QString BuiltToFill = NotByHand + QStringLiteral("; tell its publisher.");

} // namespace

Failure largerThanDeclared(const QString &archivePath, qint64 declared, qint64 written)
{
    return told(grewPastDeclared(archivePath, declared, written, QString()) + QStringLiteral(" Nothing was installed. ")
        + BuiltToFill);
}

Failure treeLacksFiles(const QString &archivePath, qint64 files, qint64 written, const QString &program)
{
    // The first arg call fills %1 and %2 with the two names in one pass; the numbers then go to
    // the lowest places left, written to %3 and files to %4. Swapping the last two calls would
    // swap the counts.
    return retry(QStringLiteral("unzip (%1) reported that it had extracted the downloaded archive %2, but it wrote "
                                "only %3 of the %4 files the archive holds, so nothing was installed. That program "
                                "may not be the usual unzip: make sure that the first unzip on your PATH is the one "
                                "of the unzip package (on Debian or Ubuntu: sudo apt install unzip), ")
                     .arg(program, archivePath)
                     .arg(written)
                     .arg(files));
}

// Every folder the installer extracted has the owner's permissions by then,
// so what stops the check is the system's: open files, the disk, a tree
// changed meanwhile.
Failure extractedFolderUnreadable(const QString &name, int error, const QString &where, const DiskSpace &space)
{
    const QString what = QStringLiteral("The installer could not check the extracted folder %1 (%2), so nothing was "
                                        "installed. ")
                             .arg(name, reason(error));
    // Takes out the errors that are about the session or about other programs, for which
    // systemError would only say that the installer could not work with the folder. The rest go to
    // systemError, which knows the disk.
    switch (error) {
    case EMFILE:
        // The installer's own share of open files, which other programs do
        // not take from.
        return retry(what
            + QStringLiteral("The installer had as many files open as your session lets one program "
                             "open (\"ulimit -n\" shows it): raise that limit, "));
    case ENFILE:
        // This limit is shared by the whole system, unlike the one above, so closing other
        // programs does help. The advice follows a colon and so starts in lower case.
        return retry(what + QStringLiteral("Too many files are open: ") + lowerFirst(CloseOthers));
    case ESTALE:
        return retry(what + QStringLiteral("Something else changed the extracted files meanwhile: stop it, "));
    case ENOMEM:
        return retry(what + CloseOthers);
    default:
        return what + systemError(error, where, space);
    }
}

Failure nameNotRestored(const ExtractionFault &failure)
{
    // EEXIST means that the right name is already taken by another entry of the same pack. A new
    // try would meet the same clash, so this text is told, while the others are left for the
    // player to solve and try again.
    if (failure.error == EEXIST)
        return told(
            QStringLiteral("The modpack holds two entries that come to the same name, \"%1\", once their "
                           "names are read as the archivers that made them meant (one of them made on Windows), "
                           "so nothing was installed. %2.")
                .arg(failure.name, upperFirst(TellPublisher)));
    return retry(QStringLiteral("The modpack holds a name that unzip wrote wrongly (\"%1\"), and the installer could "
                                "not give it its right name: %2. Nothing was installed. Check that you may change "
                                "the Minecraft folder and that its disk works, ")
                     .arg(failure.name, reason(failure.error)));
}

namespace {

QString overlay(const QString &mods, const QString &stuck, int stuckError)
{
    // The sentence is complete but without a blank after it; overlayKeptAside starts its own part
    // with one.
    return QStringLiteral("The mods folder %1 lies in the lower, read-only layer of an overlay file system, so the "
                          "installer had to empty it in place, and %2 could not be removed (%3).")
        .arg(mods, stuck, reason(stuckError));
}

} // namespace

Failure overlayKeptAside(const QString &mods, const QString &stuck, int stuckError, const QString &kept)
{
    // The promise to put the copy back holds only once the stuck entry can be removed, so that
    // condition is joined to putBackFirst, which is left open for it. The same entry is named
    // again in the advice, because it is what the player has to deal with.
    return retry(overlay(mods, stuck, stuckError)
        + QStringLiteral(" So the mods folder is incomplete now, and a whole copy of your old mods is kept in %1. ")
              .arg(kept)
        + putBackFirst(QStringLiteral("that copy"))
        + QStringLiteral(", once %1 can be removed. Check that you may change everything in it, ").arg(stuck));
}

Failure oldModsKeptAside(const QString &mods, int error, int putBackError, const QString &kept)
{
    // Two errors are shown because two steps failed: putting the new folder in place, and then
    // moving the old one back. The player is offered both ways to recover, waiting for the next
    // run or renaming the folder by hand.
    return retry(QStringLiteral("The new mods could not be put in place as %1 (%2), and your old mods could not be "
                                "moved back there (%3). ")
                     .arg(mods, reason(error), reason(putBackError))
        + noModsFolder(kept) + QStringLiteral(". ") + putBackFirst(QStringLiteral("them")) + QStringLiteral("; ")
        + QStringLiteral("you may also ") + RenameYourself + QStringLiteral(". ") + checkMayChange(folderOf(mods)));
}

Failure interruptedSwapNotUndone(const QString &mods, int error, const QString &kept)
{
    // noModsFolder has no final punctuation, so here it can go on with the offer to rename the
    // folder, as the second half of the same sentence.
    return retry(EarlierRunStopped
        + QStringLiteral("putting your old mods back as %1 failed (%2). ").arg(mods, reason(error)) + noModsFolder(kept)
        + QStringLiteral("; you may ") + RenameYourself + QStringLiteral(". ") + checkMayChange(folderOf(mods)));
}

Failure interruptedSwapModsRemade(const QString &mods, const QString &kept)
{
    // Neither folder can be chosen for the player: one holds the old mods, the other has files put
    // there since. The last arg call fills in both paths again, so the hint on renaming names the
    // two folders in full.
    return retry(EarlierRunStopped
        + QStringLiteral("since then a new mods folder with files in it has been made at %1. ").arg(mods)
        + upperFirst(keptWhole(kept)) + QStringLiteral(". ") + StoppedBeforeChanging
        + QStringLiteral("both as they are: keep what you want of them in one of the two folders and remove the other "
                         "(or rename %2 to mods once %1 is gone), ")
              .arg(mods, kept));
}

QString oldModsLeft(const QString &stuck, int error, const QString &keptIn)
{
    // Returns a plain string, not a Failure: the new mods are in place, so there is nothing to try
    // again and withRetry has no part in it. The variable hides the function told inside this
    // function.
    const QString told
        = QStringLiteral("The new mods are in place, but some of the old ones could not be removed: %1 (%2). ")
              .arg(stuck, reason(error));
    // Files of another user's (a game once run with sudo leaves root's) go
    // only with that user's rights, and immutable ones only once the mark
    // is gone; the player's own would go at a delete.
    const QString meanwhile = QStringLiteral(" Until then each installation tries again to remove it and leaves what "
                                             "it cannot remove.");
    // Tells the cases apart by errno. EACCES is a matter of whose files they are, so the command
    // removes the folder with other rights. The path is quoted by shellWord, since a blank in it
    // would make the removal command act on other paths.
    if (error == EACCES)
        return told
            + QStringLiteral("They are kept in %1. Some of them are not yours to remove: remove that folder as the "
                             "user who owns them (for example: sudo rm -rf %2).")
                  .arg(keptIn, shellWord(keptIn))
            + meanwhile;
    // EPERM can come from a mark that stops even an administrator, so the marks have to be taken
    // away before the removal. The quoted folder is needed in both commands and is filled in from
    // one argument.
    if (error == EPERM)
        return told
            + QStringLiteral("They are kept in %1. Some of them are protected from removal (marked immutable or "
                             "append-only, which lsattr shows as i or a, or in a folder that lets only their owner "
                             "remove them): take the marks away and remove that folder (for example: sudo chattr -R "
                             "-i -a %2; sudo rm -rf %2).")
                  .arg(keptIn, shellWord(keptIn))
            + meanwhile;
    // For other errors no special rights are known to be needed, so the player is told that
    // deleting the folder is enough and gets no command.
    return told
        + QStringLiteral("They are kept in %1, which you may delete; the next installation tries again to remove it.")
              .arg(keptIn);
}

// The explanations of unzip's failures.

namespace {

// A long message of unzip's keeps its start and its end, each cut between
// words; only a word too long to keep whole (a long name) is cut inside.
QString shortened(const QString &message)
{
    constexpr qsizetype Head = 150;
    constexpr qsizetype Tail = 80;
    constexpr qsizetype WordRoom = 40;
    // The limit lies above what a cut text can reach: at most 150 characters in front, 80 behind
    // and 3 for the mark between them, 233 in all. Cutting therefore makes a message shorter, and
    // since the tail starts at 161 or later, the two parts cannot overlap.
    if (message.size() <= 240)
        return message;
    // Looks backwards from position 150 for a blank and cuts there. A blank before position 110,
    // or none at all (-1), would cost more than 40 characters, so the cut is then made at 150,
    // inside the word.
    qsizetype headEnd = message.lastIndexOf(QLatin1Char(' '), Head);
    if (headEnd < Head - WordRoom)
        headEnd = Head;
    // Starts one character before the last 80, so that a blank just there yields a full tail. In a
    // message of 300 characters the search starts at 219; a blank at 225 lets the tail start at
    // 226. If none is found, -1 + 1 gives 0, and that, like a start beyond 260, falls back to 220.
    qsizetype tailStart = message.indexOf(QLatin1Char(' '), message.size() - Tail - 1) + 1;
    if (tailStart == 0 || tailStart > message.size() - Tail + WordRoom)
        tailStart = message.size() - Tail;
    return message.left(headEnd) + QStringLiteral(" … ") + message.mid(tailStart);
}

// unzip's own last words for the player, the newest last.
QString unzipSaid(const UnzipCause &cause)
{
    // Nothing said gives an empty string, by which compose knows that it has to put in a blank
    // itself.
    if (cause.said.isEmpty())
        return {};
    // Works on a copy, since the messages are replaced by their shortened forms while the cause
    // itself is const.
    QStringList said = cause.said;
    for (QString &message : said)
        message = shortened(message);
    // Shows by a line of its own that there were messages before these. It is added after the
    // loop, so it is not treated as one of them.
    if (cause.earlier)
        said.prepend(QStringLiteral("…"));
    // The blank line at the end sets the advice off from the quotation. It also matters to
    // withRetry, which puts no extra blank after a line break when nothing else follows.
    return QStringLiteral("\n\nunzip reported:\n") + said.join(QLatin1Char('\n')) + QStringLiteral("\n\n");
}

// The frame of nearly all the texts on unzip: what happened, then unzip's own words, then the
// advice. what has to be a finished sentence without a blank at its end, because the separator is
// chosen here.
Failure compose(const QString &what, const UnzipCause &cause, const Failure &todo)
{
    const QString quoted = unzipSaid(cause);
    // Advice without words, as from retry(QString()), must not get the separating blank: withRetry
    // would take a text ending in a blank for an unfinished sentence and go on in lower case after
    // the full stop.
    if (todo.text.isEmpty())
        return { what + quoted, todo.awaitsRetry };
    return what + (quoted.isEmpty() ? QStringLiteral(" ") : quoted) + todo;
}

// An archive that ends too soon: cut in the transfer, or, where all that
// was announced arrived, before it was sent, which a new download repeats.
Failure cutArchive(const UnzipCause &cause, const QString &ends, const QString &arrived)
{
    // ends completes the words "it ends ..." and arrived adds an optional amount, which only the
    // wording for a broken transfer uses. The sentence is left open because the two branches go on
    // differently.
    const QString what = QStringLiteral("The file downloaded as %1 is not a complete ZIP archive: it ends %2")
                             .arg(cause.archivePath, ends);
    // A confirmed length, 0 or more, means that all the announced bytes came in, so the transfer
    // is not to blame and the advice turns to the source. A negative one leaves a cut transfer as
    // the likely reason.
    if (cause.confirmedLength >= 0)
        return compose(what
                + QStringLiteral(", although all %1 that the download announced arrived. The archive was already "
                                 "incomplete where it came from.")
                      .arg(describeSize(cause.confirmedLength)),
            cause, cutAtItsSource());
    return compose(what + arrived + QStringLiteral(", so the transfer was probably cut off."), cause, cutOff());
}

// "SIGKILL" and so on; empty for a number the C library has no name for.
QString signalName(int number)
{
    // The C library's function gives the short name without its prefix, "KILL" for 9, and a null
    // pointer for a number it does not know, which has to be tested before the text is converted.
    const char *const name = ::sigabbrev_np(number);
    return name ? QStringLiteral("SIG") + QString::fromLatin1(name) : QString();
}

QString whichSignal(int number)
{
    // Gives "(signal 9, SIGKILL)", or "(signal 50)" where there is no name. The number is made a
    // string first so that both values can go into one arg call.
    const QString name = signalName(number);
    return name.isEmpty() ? QStringLiteral("(signal %1)").arg(number)
                          : QStringLiteral("(signal %1, %2)").arg(QString::number(number), name);
}

QString stoppedBefore(int signal)
{
    return QStringLiteral("The program \"unzip\" was stopped %1 before it had extracted the modpack")
        .arg(whichSignal(signal));
}

// The methods that unzip lacks, by the number the archive stores; empty
// for those it reads, where a failure has another reason.
QString methodName(int method)
{
    // The numbers are those the ZIP format assigns. An empty result tells the function method
    // below to keep its general wording, since naming a method that unzip reads would give a false
    // reason. Numbers without a name here are shown as they are, such as "method 94".
    switch (method) {
    case 0: // stored
    case 1: // shrunk
    case 2: // reduced, 4 factors
    case 3:
    case 4:
    case 5:
    case 6: // imploded
    case 8: // Deflate
    case 9: // Deflate64
    case 12: // bzip2
        return {};
    case 14:
        return QStringLiteral("LZMA");
    case 93:
        return QStringLiteral("Zstandard");
    case 95:
        return QStringLiteral("XZ");
    case 96:
        return QStringLiteral("JPEG");
    case 97:
        return QStringLiteral("WavPack");
    case 98:
        return QStringLiteral("PPMd");
    case 99:
        return QStringLiteral("AES encryption");
    default:
        return QStringLiteral("method %1").arg(method);
    }
}

Failure pathTooLong(const UnzipCause &cause)
{
    const qint64 size = cause.bytes;
    // The length is shown exactly only below 4095; from there on the text says "4095 or more".
    const QString what
        = QStringLiteral("The modpack holds a file whose path is too long to be extracted: \"%1\" "
                         "(%2 bytes). Linux takes at most 4096 bytes for a whole path, the Minecraft "
                         "folder's included, and 255 bytes for one name in it.")
              .arg(Texts::shownName(cause.name), size < 4095 ? QString::number(size) : QStringLiteral("4095 or more"));
    // room is what the pack's path leaves for the folder's own path. With fewer than 2 bytes not
    // even a slash and one letter fit, so a shorter Minecraft folder cannot help and the text is
    // told as a fault of the pack.
    if (cause.room < 2)
        return compose(
            what, cause, told(QStringLiteral("No Minecraft folder can hold it, so ") + lowerFirst(FaultInPack)));
    // Changing the pack comes first because it helps all its players; the folder is the way round
    // it. The text gives both the bytes a folder's path may take and those the present one takes,
    // so the player can see how much shorter it has to be.
    return compose(what, cause,
        retry(QStringLiteral("%1. A Minecraft folder with a shorter path helps only where the pack's own path fits: "
                             "this one fits below a Minecraft folder whose path takes at most %2 bytes (%3 takes %4). "
                             "To use such a folder, choose it with %5, ")
                  .arg(upperFirst(TellPublisher), QString::number(cause.room), Texts::shownName(cause.location),
                      QString::number(cause.locationBytes), Chooser)));
}

Failure method(const UnzipCause &cause)
{
    // A negative number means that the method is not known. The variable hides the function's own
    // name, so method here is the text, and cause.method the number.
    const QString method = cause.method >= 0 ? methodName(cause.method) : QString();
    const QString which
        = cause.name.isEmpty() ? QString() : QStringLiteral(" (\"%1\")").arg(Texts::shownName(cause.name));
    // The most general wording, kept when nothing better is known. The tests below go from the
    // most specific reason down, and each wording starts with "are" to follow "Files in the
    // modpack".
    QString how = QStringLiteral("are compressed with a method that unzip cannot read");
    // AES is tested before the encrypted flag, because an AES entry is encrypted as well and would
    // otherwise be described as strong encryption. Method 14 without encryption reads "are
    // compressed with LZMA, a method that unzip cannot read"; method 8 with the flag set takes the
    // wording for strong encryption.
    if (method == QLatin1String("AES encryption"))
        how = QStringLiteral("are encrypted with AES, which unzip cannot read");
    // unzip reads the old ZIP encryption (and asks for its password): an
    // encrypted file it skips holds the newer "strong" encryption.
    else if (cause.encrypted)
        how = QStringLiteral("are encrypted with the newer strong ZIP encryption, which unzip cannot read");
    else if (!method.isEmpty())
        how = QStringLiteral("are compressed with %1, a method that unzip cannot read").arg(method);
    return compose(QStringLiteral("Files in the modpack%1 %2. unzip reads the standard ZIP methods (Deflate, "
                                  "Deflate64, bzip2), not newer ones such as LZMA, PPMd, XZ or Zstandard, nor AES "
                                  "encryption, which 7-Zip and WinZip can write.")
                       .arg(which, how),
        cause,
        told(askForPack(QStringLiteral("saved with the standard Deflate method (in 7-Zip: archive format zip, "
                                       "compression method Deflate)"))));
}

QString fileOrFolder(const UnzipCause &cause)
{
    return cause.folder ? QStringLiteral("a folder") : QStringLiteral("a file");
}

// unzip could not create an entry, and the system's reason why.
QString createFailed(const QString &could, const UnzipCause &cause)
{
    // The first argument is the whole verb, "could not" or "was not allowed to", so that a refusal
    // and any other failure share one sentence.
    return QStringLiteral("unzip %1 create \"%2\" in %3 (%4), so the modpack could not be extracted.")
        .arg(could, cause.name, cause.location, cause.reason);
}

QString quotedNames(const QStringList &names, const QString &separator)
{
    // Each name gets its own quotation marks before joining, so a name with a comma or a blank in
    // it can still be told from its neighbours. The separator is the caller's: " and " for a
    // clash, ", " for a list.
    QStringList quoted;
    for (const QString &name : names)
        quoted.append(QStringLiteral("\"%1\"").arg(name));
    return quoted.join(separator);
}

} // namespace

// Which fields of the cause count depends on its kind, and some change their meaning with it:
// bytes is the size of a file for one kind, the length of a path or a count of characters for
// another. A new kind has to agree with the code that fills in the cause on what each field holds.
Failure forCause(const UnzipCause &cause)
{
    using Kind = UnzipCause::Kind;
    const QString &archivePath = cause.archivePath;
    const QString &installLocation = cause.location;
    const QString &where = cause.where;
    const QString notStarted = unzipNotStarted(cause.program, QStringLiteral(" (%1)").arg(cause.startError));
    // ExitCode leaves the switch for the general text at the end, as would a kind without a case.
    // There is no default, so that a compiler checking enumerations can point out a kind left out.
    switch (cause.kind) {
    case Kind::NoProcessLeft:
        // The three kinds where unzip did not start use retry directly instead of compose: a
        // program that never ran has said nothing to quote.
        return retry(notStarted
            + QStringLiteral("The system let no new program start: too many processes are running for your user. ")
            + CloseOthers
            + QStringLiteral("or have your user's limit on processes raised (\"ulimit -u\" shows it) and log out "
                             "and in again, "));
    case Kind::NoMemoryToStart:
        return retry(
            notStarted + QStringLiteral("The system had no memory left to start a new program. ") + CloseOthers);
    case Kind::NotInstalled:
        return retry(notStarted + Install);
    case Kind::Killed:
        return compose(stoppedBefore(cause.number)
                + QStringLiteral(". The system does this when the computer runs out of memory, and other programs can "
                                 "do it too."),
            cause, retry(CloseOthers));
    case Kind::FileSizeSignal:
        return compose(QStringLiteral("The program \"unzip\" was stopped %1 because a file in the modpack is larger "
                                      "than the largest file the installer may write (a limit set for your "
                                      "session; %2).")
                           .arg(whichSignal(cause.number), FileSizeLimitShown),
            cause, retry(WithoutLimit));
    case Kind::Crashed:
        return compose(QStringLiteral("The program \"unzip\" crashed %1 while extracting the modpack. The downloaded "
                                      "archive may be damaged in a way that unzip cannot cope with.")
                           .arg(whichSignal(cause.number)),
            cause, tellPublisherAfterRedownload());
    case Kind::Stopped:
        // There is nothing to advise, only to try again. The empty retry keeps the flag without
        // adding words, and withRetry then puts its call in a sentence of its own.
        return compose(stoppedBefore(cause.number)
                + QStringLiteral(", for example because the computer is shutting down or another program ended it."),
            cause, retry(QString()));
    case Kind::Unconfirmed:
        // Ends in a full stop without a blank on purpose, so withRetry adds "Press Update /
        // Install again." as a new sentence.
        return retry(QStringLiteral("unzip ended without an error, but the installer could not confirm the result, so "
                                    "nothing was installed."));
    case Kind::PathTooLong:
        return pathTooLong(cause);
    case Kind::CaseOnly:
        return compose(QStringLiteral("The modpack holds files whose names differ only in upper and lower case (%1), "
                                      "and the disk that holds %2 does not tell such names apart, so one would "
                                      "overwrite the other.")
                           .arg(quotedNames(cause.names, QStringLiteral(" and ")), installLocation),
            cause, retry(linuxDiskOrRename(QStringLiteral("one of them"))));
    case Kind::Duplicate:
        return compose(QStringLiteral("The modpack holds the file \"%1\" more than once, so it is not clear which "
                                      "copy belongs in your mods folder.")
                           .arg(cause.name),
            cause, told(FaultInPack));
    case Kind::SameFile:
        // Two reasons lead here, the same name twice or names equal but for case, and the text
        // cannot tell which. It therefore offers both remedies: a disk that tells such names
        // apart, which helps only with the second, and the publisher.
        return compose(QStringLiteral("The modpack holds two entries that would be written to the same file, \"%1\" "
                                      "(the same name twice, or names that differ only in upper and lower case on a "
                                      "disk that does not tell them apart).")
                           .arg(cause.name),
            cause, retry(LinuxDisk + QStringLiteral(", or %1, ").arg(TellPublisher)));
    case Kind::Outside:
        // unzip writes them elsewhere than they say, inside the folder
        // ("x/../y.jar" as "x/y.jar"), so where they would go is no fact.
        return compose(QStringLiteral("The modpack holds entries whose names lead out of their folder (%1), which "
                                      "unzip changes before it writes them. A modpack never needs such names, so it "
                                      "was not installed.")
                           .arg(quotedNames(cause.names, QStringLiteral(", "))),
            cause,
            told(NotByHand + QStringLiteral("; tell its publisher that it holds names that lead out of its folder.")));
    case Kind::EmptyZip:
        return compose(
            QStringLiteral("The downloaded archive %1 is a ZIP file, but it holds no files at all.").arg(archivePath),
            cause,
            retry(QStringLiteral("If the download URL leads to the modpack, %1; if not, correct it, ")
                      .arg(TellPublisher)));
    case Kind::SomeEncrypted:
        return compose(QStringLiteral("Some files in the modpack are protected by a password, so they could not be "
                                      "extracted."),
            cause, told(NoPassword));
    case Kind::ExtraBytes:
        return compose(QStringLiteral("The downloaded archive %1 holds data that does not belong to any of its "
                                      "files, so it may be damaged or may not be the pack the publisher made.")
                           .arg(archivePath),
            cause, tellPublisherAfterRedownload());
    case Kind::Warnings:
        return compose(QStringLiteral("unzip reported problems while extracting the modpack, so the extracted files "
                                      "cannot be trusted to be complete."),
            cause, tellPublisherAfterRedownload());
    case Kind::Overlap:
        // The download is tried once more because damage can look the same, but the advice goes
        // against installing by hand: if the overlap was made on purpose, extracting it elsewhere
        // would do the same harm.
        return compose(QStringLiteral("The downloaded archive %1 is damaged or deliberately malformed: its entries "
                                      "overlap, as in archives built to expand far beyond their size.")
                           .arg(archivePath),
            cause, redownload(lowerFirst(NotByHand) + QStringLiteral(", and tell its publisher.")));
    case Kind::NoExtractionFolder:
        return compose(
            // The folder is the installer's hidden working folder: the
            // player knows the Minecraft folder it was to be made in.
            QStringLiteral("unzip could not create the folder to extract the modpack into, in %1%2.")
                .arg(installLocation, cause.reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(cause.reason)),
            cause,
            retry(QStringLiteral("Make sure that %1 exists, that your user owns it and may write there, ")
                      .arg(installLocation)));
    case Kind::FileAndFolder:
        return compose(QStringLiteral("The modpack holds \"%1\" both as a file (or a link) and as a folder, so it "
                                      "cannot be extracted as it was meant to be.")
                           .arg(Texts::shownName(cause.name)),
            cause, told(FaultInPack));
    case Kind::BadCrc:
        return compose(QStringLiteral("The downloaded archive %1 is damaged: the contents of at least one file in it "
                                      "do not match the checksum the archive holds for them.")
                           .arg(archivePath),
            cause, damagedOnServer());
    case Kind::Damaged:
        return compose(QStringLiteral("The downloaded archive %1 is damaged: unzip found errors in its structure.")
                           .arg(archivePath),
            cause, damagedOnServer());
    case Kind::SplitPart:
        return compose(QStringLiteral("The downloaded archive %1 is only one of several parts that one archive "
                                      "was split into (such as pack.z01, pack.z02 and pack.zip), and unzip extracts "
                                      "only an archive that is whole in one file.")
                           .arg(archivePath),
            cause, told(askForPack(QStringLiteral("in one ZIP file, not split into parts"))));
    case Kind::Encrypted:
        return compose(QStringLiteral("The modpack is encrypted: its files are protected by a password, and the "
                                      "installer installs only packs that anyone can open."),
            cause, told(NoPassword));
    case Kind::OutOfMemory:
        return compose(
            QStringLiteral("unzip ran out of memory while extracting the modpack."), cause, retry(CloseOthers));
    case Kind::CutShort:
        // No amount is given because this archive has its list of files and breaks off in its
        // contents; the Truncated case below ends before that list and says how much arrived.
        return cutArchive(cause, QStringLiteral("in the middle of its contents"), QString());
    case Kind::NotOpened:
        return compose(
            QStringLiteral("The downloaded archive %1 could not be found or opened%2.")
                .arg(archivePath, cause.reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(cause.reason)),
            cause,
            retry(QStringLiteral("Check that the disk that holds it works and that no other program (a cleaner or a "
                                 "virus scanner) removes or locks it, ")));
    case Kind::EmptyFile:
        return compose(
            QStringLiteral("The file downloaded as %1 is empty: the server sent no data instead of the modpack.")
                .arg(archivePath),
            cause, retry(CheckConnectionAndUrl));
    case Kind::WebPage:
        return compose(
            QStringLiteral("The file downloaded as %1 is a web page, not a ZIP archive: the URL leads to a page "
                           "about the modpack rather than to the pack itself.")
                .arg(archivePath),
            cause, retry(QStringLiteral("Check the download URL (it usually ends in .zip) and the server's page, ")));
    case Kind::Truncated:
        return cutArchive(cause, QStringLiteral("before the archive's list of files"),
            QStringLiteral(" (%1 arrived)").arg(describeSize(cause.bytes)));
    case Kind::NotAZip:
        // For this kind reason is not an error but the words for what the file is, put after "is",
        // so it needs its article. Where the file was not recognised it is empty and only the size
        // can be told.
        if (!cause.reason.isEmpty()) {
            return compose(QStringLiteral("The file downloaded as %1 is %2 (%3), not a ZIP archive, the one kind "
                                          "of archive unzip reads.")
                               .arg(archivePath, cause.reason, describeSize(cause.bytes)),
                cause,
                retry(QStringLiteral("Check that the download URL leads to the modpack as a ZIP file (its "
                                     "publisher may offer one), ")));
        }
        return compose(QStringLiteral("The file downloaded as %1 is not a ZIP archive (%2 of something else).")
                           .arg(archivePath, describeSize(cause.bytes)),
            cause, retry(QStringLiteral("Check that the download URL leads to the modpack, ")));
    case Kind::BadOptions:
        // What unzip prints then is its usage; the command is what a report needs.
        return told(
            QStringLiteral("The installer started unzip with options that this version of unzip does not accept "
                           "(%1 %2). This is a fault of the installer: please report it, together with what "
                           "\"unzip -v\" prints.")
                .arg(cause.program, cause.arguments.join(QLatin1Char(' '))));
    case Kind::NoneFound:
        return compose(QStringLiteral("unzip found none of the files it was asked for in the modpack."), cause,
            tellPublisherAfterRedownload());
    case Kind::CreateRefused:
        return compose(createFailed(QStringLiteral("was not allowed to"), cause), cause,
            retry(ownIt(installLocation) + QStringLiteral(", ")));
    // Here bytes holds the number of characters and nameBytes the number of bytes. Where both are
    // equal the second is left out; a name of 130 letters such as "ö", two bytes each in UTF-8,
    // reads "130 characters, 260 bytes in all" and shows why it breaks a limit of 255 bytes.
    case Kind::NameTooLongForDisk:
        // Beyond ASCII a character takes more than a byte: a name of fewer
        // than 255 characters may not fit. Disks formatted for Windows count
        // characters instead, so the disk is named, not every disk.
        return compose(
            QStringLiteral("The modpack holds %1 whose name is too long for the disk that holds %2: \"%3\" "
                           "(%4 characters%5; Linux's disks, such as ext4, take at most 255 bytes in a name).")
                .arg(fileOrFolder(cause), installLocation, Texts::shownName(cause.name), QString::number(cause.bytes),
                    cause.nameBytes == cause.bytes ? QString()
                                                   : QStringLiteral(", %1 bytes in all").arg(cause.nameBytes)),
            cause, told(FaultInPack));
    case Kind::PathTooLongForDisk:
        return compose(QStringLiteral("The modpack holds %1 whose path inside %2 is too long for the disk: "
                                      "\"%3\".")
                           .arg(fileOrFolder(cause), installLocation, Texts::shownName(cause.name)),
            cause, retry(QStringLiteral("Choose a Minecraft folder with a shorter path (%1), ").arg(Chooser)));
    // Choosing another Windows disk would not help, so the advice asks for one with a Linux file
    // system or for a new name. cause.folder decides both the words for the entry and what is to
    // be renamed.
    case Kind::NameDiskCannotStore:
        return compose(QStringLiteral("The modpack holds %1 whose name the disk that holds %2 cannot store: "
                                      "\"%3\". Disks formatted for Windows (FAT32, exFAT, NTFS) do not allow the "
                                      "characters : * ? \" < > | \\ in names, nor a name that ends in a dot or "
                                      "a space.")
                           .arg(fileOrFolder(cause), installLocation, Texts::shownName(cause.name)),
            cause,
            retry(linuxDiskOrRename(cause.folder ? QStringLiteral("that folder") : QStringLiteral("that file"))));
    case Kind::CannotCreate:
        return compose(createFailed(QStringLiteral("could not"), cause), cause,
            retry(QStringLiteral("Check that the disk that holds %1 works and that you may write there, ")
                      .arg(installLocation)));
    case Kind::QuotaUsed:
        return compose(quotaUsed(installLocation), cause, retry(MoreQuota));
    case Kind::OutOfInodes:
        // noMoreFiles ends in a colon, so the next part starts in lower case. The whole names
        // where, the folder whose disk ran out, and not the install location that the texts on
        // names use.
        return compose(noMoreFiles(where)
                + QStringLiteral("the modpack holds %1, but the disk %2, since ")
                      .arg(filesAndFolders(cause.entries), roomFor(cause.filesFree))
                + inodesUsedUp(cause.bytesFree) + QLatin1Char('.'),
            cause, retry(MakeRoomForFiles));
    case Kind::Full:
        // Both numbers are known, so the shortfall can be worked out: 2 GB needed with 1.2 GB free
        // asks for 800 MB. The sentence on the pack follows a colon and is put in lower case for
        // it.
        return compose(isFull(where) + QStringLiteral(": ")
                + lowerFirst(packTakes(cause.needed, cause.declared, cause.entries, cause.blockSize))
                + QStringLiteral(", but the disk has only %1 free.").arg(describeSize(cause.bytesFree)),
            cause, retry(freeUpAtLeast(cause.needed - cause.bytesFree)));
    case Kind::NearlyFull:
        // Here needed minus free gives no useful shortfall, as it is the file system's own
        // bookkeeping that did not fit. The text asks for a twentieth of the pack instead, but at
        // least 1 MiB: 2 GB needed gives 100 MB, while 10 MB would give 500 kB and is raised to
        // "1.05 MB". std::max needs its type spelled out because the two operands differ.
        return compose(isFull(where) + QStringLiteral(": ")
                + lowerFirst(packTakes(cause.needed, cause.declared, cause.entries, cause.blockSize))
                + QStringLiteral(", and the disk had %1 free, too little for what the file system keeps beside the "
                                 "files.")
                      .arg(describeSize(cause.bytesFree)),
            cause, retry(freeUpAtLeast(std::max<qint64>(cause.needed / 20, 1 << 20))));
    case Kind::LargerThanDeclared:
        // Passing where selects the wording for a disk that was full; largerThanDeclared passes an
        // empty string for a run that the disk did not stop.
        return compose(grewPastDeclared(archivePath, cause.declared, cause.bytes, where), cause, told(BuiltToFill));
    case Kind::FileTooLarge:
        return compose(QStringLiteral("The modpack holds a file of %1, but your session allows no file larger "
                                      "than %2 (%3).")
                           .arg(describeSize(cause.bytes), describeSize(cause.limit), FileSizeLimitShown),
            cause, retry(WithoutLimit));
    case Kind::TookForFull:
        // Lists what else can refuse a write while space is free, since the numbers rule out a
        // full disk. The nested choice covers a file system without a fixed number of files, for
        // which filesFree says nothing, and the singular for one file left.
        return compose(QStringLiteral("unzip could not write to the disk that holds %1 and took it for full, "
                                      "although it has %2 free and %3, and the modpack takes %4 "
                                      "once extracted. The disk may "
                                      "limit the size of a single file (FAT32 allows at most 4 GB), your disk quota "
                                      "on it may be used up, or a limit on the size of files may be set for the "
                                      "program (%5).")
                           .arg(where, describeSize(cause.bytesFree),
                               cause.filesCounted ? (cause.filesFree == 1
                                       ? QStringLiteral("room for 1 more file")
                                       : QStringLiteral("room for %1 more files").arg(cause.filesFree))
                                                  : QStringLiteral("no fixed limit on the number of files"),
                               describeSize(cause.needed), FileSizeLimitShown),
            cause, retry(ChooseOtherDisk));
    case Kind::FullUnknown:
        // Nothing is known here of what the pack needs, so the advice names no amount. fullDisk
        // leaves out the free space too where it is negative.
        return compose(fullDisk(where, cause.bytesFree), cause, retry(FreeUpSpace + OtherDisk));
    case Kind::Interrupted:
        return compose(QStringLiteral("unzip was interrupted before it had extracted the modpack (something asked it "
                                      "to stop, such as the computer shutting down)."),
            cause, retry(QString()));
    case Kind::Method:
        return method(cause);
    case Kind::ExitCode:
        break;
    }
    // Also the text for a code that has no explanation of its own: the number is given so that it
    // can be looked up, and unzip's messages follow where there are any.
    return compose(QStringLiteral("unzip failed with exit code %1 while extracting the modpack.").arg(cause.number),
        cause, tellPublisherAfterRedownload());
}

} // namespace Texts
