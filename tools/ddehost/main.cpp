// ddehost: a small host of libddecore for tests and demos. It loads the library by its export
// names, as a real host does, adds the topics and items named on the command line, prints
// "ready", and then takes commands on standard input, one per line, answering each with one
// line:
//   topic TOPIC                 -> "topic TOPIC HANDLE"
//   item TOPIC ITEM             -> "item TOPIC ITEM HANDLE"
//   post TOPIC ITEM VALUE       -> "posted"        (the item is added first when new)
//   post-handle HANDLE VALUE    -> "posted"        (any handle, live or not)
//   remove-topic TOPIC          -> "removed 1" or "removed 0"
//   remove-item TOPIC ITEM      -> "removed 1" or "removed 0"
//   quit                        -> "bye", then the host ends
// Every poke a client makes prints "poke TOPIC ITEM VALUE". The end of standard input ends
// the host too, so a test that goes away takes its host with it.

#include "ddecore/ddecore.h"
#include "platform/programinfo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>
#include <QLibrary>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {

struct Exports {
    decltype(&SetupDDE) setup = nullptr;
    decltype(&UninitializeDDE) uninitialize = nullptr;
    decltype(&AddTopicDDE) addTopic = nullptr;
    decltype(&RemoveTopicDDE) removeTopic = nullptr;
    decltype(&AddItemDDE) addItem = nullptr;
    decltype(&RemoveItemDDE) removeItem = nullptr;
    decltype(&PostAdviseDDE) postAdvise = nullptr;
};

Exports g_dde;
QHash<uint32_t, QByteArray> g_names; // handle -> "TOPIC" or "TOPIC ITEM"

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int32_t onPoke(uint32_t topic, uint32_t item, int32_t value)
{
    const QByteArray itemName = g_names.value(item, QByteArray::number(item));
    const QByteArray topicName = g_names.value(topic, QByteArray::number(topic));
    // Items are recorded as "TOPIC ITEM"; print the item part only after the topic.
    const qsizetype space = itemName.indexOf(' ');
    say("poke " + topicName + " " + (space >= 0 ? itemName.mid(space + 1) : itemName) + " " +
        QByteArray::number(value));
    return 0;
}

uint32_t addItem(const QByteArray &topic, const QByteArray &item)
{
    const uint32_t t = g_dde.addTopic(topic.constData());
    if (t)
        g_names.insert(t, topic);
    const uint32_t h = g_dde.addItem(topic.constData(), item.constData());
    if (h)
        g_names.insert(h, topic + " " + item);
    return h;
}

bool load(const QString &path, QString *error)
{
    QLibrary lib(path);
    if (!lib.load()) {
        *error = lib.errorString();
        return false;
    }
    struct Want {
        const char *name;
        QFunctionPointer *slot;
    };
    const Want wants[] = {
        {"SetupDDE", reinterpret_cast<QFunctionPointer *>(&g_dde.setup)},
        {"UninitializeDDE", reinterpret_cast<QFunctionPointer *>(&g_dde.uninitialize)},
        {"AddTopicDDE", reinterpret_cast<QFunctionPointer *>(&g_dde.addTopic)},
        {"RemoveTopicDDE", reinterpret_cast<QFunctionPointer *>(&g_dde.removeTopic)},
        {"AddItemDDE", reinterpret_cast<QFunctionPointer *>(&g_dde.addItem)},
        {"RemoveItemDDE", reinterpret_cast<QFunctionPointer *>(&g_dde.removeItem)},
        {"PostAdviseDDE", reinterpret_cast<QFunctionPointer *>(&g_dde.postAdvise)},
    };
    for (const Want &w : wants) {
        *w.slot = lib.resolve(w.name);
        if (!*w.slot) {
            *error = QStringLiteral("%1 has no export %2").arg(path, w.name);
            return false;
        }
    }
    return true;
}

