// The window and its form: the widget tree, the defaults taken from HOME, the
// two screen modes, stacking, the slot table and the end of the event loop.

#include "dialogdriver.h"
#include "mainwindow.h"
#include "sandbox.h"
#include "ui_mainwindow.h"
#include "windowdriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPaintEngine>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace {

// QStringLiteral pastes an encoding prefix onto its argument, so the macro has to expand to a
// quoted string literal. The tests expect this address in the URL edit of a freshly built window.
const QString DefaultUrl = QStringLiteral(QUORVANE_TEST_DEFAULT_URL);

// Tries one widget class after another. QPlainTextEdit does not inherit QTextEdit, so each needs
// its own cast. A frame, a progress bar or a bar of the main window falls through to a null
// string, which compares equal to the "" in the table of widgetTree.
QString shownText(const QObject *object)
{
    if (auto *button = qobject_cast<const QAbstractButton *>(object))
        return button->text();
    if (auto *label = qobject_cast<const QLabel *>(object))
        return label->text();
    if (auto *edit = qobject_cast<const QPlainTextEdit *>(object))
        return edit->toPlainText();
    if (auto *edit = qobject_cast<const QTextEdit *>(object))
        return edit->toPlainText();
    return {};
}

// Takes a rectangle in main_frame's coordinates, as the form gives it, and returns its centre in
// the window's. For QRect(460, 350, 241, 91) the centre is (580, 395), to which mapTo adds the
// frame's offset within the window. The window must contain a main_frame, since the result of
// findChild is used unchecked.
QPoint centreIn(const QWidget *window, const QRect &rectInMainFrame)
{
    const QWidget *frame = window->findChild<QWidget *>(QStringLiteral("main_frame"));
    return frame->mapTo(window, rectInMainFrame.center());
}

// The text a widget paints, recorded where a screen would show it.
class PaintedText : public QPaintDevice
{
public:
    // The whole recording happens here: render() asks this device for its metrics and its engine,
    // so size has to be set before the body runs. Later changes to the widget do not reach text().
    explicit PaintedText(QWidget *widget)
        : size(widget->size())
    {
        widget->render(this);
    }
    QString text() const
    {
        return engine.text;
    }

protected:
    QPaintEngine *paintEngine() const override
    {
        return &engine;
    }
    int metric(PaintDeviceMetric metric) const override
    {
        // Describes a device as large as the widget in pixels, at a fixed 96 dpi and a pixel ratio
        // of 1, so the painting is laid out on the widget's own size.
        switch (metric) {
        case PdmWidth:
            return size.width();
        case PdmHeight:
            return size.height();
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // The scaled ratio is a fixed-point integer, so a ratio of 1 is the scale factor
            // itself and not the number 1.
            return int(devicePixelRatioFScale());
        default:
            return QPaintDevice::metric(metric);
        }
    }

private:
    // Keeps the text and drops pixmaps, polygons and state changes. begin() has to return true, or
    // QPainter would refuse to paint and text would stay empty.
    class Engine : public QPaintEngine
    {
    public:
        QString text;
        bool begin(QPaintDevice *) override
        {
            return true;
        }
        bool end() override
        {
            return true;
        }
        void updateState(const QPaintEngineState &) override { }
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override { }
        // The base class draws each kind of polygon through the other.
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override { }
        void drawTextItem(const QPointF &, const QTextItem &item) override
        {
            // A string may arrive in several items, for example when fonts change within it.
            // Appending them in paint order, with no separator, puts the string together again.
            text += item.text();
        }
        Type type() const override
        {
            return User;
        }
    };
    QSize size;
    // Mutable because paintEngine() is const yet has to hand out a pointer that the painter can
    // write through.
    mutable Engine engine;
};

// Plain text as toPlainText() returns it, without the markup of the panel. The comparison is
// exact, so a change to the wording in the form has to be made here too.
const QString Greeting = QStringLiteral(
    "Hi! This is the first version of the Quorvane installer! For now all it does is check if you have the modpack "
    "installed & only hangs onto the Config files and overwrites all the individual mod jar files. Have fun!");

} // namespace

