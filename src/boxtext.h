#pragma once

class QEvent;
class QMessageBox;

// Qt wraps a box's text only between words, and a word longer than the box
// is wide (a download URL with a long query, a path without blanks) is cut
// off at its edge. To be given the box's Show event in its place: the box
// takes its size as it would, and where a word runs past the label, the
// label's text is drawn wrapped within such words as well and the box made
// tall enough to hold it. The text itself, which text() and screen readers
// give, stays as it is. Returns whether the event was handled (it is not
// for a box without Qt's text label).
bool showWithLongWordsWrapped(QMessageBox *box, QEvent *show);
