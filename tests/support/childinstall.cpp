#include "childinstall.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

ChildInstall installInChild(
    const QString &url, const QString &home, QProcessEnvironment environment, bool asOrdinaryUser)
{
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setStandardInputFile(QProcess::nullDevice());
    const QString program = QStringLiteral(INSTALLRUN_PATH);
    if (asOrdinaryUser) {
        const QString id = QString::number(OrdinaryUser);
        run.start(QStringLiteral("setpriv"),
            { QStringLiteral("--reuid"), id, QStringLiteral("--regid"), id, QStringLiteral("--clear-groups"), program,
                url });
    } else {
        run.start(program, { url });
    }

    ChildInstall result;
    result.finished = run.waitForFinished(90000) && run.exitStatus() == QProcess::NormalExit;
    if (run.state() != QProcess::NotRunning) {
        run.kill();
        run.waitForFinished(5000);
    }
    result.errors = run.readAllStandardError();
    // Its result is the last line it writes on stdout.
    const QList<QByteArray> lines = run.readAllStandardOutput().trimmed().split('\n');
    const QJsonObject json = QJsonDocument::fromJson(lines.last()).object();
    result.outcome = json.value(QStringLiteral("outcome")).toString();
    for (const QJsonValue &box : json.value(QStringLiteral("boxes")).toArray())
        result.boxes << box.toString();
    return result;
}
