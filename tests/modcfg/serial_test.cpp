// Every command over a pseudo-terminal with the simulated module on the other side.

#include "modcfg/client.h"
#include "modcfg/discovery.h"
#include "modcfg/refresher.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/waits.h"
#include "ptymodule.h"
#include "support/testenv.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace modcfg;
using enetsim::Fault;
using enetsim::ModuleModel;
using enetsim::PtyModule;

namespace {

// COM number that start() maps to the pseudo-terminal; the expected message texts quote it as
// "(COM 5)", so changing it means changing those strings too.
constexpr int kCom = 5;
// The same code page goes to the simulated model and to the client, so names and passwords are
// encoded the same way on both ends of the line.
const TextCodec kCodec("CP1252");

// Each test calls start() before it talks to the module. m_client reaches the module only through
// kCom, which start() points at the pty's device, and m_target addresses that port in every client
// call. m_config supplies the temporary folder that one test uses for a path that does not exist.
class SerialModule : public ::testing::Test
{
protected:
    void start(const QString &password = {}, Fault fault = Fault::None, quint16 flags = 0x0400,
               int restartMs = 300)
    {
        enetsim::ModuleState state =
            enetsim::defaultModule(IpToLong("198.51.100.20"), "PLANT7", "1.4.9");
        state.password = password;
        ModuleModel model(state, kCodec);
        model.setFault(fault, flags);
        model.setRestartMs(restartMs);
        m_module = std::make_unique<PtyModule>(model);
        // A fatal assertion here returns only from start(), so the test itself goes on; the pty's
        // error text is printed with the failure.
        ASSERT_TRUE(m_module->isValid()) << m_module->error();
        // This has to come after the pty exists, because its device path is only known then.
        platform::setSerialDevice(kCom, QString::fromStdString(m_module->devicePath()));
    }
    // Runs f on the simulated model through withModel and returns what f returns, so tests can
    // inspect or change the module's state.
    template <typename F> auto module(F &&f) { return m_module->withModel(f); }

    testenv::TempConfig m_config;
    std::unique_ptr<PtyModule> m_module;
    ModuleClient m_client{kCodec};
    const Target m_target{kCom, 0};
};

} // namespace

TEST_F(SerialModule, DiscoveryReadsTheModuleIntoSlotOne)
{
    start();
    ModuleList list;
    // The discovery read takes a COM number and fills the list itself, not a Target.
    ASSERT_EQ(readSerialModule(kCom, list, m_client), Outcome::Done);
    const auto rows = list.gridRows(ColName, true, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].slot, 1);
    EXPECT_EQ(rows[0].cells[ColName], "PLANT7");
    EXPECT_EQ(rows[0].cells[ColIp], "198.51.100.20"); // the address of the block itself
    EXPECT_EQ(rows[0].cells[ColVersion], "1.4.9");
    // One request is enough when the module answers at once.
    EXPECT_EQ(m_module->requestCount(), 1);
}

TEST_F(SerialModule, WriteTakesEffectAndTheModuleRestarts)
{
    start("abc", Fault::None, 0, 1500); // longer than one read's three attempts
    ModuleRecord record;
    ASSERT_EQ(m_client.readConfig(m_target, record), Outcome::Done);
    record.remark = "written";
    record.port = 1001;
    ASSERT_EQ(m_client.writeConfig(m_target, record, "abc"), Outcome::Done);
    // The module's own state shows that the write arrived, and that it counted exactly one write.
    module([](ModuleModel &m) {
        EXPECT_EQ(m.state().record.remark, "written");
        EXPECT_EQ(m.state().record.port, 1001);
        EXPECT_EQ(m.state().writes, 1);
    });
    // Restarting: silent at first, back after its restart time.
    platform::CapturedMessages messages;
    // The first read after the write reaches the restarting module, so it reports NoResponse with
    // a message that names the port.
    EXPECT_EQ(m_client.readConfig(m_target, record), Outcome::NoResponse);
    EXPECT_TRUE(messages.texts().value(0).startsWith("No Response! (COM 5)\r\nIf the network"));
    // The read is retried for up to 3000 ms. The restart takes 1500 ms, so a later read should
    // find the module answering again.
    ASSERT_TRUE(platform::waitUntil(
        [&] { return m_client.readConfig(m_target, record) == Outcome::Done; }, 3000, true));
}

