#pragma once

#include "archivedirectory.h"

#include <QString>

// The archive's directory as python3's zipfile reads it: what the tests use
// where the installer reads it itself.
ArchiveDirectory listArchive(const QString &archivePath);
