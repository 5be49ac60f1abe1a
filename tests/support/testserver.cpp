/*
 * Runs the Python server as a child process and talks to it through its standard output. The
 * constructor blocks until the script reports its port; the lines after that are a log, which
 * readLog() sorts into two growing lists whenever a test asks for them. Standard error is
 * forwarded, so it never mixes with those lines.
 */
#include "testserver.h"

#include <QDebug>

TestServer::TestServer(const QString &root, const QString &cert, const QString &key)
    : scheme(cert.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"))
{
    QStringList arguments { QStringLiteral(TEST_SUPPORT_DIR "/httpserver.py"), QStringLiteral("--root"), root };
    if (!cert.isEmpty())
        arguments << QStringLiteral("--cert") << cert << QStringLiteral("--key") << key;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("python3"), arguments);
    if (!process.waitForStarted(10000))
        return;
    // One read can deliver several lines, so buffered ones are used up before waiting for more. If
    // the output ends or stays silent for 10 seconds, port remains 0 and isRunning() is false.
    while (process.canReadLine() || process.waitForReadyRead(10000)) {
        const QByteArray line = process.readLine().trimmed();
        if (line.startsWith("PORT ")) {
            port = line.mid(5).toInt();
            return;
        }
    }
    qWarning() << "test server did not start";
}

TestServer::~TestServer()
{
    process.kill();
    process.waitForFinished(5000);
}

QUrl TestServer::url(const QString &path) const
{
    // Nothing is put between port and path, so path must begin with a slash.
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(port).arg(path));
}

void TestServer::readLog()
{
    // Takes only complete lines already buffered and does not wait. "REQ GET /mods.zip" adds
    // "/mods.zip" to seen; other lines without a known prefix are dropped.
    while (process.canReadLine()) {
        const QByteArray line = process.readLine().trimmed();
        if (line.startsWith("REQ GET "))
            seen << QString::fromUtf8(line.mid(8));
        else if (line.startsWith("AUTH "))
            authorized << QString::fromUtf8(line.mid(5));
    }
}

QStringList TestServer::requests()
{
    readLog();
    return seen;
}

QStringList TestServer::authorizations()
{
    readLog();
    return authorized;
}

bool runSupportScript(const QString &script, const QStringList &arguments)
{
    QProcess python;
    python.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString interpreter
        = script.endsWith(QLatin1String(".py")) ? QStringLiteral("python3") : QStringLiteral("bash");
    python.start(interpreter, QStringList { QStringLiteral(TEST_SUPPORT_DIR "/") + script } + arguments);
    // False as well when the interpreter cannot start or runs for more than 60 seconds.
    return python.waitForFinished(60000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}