// Qt Test calls the private slots in the order declared, and runs a slot that has a _data partner
// once for each row. There is no common setup: each test builds its own window, and its own
// DialogDriver where a dialog can open, declared before the window so that it outlives it.
class WindowTest : public QObject
{
    Q_OBJECT

private slots:
    void widgetTree_data();
    void widgetTree();
    void infoPanelAndLabel();
    void defaultsFromHome_data();
    void defaultsFromHome();
    void installLocationBesideItsButton_data();
    void installLocationBesideItsButton();
    void screenModes();
    void tabOrder_data();
    void tabOrder();
    void keysPressTheFocusedButton_data();
    void keysPressTheFocusedButton();
    void closeButtonFocusedAfterInstall();
    void longWordsInBoxes_data();
    void longWordsInBoxes();
    void stacking();
    void bareForm();
    void slotTable();
    void closingEndsEventLoop();
};

// Geometries are relative to the parent widget. The install and close buttons have the same
// rectangle on purpose: the screen mode decides which one is shown, so in a new window they differ
// in the shown and enabled columns.
void WindowTest::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry"); // null where the window places it
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("text");

    // Follows from the HOME that widgetTree sets before it builds the window; the two have to be
    // changed together.
    const QString mcDir = QStringLiteral("/home/player/.minecraft/");
    QTest::newRow("centralwidget") << "centralwidget"
                                   << "QWidget"
                                   << "MainWindow" << QRect() << true << true << "";
    QTest::newRow("main_frame") << "main_frame"
                                << "QFrame"
                                << "centralwidget" << QRect(-1, 79, 1171, 481) << true << true << "";
    QTest::newRow("install_update_button")
        << "install_update_button"
        << "QPushButton"
        << "main_frame" << QRect(460, 350, 241, 91) << true << true << "Update / Install";
    QTest::newRow("mf_info_text") << "mf_info_text"
                                  << "QTextEdit"
                                  << "main_frame" << QRect(130, 30, 891, 51) << true << true << Greeting;
    QTest::newRow("mf_progress_bar") << "mf_progress_bar"
                                     << "QProgressBar"
                                     << "main_frame" << QRect(770, 360, 321, 61) << true << false << "";
    QTest::newRow("sf_dl_server") << "sf_dl_server"
                                  << "QPlainTextEdit"
                                  << "main_frame" << QRect(30, 90, 431, 41) << true << true << DefaultUrl;
    QTest::newRow("close_launcher") << "close_launcher"
                                    << "QPushButton"
                                    << "main_frame" << QRect(460, 350, 241, 91) << false << false << "Close Installer";
    QTest::newRow("label") << "label"
                           << "QLabel"
                           << "main_frame" << QRect(470, 95, 181, 31) << true << true << "<-- Download server here";
    QTest::newRow("mcInstallDir") << "mcInstallDir"
                                  << "QLabel"
                                  << "main_frame" << QRect(10, 370, 431, 41) << true << true << mcDir;
    // The label before this row spans x from 10 to 440, so this button, starting at 410, lies over
    // its right end. That overlap is why installLocationBesideItsButton limits what the label may
    // paint.
    QTest::newRow("changeInstallPathButton") << "changeInstallPathButton"
                                             << "QToolButton"
                                             << "main_frame" << QRect(410, 380, 24, 23) << true << true << "...";
    QTest::newRow("ribbon_frame") << "ribbon_frame"
                                  << "QFrame"
                                  << "centralwidget" << QRect(-1, -1, 1171, 81) << true << true << "";
    // The main window lays its menu bar out itself; the form's geometry is checked in bareForm.
    QTest::newRow("menubar") << "menubar"
                             << "QMenuBar"
                             << "MainWindow" << QRect() << true << true << "";
    QTest::newRow("statusbar") << "statusbar"
                               << "QStatusBar"
                               << "MainWindow" << QRect() << true << true << "";
}

