#pragma once

// The installer's one window and the program's flow: the settings, the
// confirmation, the transfer, the installation's steps in order, and every
// box the player sees.

#include <QMainWindow>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "deferredrelease.h"
#include "modsinstallation.h"
#include "playertexts.h"
#include "unzipprocess.h"

#include <memory>

class QNetworkAccessManager;
class QFile;

QT_BEGIN_NAMESPACE
namespace Ui {
class MainWindow;
}
QT_END_NAMESPACE

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void UpdateOSAgnosticInformation();
    void PreInstallMode();
    void PostInstallMode();
    void Install();
    UnzipCommand BuildUnzipCmd(const QString &extractDir) const;
    bool ConfirmationPopup();

private slots:
    void UpdateProgress(qint64, qint64);
    void FinishedDownloading();
    void Error(QNetworkReply::NetworkError code);
    void on_install_update_button_clicked();
    void on_close_launcher_clicked();
    void on_changeInstallPathButton_clicked();
    void on_sf_dl_server_textChanged();

private:
    Failure DescribeTransferError(const QNetworkReply *transfer, QNetworkReply::NetworkError code) const;
    Failure DescribeInsecureRedirect(const QNetworkReply *transfer) const;
    Failure SaveFailure(const QString &reason) const;
    void SaveArrivedData();
    void SetSettingsEnabled(bool enabled);

    Ui::MainWindow *ui;
    QNetworkAccessManager *net = nullptr;
    QUrl downloadUrl;
    QString modsDir;
    QString downloadLocation;
    // Guarded: the reply may already be gone when a late signal or a direct
    // call of Error() looks at it.
    QPointer<QNetworkReply> reply;
    bool isLinux = true;

    // Sink of the running transfer, in the installation's download folder;
    // placed at the archive path only once the whole archive has arrived
    // intact.
    QFile *archive = nullptr;
    // The first failure is kept: a later call may reset the error string.
    Failure saveError;
    qint64 savedBytes = 0;
    // A file:// URL: a file on this computer, copied like a download; its
    // reply has no HTTP status.
    bool fromLocalFile = false;
    // The address the transfer went to last: the request's, then each
    // redirect it followed.
    QUrl transferUrl;
    // Reported once the transfer has ended: a box opened while the reply is
    // still emitting would let it be released under its own feet.
    Failure transferError;
    // The old mods' files, removed by the swap, whose blocks the disk frees
    // while the outcome is shown; it outlives the installation, and the
    // window waits for it when it goes.
    DeferredRelease oldModsFreed;
    // The installation the player confirmed, from Yes to its end: the
    // location it goes to and the locks that keep other runs out.
    std::unique_ptr<ModsInstallation> installation;
};
