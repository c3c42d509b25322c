// A peer's conversation with a server, as a sequence of messages: the input is read as a list
// of messages (type, item name, format, data; or a chunk of raw bytes), each sent over a real
// service socket to a server instance of the transport, which answers through its callback
// and posts advise data in between. The server must survive every sequence and keep serving.

#include "dde/dde.h"
#include "dde/runtimedir.h"
#include "dde/wire.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocalSocket>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

using namespace dde;

namespace {

quint32 g_server = 0;
HSZ g_service = 0, g_topic = 0, g_system = 0, g_item = 0;
QString g_path;

HDDEDATA serve(uint type, uint format, HCONV, HSZ a, HSZ b, HDDEDATA, quintptr, quintptr)
{
    switch (type) {
    case XTYP_CONNECT: return (a == g_topic || a == g_system) ? CBR_TRUE : CBR_FALSE;
    case XTYP_WILDCONNECT: {
        const HSZPAIR pairs[] = {{g_service, g_topic}, {g_service, g_system}, {0, 0}};
        return createDataHandle(g_server, pairs, sizeof pairs, 0, 0);
    }
    case XTYP_REQUEST:
    case XTYP_ADVREQ:
        return b == g_item && format == CF_TEXT ? createDataHandle(g_server, "42", 3, b, CF_TEXT) : 0;
    case XTYP_ADVSTART: return b == g_item ? CBR_TRUE : CBR_FALSE;
    case XTYP_POKE:
    case XTYP_EXECUTE: return DDE_FACK;
    default: return 0;
    }
}

void settle(QLocalSocket &socket)
{
    socket.flush();
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
        socket.readAll();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/oltan-fuzz-dde-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    setenv("XDG_RUNTIME_DIR", dir, 1);
    static int argc = 1;
    static char name[] = "fuzz_dde_conversation";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    if (initialize(&g_server, serve, 0) != DMLERR_NO_ERROR)
        std::abort();
    g_service = createStringHandle(g_server, "svc");
    g_topic = createStringHandle(g_server, "T");
    g_system = createStringHandle(g_server, "System");
    g_item = createStringHandle(g_server, "x");
    if (!nameService(g_server, g_service, DNS_REGISTER))
        std::abort();
    g_path = runtime::socketPath(runtime::directory(), "svc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QLocalSocket socket;
    socket.connectToServer(g_path);
    if (!socket.waitForConnected(1000))
        std::abort(); // the server stopped serving
    static const QByteArray names[] = {"x", "y", "T", "System", "svc", "Topics", ""};
    size_t pos = 0;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    while (pos < size) {
        const uint8_t kind = next();
        if (kind % 13 == 0) { // raw bytes
            const size_t n = std::min<size_t>(next(), size - pos);
            socket.write(reinterpret_cast<const char *>(data + pos), qint64(n));
            pos += n;
        } else {
            wire::Message m;
            m.type = wire::Type(kind % 12);
            m.seq = next();
            m.arg = next();
            m.format = next() % 3;
            m.token = next();
            m.name1 = names[next() % std::size(names)];
            m.name2 = names[next() % std::size(names)];
            const size_t n = std::min<size_t>(next() % 16, size - pos);
            m.data = QByteArray(reinterpret_cast<const char *>(data + pos), qsizetype(n));
            pos += n;
            socket.write(wire::encode(m));
        }
        settle(socket);
        postAdvise(g_server, g_topic, g_item);
    }
    settle(socket);
    socket.abort();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
