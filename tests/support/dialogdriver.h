#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QFileDialog;

// Answers the modal dialogs that the window opens (message boxes and the
// directory chooser) from a timer, which keeps running inside their nested
// event loops, and records every message box it answered.
class DialogDriver : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        // Shown as written, not read as markup.
        bool asWritten;
    };

    enum class Answer { Yes, No, Escape };

    explicit DialogDriver(QObject *parent = nullptr);

    // How the confirmation question is answered; every other box gets OK.
    Answer question = Answer::Yes;
    // Called with the directory chooser; it must accept or reject it.
    std::function<void(QFileDialog *)> onFileDialog;
    // Called with each message box just before it is answered.
    std::function<void(const Box &)> onBox;

    QList<Box> boxes;
    QStringList titles() const;

private:
    void poll();

    QTimer timer;
    QPointer<QWidget> handled;
};
