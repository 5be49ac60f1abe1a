#include "unziprun.h"