TEST_F(SerialModule, WrongPasswordIsRetriedThreeTimesThenReported)
{
    start("abc");
    ModuleRecord record;
    ASSERT_EQ(m_client.readConfig(m_target, record), Outcome::Done);
    // Counting from here means the difference below covers only the write attempts.
    const int before = m_module->requestCount();
    platform::CapturedMessages messages;
    EXPECT_EQ(m_client.writeConfig(m_target, record, "wrong"), Outcome::WrongPassword);
    // One writeConfig call with a wrong password sends exactly three requests before it gives up.
    EXPECT_EQ(m_module->requestCount() - before, 3);
    EXPECT_EQ(messages.texts(), QStringList{"Wrong Password! Please setup password then retry."});
    // The right password still works afterwards: the failed attempts leave the module usable.
    EXPECT_EQ(m_client.writeConfig(m_target, record, "abc"), Outcome::Done);
}

TEST_F(SerialModule, FaultsAreReportedByTheirOwnMessages)
{
    // Each row gives a fault, its flags, the outcome the client must return and the start of the
    // first message it must show.
    struct Row { Fault fault; quint16 flags; Outcome outcome; const char *message; };
    const Row rows[] = {
        {Fault::ShortReply, 0, Outcome::Refused, "Receive data is wrong!"},
        {Fault::ErrorFlags, 0x0400, Outcome::Refused, "The data is not enough!"},
        {Fault::ErrorFlags, 0x0200, Outcome::Refused, "Error!(-32255)"},
        {Fault::NoAnswer, 0, Outcome::NoResponse, "No Response! (COM 5)"},
    };
    for (const Row &row : rows) {
        // Each row gets a fresh module with its own fault, while the same m_client is used for
        // every row.
        start({}, row.fault, row.flags);
        platform::CapturedMessages messages;
        ModuleRecord record;
        // This sentinel value checks that a failed read leaves the caller's record untouched.
        record.host = "UNCHANGED";
        EXPECT_EQ(m_client.readConfig(m_target, record), row.outcome) << row.message;
        // Only the start of the message is compared. On failure, all captured messages are printed
        // joined by '|'.
        EXPECT_TRUE(messages.texts().value(0).startsWith(row.message))
            << messages.texts().join('|').toStdString();
        EXPECT_EQ(record.host, "UNCHANGED") << row.message;
    }
}

TEST_F(SerialModule, PasswordsTravelInTheirEightByteFields)
{
    start("old");
    QString password;
    // readPassword addresses the port directly by its COM number.
    ASSERT_EQ(m_client.readPassword(kCom, &password), Outcome::Done);
    EXPECT_EQ(password, "old");
    // Eight characters typed: seven arrive, the eighth byte of the field is always zero.
    ASSERT_EQ(m_client.changePassword(m_target, "old", "abcdefgh"), Outcome::Done);
    module([](ModuleModel &m) { EXPECT_EQ(m.state().password, "abcdefg"); });
    // After the change the old password is refused.
    EXPECT_EQ(m_client.changePassword(m_target, "old", "x"), Outcome::WrongPassword);
    // Changing to an empty password clears it in the module.
    ASSERT_EQ(m_client.changePassword(m_target, "abcdefg", ""), Outcome::Done);
    module([](ModuleModel &m) { EXPECT_TRUE(m.state().password.isEmpty()); });
}

