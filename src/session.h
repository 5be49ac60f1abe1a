#pragma once

// What the program needs of the process before Qt starts, whatever session
// started it: its standard streams open, a home, and a write beyond the
// session's limit on a file's size told as a failed write. Called first in
// main, before the application object exists.
void prepareSession();
