/*
 * Checks every 5 ms for an active modal widget and answers each dialog object once. A message box
 * is recorded in boxes, passed to onBox and then clicked; a file dialog goes to onFileDialog, or
 * is rejected when none is set. The timer needs a running event loop, and the one inside a
 * dialog's exec() will do.
 */
#include "dialogdriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QTextDocument>

DialogDriver::DialogDriver(QObject *parent)
    : QObject(parent)
{
    connect(&timer, &QTimer::timeout, this, &DialogDriver::poll);
    timer.start(5);
}

QStringList DialogDriver::titles() const
{
    QStringList result;
    for (const Box &box : boxes)
        result << box.title;
    return result;
}

void DialogDriver::poll()
{
    QWidget *const modal = QApplication::activeModalWidget();
    if (!modal || modal == handled || !modal->isVisible())
        return;
    // Set before answering, since a callback or click may run an event loop in which poll() fires
    // again. The QPointer clears itself when the dialog is destroyed, so a later one at the same
    // address still counts as new.
    handled = modal;

    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        // Under AutoText, "<b>x</b>" looks like markup and gives asWritten false, while plain
        // words give true.
        const Box seen { box->icon(), box->windowTitle(), box->text(),
            box->textFormat() == Qt::PlainText
                || (box->textFormat() == Qt::AutoText && !Qt::mightBeRichText(box->text())) };
        boxes << seen;
        if (onBox)
            onBox(seen);
        if (box->icon() == QMessageBox::Question) {
            switch (question) {
            case Answer::Yes:
                box->button(QMessageBox::Yes)->click();
                break;
            case Answer::No:
                box->button(QMessageBox::No)->click();
                break;
            case Answer::Escape:
                QTest::keyClick(box, Qt::Key_Escape);
                break;
            }
        } else {
            box->button(QMessageBox::Ok)->click();
        }
        return;
    }
    if (auto *chooser = qobject_cast<QFileDialog *>(modal)) {
        if (onFileDialog)
            onFileDialog(chooser);
        else
            chooser->reject();
    }
}
