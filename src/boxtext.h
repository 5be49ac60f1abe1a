#pragma once

class QMessageBox;

// Qt wraps a box's text only between words, and a word longer than the box
// is wide (a download URL with a long query, a path without blanks) is cut
// off at its edge. Called once the box has taken its size as it is shown
// (on its ShowToParent event, which follows its Show before anything is
// drawn): where a word runs past the label, the label's text is drawn
// wrapped within such words as well and the box made tall enough to hold
// it. The text itself, which text() and screen readers give, stays as it
// is. A box without Qt's text label is left as it is.
void wrapLongWords(QMessageBox *box);
