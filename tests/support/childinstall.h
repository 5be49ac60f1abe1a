#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The user id of an ordinary user ("nobody") for runs that must not have
// root's rights: root reads and writes any file, whatever its mode.
constexpr int OrdinaryUser = 65534;

// What one installation by installrun did: the real window in a process of
// its own, started as the program starts, the install button pressed and
// every box answered.
struct ChildInstall
{
    bool finished = false; // ended by itself within the time limit
    QString outcome; // the title of the last box
    QStringList boxes; // "TITLE: TEXT" of every box after the confirmation
    QByteArray errors; // what it wrote on stderr
};

// Installs from url into the home folder home with the given environment
// (HOME and the offscreen platform are added); asOrdinaryUser runs it as
// OrdinaryUser, which needs root.
ChildInstall installInChild(
    const QString &url, const QString &home, QProcessEnvironment environment, bool asOrdinaryUser = false);