// Builds a new window for each row and looks the widget up by object name, so a row fails on its
// own when its widget is renamed, moved or given another class.
void WindowTest::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(bool, shown);
    QFETCH(bool, enabled);
    QFETCH(QString, text);

    // Has to come before the window is built, because the install location shown is worked out
    // from HOME during construction.
    qputenv("HOME", "/home/player");
    MainWindow window;
    const QList<QWidget *> named = window.findChildren<QWidget *>(name);
    // Exactly one match: a missing widget stops the test before first() is called on an empty
    // list, and a duplicate name is caught as well.
    QCOMPARE(named.size(), 1);
    QWidget *widget = named.first();
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->parent()->objectName(), parentName);
    if (!geometry.isNull())
        QCOMPARE(widget->geometry(), geometry);
    // This window is not put on screen, so isVisible() would be false for all its widgets. The
    // check has to tell a widget hidden on purpose from one whose window is merely not shown yet.
    QCOMPARE(shownIn(widget), shown);
    QCOMPARE(widget->isEnabled(), enabled);
    QCOMPARE(shownText(widget), text);

    if (name == "mf_info_text")
        QVERIFY(qobject_cast<QTextEdit *>(widget)->isReadOnly());
    if (name == "sf_dl_server")
        QVERIFY(!qobject_cast<QPlainTextEdit *>(widget)->isReadOnly());
    if (name == "mf_progress_bar")
        QCOMPARE(qobject_cast<QProgressBar *>(widget)->value(), 0);
    // Matches main_frame and ribbon_frame, the two QFrame rows, so the cast cannot give null here.
    if (name.endsWith("_frame"))
        QCOMPARE(qobject_cast<QFrame *>(widget)->frameShape(), QFrame::NoFrame);
    if (name == "menubar")
        QVERIFY(qobject_cast<QMenuBar *>(widget)->actions().isEmpty());
    if (name == "statusbar")
        QVERIFY(qobject_cast<QStatusBar *>(widget)->currentMessage().isEmpty());
}

void WindowTest::infoPanelAndLabel()
{
    MainWindow window;
    const WindowDriver player(window);
    auto *info = window.findChild<QTextEdit *>(QStringLiteral("mf_info_text"));
    QTextDocument *document = info->document();
    // One block means the greeting is a single paragraph, so the formats read from the first block
    // hold for the paragraph as a whole.
    QCOMPARE(document->blockCount(), 1);
    QTextCursor cursor(document->firstBlock());
    // charFormat() describes the character before the cursor, so one step to the right makes it
    // that of the first letter.
    cursor.movePosition(QTextCursor::NextCharacter);
    const QTextCharFormat span = cursor.charFormat();
    QCOMPARE(span.fontFamilies().toStringList(), QStringList { "Fira Sans Semi-Light" });
    QCOMPARE(span.fontPointSize(), 10.0);
    const QTextBlockFormat paragraph = document->firstBlock().blockFormat();
    QCOMPARE(paragraph.topMargin(), 0.0);
    QCOMPARE(paragraph.leftMargin(), 0.0);
    // The player cannot edit the panel.
    info->setFocus();
    QTest::keyClicks(info, "typed");
    QCOMPARE(info->toPlainText(), Greeting);

    auto *label = window.findChild<QLabel *>(QStringLiteral("label"));
    // The label's text starts with "<", and a QLabel left at its default format uses this same
    // test to choose between plain and rich text. A true result would mean the arrow could be read
    // as markup.
    QVERIFY(!Qt::mightBeRichText(label->text()));
}