TEST_F(SerialModule, ListsRoundTripAndLinkSpeed)
{
    start("pw");
    GrantIpList grants;
    grants.on = 1;
    grants.entries[0] = {4, IpToLong("198.51.100.64")};
    // Grant and server lists are written with the password first, then read back over the same
    // line below.
    ASSERT_EQ(m_client.writeGrantList(m_target, grants, "pw"), Outcome::Done);
    ServerList servers;
    servers.entries[0] = {IpToLong("198.51.100.7"), 1000, 1, 10, "north"};
    ASSERT_EQ(m_client.writeServerList(m_target, servers, "pw"), Outcome::Done);

    GrantIpList grantsBack;
    ServerList serversBack;
    ASSERT_EQ(m_client.readGrantList(m_target, grantsBack), Outcome::Done);
    ASSERT_EQ(m_client.readServerList(m_target, serversBack), Outcome::Done);
    EXPECT_EQ(grantsBack.on, 1);
    EXPECT_EQ(grantsBack.entries[0], grants.entries[0]);
    EXPECT_EQ(serversBack.entries[0].name, "north");
    EXPECT_EQ(serversBack.entries[0].end, 10);

    // The link speed call also takes a bare COM number. false turns the module's autonegotiation
    // off, and true turns it back on.
    ASSERT_EQ(m_client.setLinkSpeed(kCom, false), Outcome::Done);
    module([](ModuleModel &m) { EXPECT_FALSE(m.state().autoNegotiation); });
    ASSERT_EQ(m_client.setLinkSpeed(kCom, true), Outcome::Done);
    module([](ModuleModel &m) { EXPECT_TRUE(m.state().autoNegotiation); });
}

TEST_F(SerialModule, APortThatDoesNotOpenIsNamed)
{
    // No start() here: kCom points at a path in the temporary folder that does not exist.
    platform::setSerialDevice(kCom, m_config.path() + "/no-such-tty");
    platform::CapturedMessages messages;
    ModuleRecord record;
    // A port that fails to open gives Refused, not NoResponse, and the message begins with "ERROR:
    // " and ends with the port.
    EXPECT_EQ(m_client.readConfig(m_target, record), Outcome::Refused);
    EXPECT_TRUE(messages.texts().value(0).startsWith("ERROR: ")) << messages.texts().join('|').toStdString();
    EXPECT_TRUE(messages.texts().value(0).endsWith("(COM 5)"));
}

TEST_F(SerialModule, AutoRefreshWaitsUntilARunningTransactionIsOver)
{
    // With SilentWrites the module answers reads but never answers writes.
    start({}, Fault::SilentWrites);
    ModuleRefresher refresher(kCodec);
    // Message boxes are off for the refresher's client, so the endless NoResponse writes below do
    // not pile up messages.
    refresher.client().setShowMessages(false);
    refresher.setConnectType(ConnectType::Serial);
    refresher.setComPort(kCom);
    // The first, immediate refresh; it counts as refresh number one.
    ASSERT_TRUE(refresher.refresh(true));
    ASSERT_EQ(refresher.list().foundCount(), 1);
    int inside = 0;
    // Counts every listChanged signal emitted while the client is in a transaction; any count
    // above zero means a refresh ran in the middle of one.
    QObject::connect(&refresher, &ModuleRefresher::listChanged, [&] {
        inside += refresher.client().inTransaction();
    });
    refresher.startAutoRefresh(1);
    // Writes the module never answers, each about 2.5 s, while the first refresh falls due
    // after 3 s: it must wait for the write in progress.
    const ModuleRecord record = refresher.list().record(1);
    QElapsedTimer clock;
    clock.start();
    // Writes run back to back for 4 s, so a write is nearly always in progress when the refresh
    // falls due.
    while (clock.elapsed() < 4000)
        EXPECT_EQ(refresher.client().writeConfig(refresher.targetOf(1), record, {}),
                  Outcome::NoResponse);
    EXPECT_EQ(inside, 0);
    // While writes kept the line busy, no second refresh finished.
    EXPECT_EQ(refresher.refreshCount(), 1);
    // Once the writes stop, the waiting refresh runs and finishes. It finds the module again,
    // which makes refresh number two.
    ASSERT_TRUE(platform::waitUntil([&] { return !refresher.autoRefreshActive(); }, 10000, true));
    EXPECT_EQ(refresher.refreshCount(), 2);
    EXPECT_TRUE(refresher.list().entry(1).found);
}
