#pragma once

#include <QString>

class DialogDriver;
class MainWindow;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

// The window as a player sees and drives it: its widgets by the names the
// form gives them, the URL typed in, the install button pressed, and the
// screen it is in. The press-and-wait calls return when the window has
// settled, with no box left open.
class WindowDriver
{
public:
    explicit WindowDriver(MainWindow &window);

    QPushButton *installButton() const;
    QPushButton *closeButton() const;
    QPlainTextEdit *urlEdit() const;
    QProgressBar *progressBar() const;
    QToolButton *pathButton() const;
    QLabel *installLocation() const;

    void setUrl(const QString &url) const;
    void pressInstall() const;

    // Before an installation, and again after a refusal at Yes: the install
    // button shown and enabled, the close button hidden and disabled.
    bool inPreInstallMode() const;
    // After an installation, whatever its outcome: the install button
    // hidden and disabled, the close button shown and enabled.
    bool inPostInstallMode() const;
    // From the end of the transfer until the outcome: the install button
    // shown, disabled and saying so, the close button hidden.
    bool isUnzipping() const;
    // The post-install mode with no modal box open.
    bool finished() const;

    // What the two buttons show, for the message of a failed check.
    QString buttons() const;

    // Presses the install button as a player does and waits until the
    // installation has finished, or (with a driver) also until a refusal
    // after the confirmation has left the window ready for another press.
    bool pressAndWait(int timeoutMs = 30000) const;
    bool pressAndSettle(const DialogDriver &driver, int timeoutMs = 30000) const;
    // Presses the install button and waits until part of the pack has arrived.
    bool pressAndWaitForTransfer(int timeoutMs = 10000) const;

private:
    MainWindow &window;
};