// The location is HOME with "/.minecraft/" appended and nothing tidied: an unset and an empty HOME
// both give "/.minecraft/", and a trailing slash gives a double one. The last row checks that the
// bytes are decoded as UTF-8.
void WindowTest::defaultsFromHome_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("installLocation");

    QTest::newRow("player") << true << QByteArray("/home/player") << "/home/player/.minecraft/";
    QTest::newRow("unset") << false << QByteArray() << "/.minecraft/";
    QTest::newRow("empty") << true << QByteArray("") << "/.minecraft/";
    QTest::newRow("trailing slash") << true << QByteArray("/home/player/") << "/home/player//.minecraft/";
    QTest::newRow("blanks and UTF-8") << true << QByteArray("/home/Zoë Ångström ☃")
                                      << "/home/Zoë Ångström ☃/.minecraft/";
}

// Follows the two defaults from the widgets into the confirmation box, so both places have to show
// the same location and URL.
void WindowTest::defaultsFromHome()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, home);
    QFETCH(QString, installLocation);

    const QByteArray saved = qgetenv("HOME");
    if (set)
        qputenv("HOME", home);
    else
        qunsetenv("HOME");
    DialogDriver driver;
    driver.question = DialogDriver::Answer::No;
    MainWindow window;
    const WindowDriver player(window);
    // Restored before the first check, because a failing QCOMPARE returns from the function at
    // once and would leave this row's HOME to the tests that follow. It also shows that the window
    // does not need HOME again after construction.
    qputenv("HOME", saved);

    QCOMPARE(player.installLocation()->text(), installLocation);
    QCOMPARE(player.urlEdit()->toPlainText(), DefaultUrl);
    // Called directly and not through the button. The driver answers No to the question, which has
    // to come back as false.
    QVERIFY(window.ConfirmationPopup() == false);
    const QStringList lines = driver.boxes.first().text.split('\n');
    // value() returns an empty string for an index past the end, so a box with fewer lines fails
    // the comparison instead of going out of bounds.
    QCOMPARE(lines.value(1), QStringLiteral("Install to: ") + installLocation);
    QCOMPARE(lines.value(3), QStringLiteral("Grab mods.zip from: ") + DefaultUrl);
}

// The short path fits and has to appear whole, so its start and end are both the full text. The
// other two are too long: their rows name only the pieces that must survive at either end, which
// leaves the exact cut to the font in use.
void WindowTest::installLocationBesideItsButton_data()
{
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("start"); // of what the label shows
    QTest::addColumn<QString>("end");

    QTest::newRow("short: as it is") << QByteArray("/home/player") << "/home/player/.minecraft/"
                                     << "/home/player/.minecraft/";
    // A launcher's instance: the instance's name is what tells it apart.
    QTest::newRow("a launcher's instance")
        << QByteArray("/home/player/.local/share/PrismLauncher/instances/Quorvane Fabric 1.20.1 (Größe)") << "/home/"
        << "Fabric 1.20.1 (Größe)/.minecraft/";
    QTest::newRow("one long name") << QByteArray("/home/" + QByteArray(120, 'x')) << "/home/xxx"
                                   << "xxx/.minecraft/";
}

