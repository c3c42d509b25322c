// The component registry with the real libplclink.so: error 429 until the class is
// registered, registration by plcreg, createObject, and what is never loaded.

#include "plclink/commplccb.h"
#include "platform/messages.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "support/testenv.h"

#include <QFile>
#include <QLibrary>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

// Drives the component registry end to end against the built plclink library and the plcreg tool
// from the build directory. Creating the class fails with 429 until plcreg writes a per-user
// entry. After that, createObject loads the library and returns a live object, and plcreg -u
// removes the entry again. Each test gets a fresh TempConfig, so entries land in a throwaway
// settings folder, and CapturedMessages collects what the platform message sink receives. Other
// tests write the entry in-process and then overwrite its Library or ClassId value to show what
// creation refuses.
QString libraryPath() { return testenv::binaryDir() + "/libplclink.so"; }
QString plcreg() { return testenv::binaryDir() + "/plcreg"; }

// exitCode stays -1 when the tool timed out or did not exit normally, so a check against 0 fails
// instead of reading a meaningless code.
struct ToolRun {
    int exitCode = -1;
    QString out, err;
};

ToolRun run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    ToolRun r;
    // Waits at most 30 seconds. On timeout the child is killed and reaped, and the default ToolRun
    // is returned with empty out and err.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // A crash also yields -1, because the exit code only means something after a normal exit.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

class Registry : public ::testing::Test
{
protected:
    testenv::TempConfig m_config;
    platform::CapturedMessages m_messages;
};

TEST_F(Registry, UnregisteredClassGives429UntilPlcregRegistersIt)
{
    auto created = platform::createObject<plclink::commPlcCB>(plclink::kProgId);
    EXPECT_EQ(created.error, 429);
    EXPECT_FALSE(created.object);
    EXPECT_FALSE(created.message.isEmpty());

    // Given only a library path, plcreg registers it, and its stdout is expected to name
    // DllRegisterServer.
    const ToolRun reg = run(plcreg(), {libraryPath()});
    ASSERT_EQ(reg.exitCode, 0) << reg.err.toStdString();
    EXPECT_TRUE(reg.out.contains("DllRegisterServer")) << reg.out.toStdString();

    // Per user, under the settings folder: progid -> class id + absolute library path.
    const auto entry = platform::findRegistration(plclink::kProgId);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(platform::componentsFile().startsWith(m_config.configHome() + "/Oltan/"));
    // The stored path is compared in canonical form, with symlinks and relative parts of the build
    // path resolved.
    EXPECT_EQ(entry->library, QFileInfo(libraryPath()).canonicalFilePath());
    EXPECT_EQ(entry->description, "Oltan PLC DLL (Advise)");

    created = platform::createObject<plclink::commPlcCB>(plclink::kProgId);
    ASSERT_EQ(created.error, 0) << created.message.toStdString();
    ASSERT_TRUE(created.object);
    // The library's messages reach this program's sink: one platform for both.
    EXPECT_EQ(created.object->Connect(0, 1, 19200).value, 0);
    EXPECT_EQ(m_messages.messages().size(), 1);
    EXPECT_TRUE(created.object->get_blnShowMsgBox());

    // DllCanUnloadNow: not while an object lives.
    QLibrary lib(entry->library);
    // Loads the registered path again so the test can call DllCanUnloadNow; its answer is expected
    // to change once created.object is reset.
    ASSERT_TRUE(lib.load());
    auto canUnload = reinterpret_cast<int (*)()>(lib.resolve("DllCanUnloadNow"));
    ASSERT_TRUE(canUnload);
    EXPECT_EQ(canUnload(), platform::comresult::False);
    // Dropping the only owner releases the object, after which the library reports Ok instead of
    // False.
    created.object.reset();
    EXPECT_EQ(canUnload(), platform::comresult::Ok);

    // -u removes the registration, and with -s stdout is expected to stay empty.
    const ToolRun unreg = run(plcreg(), {"-u", "-s", libraryPath()});
    ASSERT_EQ(unreg.exitCode, 0) << unreg.err.toStdString();
    EXPECT_TRUE(unreg.out.isEmpty());
    EXPECT_FALSE(platform::findRegistration(plclink::kProgId));
    EXPECT_EQ(platform::createObject<plclink::commPlcCB>(plclink::kProgId).error, 429);
}