QByteArray run(const QList<QByteArray> &words)
{
    const QByteArray cmd = words.value(0);
    const auto n = words.size();
    if (cmd == "topic" && n == 2) {
        const uint32_t h = g_dde.addTopic(words[1].constData());
        if (h)
            g_names.insert(h, words[1]);
        return "topic " + words[1] + " " + QByteArray::number(h);
    }
    if (cmd == "item" && n == 3)
        return "item " + words[1] + " " + words[2] + " " +
               QByteArray::number(addItem(words[1], words[2]));
    if (cmd == "post" && n == 4) {
        g_dde.postAdvise(addItem(words[1], words[2]), words[3].toInt());
        return "posted";
    }
    if (cmd == "post-handle" && n == 3) {
        g_dde.postAdvise(words[1].toUInt(), words[2].toInt());
        return "posted";
    }
    if (cmd == "remove-topic" && n == 2)
        return "removed " + QByteArray::number(g_dde.removeTopic(words[1].constData()));
    if (cmd == "remove-item" && n == 3)
        return "removed " +
               QByteArray::number(g_dde.removeItem(words[1].constData(), words[2].constData()));
    if (cmd == "quit" && n == 1) {
        QCoreApplication::quit();
        return "bye";
    }
    return "error: unknown command or wrong arguments";
}

} // namespace

int main(int argc, char **argv)
{
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    platform::describeProgram(
        parser, "ddehost",
        "Hosts libddecore: adds topics and items, posts values and prints pokes.\n"
        "Commands on standard input: topic, item, post, post-handle, remove-topic, "
        "remove-item, quit.",
        {{0, "ended by quit or the end of standard input"},
         {2, "wrong usage, the library did not load or did not set up"}});
    const QCommandLineOption libraryOpt(
        "library", "Path of libddecore (default: beside this program).", "PATH");
    const QCommandLineOption topicOpt("topic", "Add a topic (repeatable).", "TOPIC");
    const QCommandLineOption itemOpt(
        "item", "Add an item, optionally posting a value (repeatable).", "TOPIC:ITEM[=VALUE]");
    parser.addOptions({libraryOpt, topicOpt, itemOpt});
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;

    const QString path = parser.isSet(libraryOpt) ? parser.value(libraryOpt)
                                                  : platform::bundledLibrary("libddecore.so");
    QString error;
    if (!load(path, &error)) {
        std::fprintf(stderr, "ddehost: %s\n", qPrintable(error));
        return 2;
    }
    if (!g_dde.setup(uint32_t(::getpid()), nullptr, onPoke)) {
        std::fprintf(stderr, "ddehost: SetupDDE failed; the library said why above\n");
        return 2;
    }
    for (const QString &t : parser.values(topicOpt))
        run({"topic", t.toLocal8Bit()});
    for (const QString &arg : parser.values(itemOpt)) {
        const QByteArray s = arg.toLocal8Bit();
        const qsizetype colon = s.indexOf(':');
        const qsizetype equals = s.indexOf('=', colon + 1);
        if (colon <= 0) {
            std::fprintf(stderr, "ddehost: --item takes TOPIC:ITEM[=VALUE]\n");
            return 2;
        }
        const QByteArray item = s.mid(colon + 1, equals < 0 ? -1 : equals - colon - 1);
        const uint32_t h = addItem(s.left(colon), item);
        if (equals >= 0)
            g_dde.postAdvise(h, s.mid(equals + 1).toInt());
    }

    QByteArray input;
    QSocketNotifier stdinReady(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinReady, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) {
            stdinReady.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        input.append(buf, got);
        qsizetype nl;
        while ((nl = input.indexOf('\n')) >= 0) {
            const QByteArray line = input.left(nl).trimmed();
            input.remove(0, nl + 1);
            if (!line.isEmpty())
                say(run(line.simplified().split(' ')));
        }
    });
    say("ready");
    const int code = QCoreApplication::exec();
    g_dde.uninitialize();
    return code;
}