// The whole location is the label's text; what it shows fits left of the
// "..." button, keeping the end that names the folder.
void WindowTest::installLocationBesideItsButton()
{
    QFETCH(QByteArray, home);
    QFETCH(QString, start);
    QFETCH(QString, end);

    const QByteArray saved = qgetenv("HOME");
    qputenv("HOME", home);
    MainWindow window;
    qputenv("HOME", saved);
    const WindowDriver player(window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QLabel *const label = player.installLocation();
    QCOMPARE(label->text(), QString::fromUtf8(home) + QStringLiteral("/.minecraft/"));
    // text() returns the full location even when less is visible, so the shortened form can be
    // read only from what the label paints.
    const QString shown = PaintedText(label).text();
    QVERIFY2(shown.startsWith(start) && shown.endsWith(end), qPrintable(shown));
    // With the form's positions this is 410 - 10 = 400 pixels, less the label's left margin. The
    // painted text has to be narrower than that, or it would run under the button.
    const int room = player.pathButton()->x() - label->x() - label->contentsMargins().left();
    QVERIFY2(label->fontMetrics().horizontalAdvance(shown) < room, qPrintable(shown));
}

// Goes from the mode a new window starts in to the one after an installation. The progress bar is
// disabled in both, while the URL edit and the path button stay usable, so the player can still
// change them afterwards.
void WindowTest::screenModes()
{
    MainWindow window;
    const WindowDriver player(window);
    QCOMPARE(window.windowTitle(), QStringLiteral("Quorvane Mod Installer"));
    auto *bar = player.progressBar();
    auto *url = player.urlEdit();
    auto *path = player.pathButton();

    QVERIFY2(player.inPreInstallMode(), qPrintable(player.buttons()));
    QCOMPARE(player.installButton()->text(), QStringLiteral("Update / Install"));
    QVERIFY(!bar->isEnabled());

    window.PostInstallMode();
    QVERIFY2(player.inPostInstallMode(), qPrintable(player.buttons()));
    QVERIFY(!bar->isEnabled());
    QVERIFY(shownIn(url) && url->isEnabled() && !url->isReadOnly());
    QVERIFY(shownIn(path) && path->isEnabled());
}

void WindowTest::tabOrder_data()
{
    QTest::addColumn<bool>("installed"); // the post-install mode
    QTest::addColumn<bool>("backwards"); // Shift+Tab
    QTest::addColumn<QStringList>("focus"); // from the URL edit on, once round

    // The URL edit stands at both ends to prove that the focus comes full circle. That also lets
    // the Shift+Tab rows be plain reversals: the reversed list starts and ends at the URL edit
    // too.
    const QStringList ready { "sf_dl_server", "changeInstallPathButton", "install_update_button", "sf_dl_server" };
    const QStringList done { "sf_dl_server", "changeInstallPathButton", "close_launcher", "sf_dl_server" };
    QStringList readyBack = ready, doneBack = done;
    std::reverse(readyBack.begin(), readyBack.end());
    std::reverse(doneBack.begin(), doneBack.end());
    QTest::newRow("Tab, ready to install") << false << false << ready;
    QTest::newRow("Shift+Tab, ready to install") << false << true << readyBack;
    QTest::newRow("Tab, installed") << true << false << done;
    QTest::newRow("Shift+Tab, installed") << true << true << doneBack;
}

// Every control in reading order, the URL edit never taking a tab.
void WindowTest::tabOrder()
{
    QFETCH(bool, installed);
    QFETCH(bool, backwards);
    QFETCH(QStringList, focus);

    MainWindow window;
    const WindowDriver player(window);
    if (installed)
        window.PostInstallMode();
    window.show();
    // Keyboard focus needs an active window, not just an exposed one; without it focusWidget()
    // could be null below.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    player.urlEdit()->setFocus();
    const QString url = player.urlEdit()->toPlainText();
    QStringList visited { QApplication::focusWidget()->objectName() };
    // The starting widget is already recorded, so a list of four names takes three key presses.
    // Each press goes to whatever has the focus at that moment, as real typing would.
    for (int i = 1; i < focus.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, focus);
    // A plain text edit can take Tab as a character. Had it done so, the text would have grown by
    // a tab.
    QCOMPARE(player.urlEdit()->toPlainText(), url);
}

// Three buttons times three keys give nine rows. Return and Enter are separate key codes in Qt, so
// each is tested.
void WindowTest::keysPressTheFocusedButton_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    for (const char *button : { "install_update_button", "changeInstallPathButton", "close_launcher" }) {
        QTest::addRow("%s, Return", button) << button << int(Qt::Key_Return);
        QTest::addRow("%s, Enter", button) << button << int(Qt::Key_Enter);
        QTest::addRow("%s, Space", button) << button << int(Qt::Key_Space);
    }
}

