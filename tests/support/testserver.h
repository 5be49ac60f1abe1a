#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

// The HTTP(S) server script as a child process on 127.0.0.1.
class TestServer
{
public:
    // Serves the files below root; with a certificate and key it speaks HTTPS.
    explicit TestServer(const QString &root, const QString &cert = {}, const QString &key = {});
    ~TestServer();

    bool isRunning() const
    {
        return port != 0;
    }
    QUrl url(const QString &path) const;
    // The paths requested so far, in order.
    QStringList requests();
    // "PATH USER:PASSWORD" of each request so far that carried basic
    // authentication, in order.
    QStringList authorizations();

private:
    QProcess process;
    QString scheme;
    int port = 0;
    QStringList seen;
    QStringList authorized;
    void readLog();
};

// Runs a Python or shell script of the test support folder and waits for it.
bool runSupportScript(const QString &script, const QStringList &arguments);
