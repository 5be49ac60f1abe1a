#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

class QWidget;

// QSKIP with one argument is a C++20 extension to clang (the macro is
// variadic); this is the same skip without it.
#define SKIP_TEST(reason)                                                                                              \
    do {                                                                                                               \
        QTest::qSkip(reason, __FILE__, __LINE__);                                                                      \
        return;                                                                                                        \
    } while (false)

// A file system mounted for one test and unmounted when it goes, also when
// the test fails. Needs root; ok is false where mounting is not possible.
class ScopedMount
{
public:
    ScopedMount(const QStringList &mountArguments, const QString &target);
    ~ScopedMount();
    ScopedMount(const ScopedMount &) = delete;
    ScopedMount &operator=(const ScopedMount &) = delete;
    bool ok = false;

private:
    QString target;
};

// A home directory of its own for one test, set as HOME while it lives.
class Sandbox
{
public:
    // An empty name gives a plain directory; a name is created below it, so
    // that a test can give HOME blanks, quotes or other characters.
    explicit Sandbox(const QString &homeName = QStringLiteral("player"));
    ~Sandbox();

    QString home;
    QString minecraft() const
    {
        return home + QStringLiteral("/.minecraft");
    }
    QString mods() const
    {
        return minecraft() + QStringLiteral("/mods");
    }
    QString archive() const
    {
        return home + QStringLiteral("/mods.zip");
    }
    QString root() const
    {
        return dir.path();
    }

private:
    QTemporaryDir dir;
    QByteArray savedHome;
    bool hadHome;
};

// What a tree holds, by relative path: file contents, "dir", or "-> target"
// for a link (never followed). Compared before and after to prove that
// nothing in it changed.
using Tree = QMap<QString, QByteArray>;
Tree snapshot(const QString &root);

// Writes files (relative path -> contents) below root, creating folders;
// "dir" makes a folder, so that a snapshot can be written back.
void populate(const QString &root, const Tree &files);

// The entries of a directory that carry the installer's staging prefix.
QStringList leftovers(const QString &installLocation);

// True when the widget would be shown in a shown window.
bool shownIn(const QWidget *widget);

// Sets environment variables for one test and puts back what was there.
class ScopedEnvironment
{
public:
    ~ScopedEnvironment()
    {
        for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
            if (it.value().has_value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
    }
    void set(const QByteArray &name, const QByteArray &value)
    {
        remember(name);
        qputenv(name.constData(), value);
    }
    void unset(const QByteArray &name)
    {
        remember(name);
        qunsetenv(name.constData());
    }

private:
    void remember(const QByteArray &name)
    {
        if (!saved.contains(name))
            saved.insert(name,
                qEnvironmentVariableIsSet(name.constData()) ? std::optional<QByteArray>(qgetenv(name.constData()))
                                                            : std::nullopt);
    }
    QMap<QByteArray, std::optional<QByteArray>> saved;
};