void WindowTest::keysPressTheFocusedButton()
{
    QFETCH(QString, button);
    QFETCH(int, key);

    DialogDriver driver;
    driver.question = DialogDriver::Answer::No;
    bool chooserOpened = false;
    // Rejecting the chooser from inside the callback ends its dialog; otherwise it would wait for
    // a player who is not there.
    driver.onFileDialog = [&](QFileDialog *chooser) {
        chooserOpened = true;
        chooser->reject();
    };
    MainWindow window;
    // The close button is hidden and disabled until this mode, and a widget in that state cannot
    // take the focus.
    if (button == QLatin1String("close_launcher"))
        window.PostInstallMode();
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto *pressed = window.findChild<QAbstractButton *>(button);
    QVERIFY(pressed);
    QSignalSpy clicks(pressed, &QAbstractButton::clicked);
    pressed->setFocus();
    QCOMPARE(QApplication::focusWidget(), pressed);
    QTest::keyClick(pressed, Qt::Key(key));
    // Polled, so a click that arrives on a later turn of the event loop still counts, while a key
    // that does nothing fails after the timeout.
    QTRY_COMPARE(clicks.count(), 1);
    // What the press does: the confirmation, or the chooser.
    if (button == QLatin1String("install_update_button"))
        QTRY_COMPARE(driver.titles(), QStringList { "Confirm install options..." });
    if (button == QLatin1String("changeInstallPathButton"))
        QTRY_VERIFY(chooserOpened);
}

// After the installation the window offers only Close Installer, and the
// keyboard reaches it without a Tab.
void WindowTest::closeButtonFocusedAfterInstall()
{
    MainWindow window;
    const WindowDriver player(window);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The starting point of a player who has just pressed Install. PostInstallMode() hides this
    // button, so the focus has to go elsewhere, and the test fixes where.
    player.installButton()->setFocus();
    window.PostInstallMode();
    auto *close = window.findChild<QAbstractButton *>("close_launcher");
    QVERIFY(close);
    QCOMPARE(QApplication::focusWidget(), close);
    QSignalSpy clicks(close, &QAbstractButton::clicked);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_COMPARE(clicks.count(), 1);
}

// These URLs have no space, so word wrapping finds no place to break them. The first is 38 + 330 +
// 4 = 372 characters long, the short one is the control, and the last is too tall for a screen
// once wrapped.
void WindowTest::longWordsInBoxes_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("a query of 330 characters")
        << QStringLiteral("http://127.0.0.1:9/files/good.zip?sig=") + QString(330, 'q') + QStringLiteral("&x=1");
    QTest::newRow("a short one") << QStringLiteral("http://127.0.0.1:9/files/good.zip");
    // More than the screen holds: the box stays on it, its buttons too.
    QTest::newRow("a query of 6,000 characters")
        << QStringLiteral("http://127.0.0.1:9/files/good.zip?sig=") + QString(6000, 'q');
}

