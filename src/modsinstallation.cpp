#include "modsinstallation.h"