TEST_F(Registry, OnlyAnExistingAbsoluteRegisteredFileIsLoaded)
{
    // Registers in-process so the test can then overwrite the stored Library value directly in the
    // components settings.
    ASSERT_EQ(platform::runRegistrationExport(libraryPath(), false, nullptr), 0);
    auto settings = platform::openSettings("components");
    const QString key = QString(plclink::kProgId) + "/Library";
    const struct {
        const char *what;
        QString library;
    } cases[] = {
        {"missing file", m_config.path() + "/libplclink.so"},
        {"relative path", "libplclink.so"},
        {"directory", m_config.path()},
        {"empty", ""},
    };
    // Each case replaces only the Library value and syncs it, so the next createObject reads the
    // changed path. A missing file, a relative path, a directory and an empty string must all give
    // 429 and no object.
    for (const auto &c : cases) {
        settings->setValue(key, c.library);
        settings->sync();
        const auto created = platform::createObject<plclink::commPlcCB>(plclink::kProgId);
        EXPECT_EQ(created.error, 429) << c.what;
        EXPECT_FALSE(created.object) << c.what;
    }
    // The registration itself refuses such paths.
    QString why;
    // A relative library path is refused when the entry is written, and a reason is filled into
    // why.
    EXPECT_FALSE(platform::writeRegistration({"x.y", "{1}", "libplclink.so", ""}, &why));
    EXPECT_FALSE(why.isEmpty());
}

TEST_F(Registry, WrongClassIdOrInterfaceAreRefused)
{
    ASSERT_EQ(platform::runRegistrationExport(libraryPath(), false, nullptr), 0);
    void *object = nullptr;
    QString message;
    // An unknown interface id is refused with kErrorNoSuchInterface rather than 429, and the out
    // pointer stays null.
    EXPECT_EQ(platform::createObjectRaw(plclink::kProgId, "{not-an-interface}", &object, &message),
              platform::kErrorNoSuchInterface);
    EXPECT_EQ(object, nullptr);

    auto settings = platform::openSettings("components");
    // Replacing the stored class id makes creation fail with 429, even though the library path is
    // still valid.
    settings->setValue(QString(plclink::kProgId) + "/ClassId", "{00000000-0000-0000-0000-000000000000}");
    settings->sync();
    EXPECT_EQ(platform::createObject<plclink::commPlcCB>(plclink::kProgId).error, 429);
}

TEST_F(Registry, UnregisteringAnotherLibraryLeavesTheEntry)
{
    ASSERT_EQ(platform::runRegistrationExport(libraryPath(), false, nullptr), 0);
    // removeRegistration refuses when the given library differs from the registered one: it
    // returns false and leaves the entry in place.
    EXPECT_FALSE(platform::removeRegistration(plclink::kProgId, "/usr/lib/other.so"));
    EXPECT_TRUE(platform::findRegistration(plclink::kProgId));
}

TEST_F(Registry, PlcregFailsWithAMessageForWhatIsNoComponentLibrary)
{
    const struct {
        const char *what;
        QStringList args;
        int exitCode; // 2 is wrong usage
    } cases[] = {
        {"missing", {m_config.path() + "/none.so"}, 1},
        {"no library named", {}, 2},
        {"not a component", {testenv::binaryDir() + "/libplatform.so"}, 1},
    };
    // Each failing plcreg run must exit with its own code and print exactly one line on stderr.
    for (const auto &c : cases) {
        const ToolRun r = run(plcreg(), c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
        EXPECT_EQ(r.err.count('\n'), 1) << c.what << ": " << r.err.toStdString();
    }
    // None of the failures may create the components file.
    EXPECT_FALSE(QFile::exists(platform::componentsFile()));
}

} // namespace
