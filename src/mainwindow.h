#pragma once

#include <QMainWindow>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "unziprun.h"

class QNetworkAccessManager;
class QSaveFile;

QT_BEGIN_NAMESPACE
namespace Ui {
class MainWindow;
}
QT_END_NAMESPACE

// Exchanges two paths in one step (renameat2 with RENAME_EXCHANGE); returns
// 0 or -1 with errno set. A variable so that tests can stand in a file
// system that refuses the exchange.
using ExchangePathsFunction = int (*)(const char *from, const char *to);
extern ExchangePathsFunction exchangePaths;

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
    void ShowTransferError(QNetworkReply::NetworkError code);
    void SaveArrivedData();

    Ui::MainWindow *ui;
    QNetworkAccessManager *net = nullptr;
    QUrl downloadUrl;
    QString modsDir;
    QString downloadLocation;
    // Guarded: the reply may already be gone when a late signal or a direct
    // call of Error() looks at it.
    QPointer<QNetworkReply> reply;
    bool isLinux = true;

    // Sink of the running transfer; committed only once the whole archive
    // has arrived intact.
    QSaveFile *archive = nullptr;
    // commit() resets the file's error string, so the first failure is kept.
    QString saveError;
};