// Qt wraps a box's text between words only: a URL longer than the box is wide
// ran past its edge, and the lines below it were cut off with it. The
// question shows the whole text, and the text stays as it was.
void WindowTest::longWordsInBoxes()
{
    // Measures the box from within the driver's callback, while it is open, and checks the copied
    // values after it has closed. A failing QVERIFY inside the callback would return only from the
    // lambda and let the test run on.
    QFETCH(QString, url);
    DialogDriver driver;
    driver.question = DialogDriver::Answer::No;
    MainWindow window;
    const WindowDriver player(window);
    window.show();
    player.setUrl(url);
    QRect labelRect, needed, screen, boxRect, yes;
    QString shown;
    QImage drawn;
    driver.onBox = [&](const DialogDriver::Box &) {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        auto *label = box ? box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")) : nullptr;
        // Leaves the rectangles empty when there is no message box or label; the check of
        // labelRect after the click then reports it.
        if (!label)
            return;
        shown = box->text();
        labelRect = label->contentsRect();
        // What the text takes wrapped anywhere, by Qt's own measure.
        needed = label->fontMetrics().boundingRect(
            QRect(0, 0, labelRect.width(), 100000), Qt::TextWrapAnywhere, label->text());
        screen = box->screen()->availableGeometry();
        boxRect = box->frameGeometry();
        const QAbstractButton *button = box->button(QMessageBox::Yes);
        // Mapped to global coordinates, because the screen and the frame of the box are given in
        // those.
        yes = QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
        drawn = label->grab().toImage();
    };
    QTest::mouseClick(player.installButton(), Qt::LeftButton);
    QTRY_COMPARE(driver.titles(), QStringList { "Confirm install options..." });
    // Also proves that the callback ran and found the label, as a default QRect is empty.
    QVERIFY(!labelRect.isEmpty());
    QVERIFY2(shown.contains(url), qPrintable(shown));
    // Up and down: how wide a box is on a small screen is Qt's own choice.
    const auto within
        = [&screen](const QRect &rect) { return rect.top() >= screen.top() && rect.bottom() <= screen.bottom(); };
    QVERIFY2(within(boxRect) && within(yes),
        qPrintable(QStringLiteral("box at %1,%2 %3x%4 on a screen %5 high")
                       .arg(boxRect.x())
                       .arg(boxRect.y())
                       .arg(boxRect.width())
                       .arg(boxRect.height())
                       .arg(screen.height())));
    if (needed.height() > screen.height() / 2)
        return; // cut at the screen's height, with the buttons on it
    QVERIFY2(labelRect.height() >= needed.height(),
        qPrintable(QStringLiteral("label %1 high, the text %2").arg(labelRect.height()).arg(needed.height())));
    // The last line, the warning, is drawn: ink in the text's last line.
    const int lineHeight = QFontMetrics(window.font()).lineSpacing();
    bool ink = false;
    for (int y = std::max(0, needed.height() - lineHeight); y < std::min(drawn.height(), needed.height()) && !ink;
         ++y) {
        // Grey runs from 0 for black to 255 for white, so a value below 96 counts as ink. This
        // expects dark text on a light box, and the search ends at the first such pixel.
        for (int x = 0; x < drawn.width() && !ink; ++x)
            ink = qGray(drawn.pixel(x, y)) < 96;
    }
    QVERIFY(ink);
}

