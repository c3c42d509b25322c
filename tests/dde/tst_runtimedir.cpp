// The socket folder: private, owned by the user, never loosened; socket names stay inside it.

#include "dde/runtimedir.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

using namespace dde::runtime;

// Expects the folder to be the subfolder of XDG_RUNTIME_DIR and to end up with mode 0700. lstat is
// used so that a symlink in that place would be examined itself, not its target. The reason in why
// is printed only when the path does not match.
TEST(RuntimeDir, CreatedPrivateUnderXdgRuntimeDir)
{
    testenv::TempConfig env;
    QString why;
    const QString dir = directory(&why);
    ASSERT_EQ(dir, env.runtimeDir() + "/oltan-dde") << why.toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Covers two refusals at the same path: first a real folder with group and other bits set, then a
// symlink standing where the folder should be.
TEST(RuntimeDir, LooseModeOrNonFolderIsRefused)
{
    testenv::TempConfig env;
    const QByteArray path = QFile::encodeName(env.runtimeDir() + "/oltan-dde");
    ASSERT_EQ(::mkdir(path.constData(), 0755), 0);
    ::chmod(path.constData(), 0755);
    QString why;
    EXPECT_TRUE(directory(&why).isEmpty());
    EXPECT_TRUE(why.contains("open to other users")) << why.toStdString();
    struct stat st {};
    ::lstat(path.constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u); // left as found

    ::rmdir(path.constData());
    // The symlink points at an existing folder, so it must be refused for being a link, not for
    // being missing.
    ASSERT_EQ(::symlink("/tmp", path.constData()), 0);
    EXPECT_TRUE(directory(&why).isEmpty());
    EXPECT_TRUE(why.contains("not a folder")) << why.toStdString();
}

// With XDG_RUNTIME_DIR unset, the folder falls back to /tmp with the effective uid appended, for
// example /tmp/oltan-dde-1000 for uid 1000.
TEST(RuntimeDir, FallbackFolderIsNamedByUid)
{
    testenv::TempConfig env;
    qunsetenv("XDG_RUNTIME_DIR");
    QString why;
    const QString dir = directory(&why);
    EXPECT_EQ(dir, QString("/tmp/oltan-dde-%1").arg(::geteuid())) << why.toStdString();
}

TEST(RuntimeDir, SocketNamesCannotLeaveTheFolder)
{
    struct Case {
        QByteArray service;
        QString file;
    };
    // Traced cases: names are lowercased, dots, slashes and spaces are percent-encoded so "../x"
    // stays a single file inside /d, and an empty name or a 200-byte name yields an empty path
    // instead of a socket.
    const Case cases[] = {
        {"ddecoreer", "/d/ddecoreer.sock"},
        {"DdeCoreEr", "/d/ddecoreer.sock"},
        {"../x", "/d/%2E%2E%2Fx.sock"},
        {"a b/c", "/d/a%20b%2Fc.sock"},
        {"", ""},
        {QByteArray(200, 'a'), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(socketPath("/d", c.service), c.file) << c.service.constData();
}