// childAt() returns the topmost visible child at a point, so it tells which widget a player's
// click would reach where two of them overlap.
void WindowTest::stacking()
{
    DialogDriver driver;
    driver.question = DialogDriver::Answer::No;
    MainWindow window;
    const WindowDriver player(window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *install = player.installButton();
    auto *close = player.closeButton();
    auto *path = player.pathButton();
    const QPoint shared = centreIn(&window, QRect(460, 350, 241, 91));
    // The centre, (421, 391) in the frame, also lies inside the install location's label, so
    // finding the button there shows that it is above the label.
    const QPoint tool = centreIn(&window, QRect(410, 380, 24, 23));

    QSignalSpy installClicks(install, &QPushButton::clicked);
    QSignalSpy pathClicks(path, &QToolButton::clicked);
    QCOMPARE(window.childAt(shared), install);
    // Sent to the widget that childAt() found, not to the install button directly, so a widget
    // covering it would take the click and leave the spy at 0.
    QTest::mouseClick(window.childAt(shared), Qt::LeftButton, {}, install->rect().center());
    QCOMPARE(installClicks.size(), 1);
    QTRY_COMPARE(driver.titles(), QStringList { "Confirm install options..." });

    QCOMPARE(window.childAt(tool), path);
    QTest::mouseClick(window.childAt(tool), Qt::LeftButton, {}, path->rect().center());
    QCOMPARE(pathClicks.size(), 1);

    window.PostInstallMode();
    QCOMPARE(window.childAt(shared), close);
}

void WindowTest::bareForm()
{
    // Straight after setupUi, before a screen mode: both buttons are shown
    // and usable, and the one created later lies on top.
    QMainWindow bare;
    Ui::MainWindow form;
    form.setupUi(&bare);
    bare.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bare));
    QCOMPARE(bare.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(bare.windowTitle(), QStringLiteral("MainWindow"));
    QCOMPARE(bare.size(), QSize(1166, 580));
    // The form's placeholder texts, with the trailing newline. MainWindow replaces both with the
    // defaults that defaultsFromHome checks.
    QCOMPARE(form.sf_dl_server->toPlainText(), QStringLiteral("Download Server Here\n"));
    QCOMPARE(form.mcInstallDir->text(), QStringLiteral("Default minecraft path here..."));
    QVERIFY(shownIn(form.install_update_button) && form.install_update_button->isEnabled());
    QVERIFY(shownIn(form.close_launcher) && form.close_launcher->isEnabled());
    // (580, 395) is the centre of the rectangle shared by the two buttons.
    QCOMPARE(bare.childAt(form.main_frame->mapTo(&bare, QPoint(580, 395))), form.close_launcher);
    const QObjectList order = form.main_frame->children();
    // Siblings are stacked in the order of the children list, later ones on top. Reordering the
    // widgets in the form would therefore change which button gets the click.
    QCOMPARE(order.indexOf(form.install_update_button) < order.indexOf(form.close_launcher), true);
    // The ribbon comes directly after the main frame and so lies above it. The two overlap by one
    // row: the ribbon's 81 rows from y = -1 end at 79, where the main frame begins.
    QCOMPARE(form.centralwidget->children().indexOf(form.ribbon_frame),
        form.centralwidget->children().indexOf(form.main_frame) + 1);

    QMainWindow named;
    named.setObjectName(QStringLiteral("custom"));
    Ui::MainWindow second;
    second.setupUi(&named);
    // setupUi() names a window only if it has no name yet, so one set beforehand is kept.
    QCOMPARE(named.objectName(), QStringLiteral("custom"));
    // Before the window is laid out, the menu bar has the form's geometry.
    QCOMPARE(second.menubar->geometry(), QRect(0, 0, 1166, 21));
}

// Pins the slots by name, signature and order. Names of the form on_object_signal are what Qt's
// connect-by-name matches against object names, so renaming a slot or its widget would break the
// connection with no compile error.
void WindowTest::slotTable()
{
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QStringList declared;
    // Starting at methodOffset() leaves out what is inherited from QMainWindow and its bases.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        QCOMPARE(method.returnType(), int(QMetaType::Void));
        declared << QString::fromLatin1(method.methodSignature());
    }
    // moc records qint64 under its underlying name.
    const QStringList expected { "UpdateProgress(qlonglong,qlonglong)", "FinishedDownloading()",
        "Error(QNetworkReply::NetworkError)", "on_install_update_button_clicked()", "on_close_launcher_clicked()",
        "on_changeInstallPathButton_clicked()", "on_sf_dl_server_textChanged()" };
    QCOMPARE(declared, expected);
    // The lookup has to work with the type spelled as in the C++ declaration too, not only under
    // the name in the list above.
    QVERIFY(meta.indexOfSlot("UpdateProgress(qint64,qint64)") >= 0);
    QCOMPARE(meta.method(meta.indexOfSlot("Error(QNetworkReply::NetworkError)")).parameterNames(),
        QList<QByteArray> { "code" });
    // A count equal to the offset means that the class adds no properties of its own; the next
    // line says the same of enumerators.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
}

void WindowTest::closingEndsEventLoop()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A timer of 0 fires only once exec() is running, so the close happens inside the loop. By
    // default Qt quits when the last visible window closes, and exec() returns 0; if the window
    // kept the application alive, this call would not return.
    QTimer::singleShot(0, &window, &QWidget::close);
    QCOMPARE(QCoreApplication::exec(), 0);
}

// Supplies main() with the application object that widgets need. The moc output is included after
// it because a Q_OBJECT class defined in a .cpp file is visible only there.
QTEST_MAIN(WindowTest)
#include "tst_window.moc"
