// checkin-admin: the organiser's tool. Dispatches to the registered
// sub-commands and prints German usage text.
#include "tools/cli.h"
#include "tools/command.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <exception>

namespace admin {
std::vector<Command>& commands()
{
    static std::vector<Command> all;
    return all;
}
}  // namespace admin

namespace {
// Qt's own messages are English: the organiser is told in German whose
// words follow, in UTF-8 like everything else the tool writes. Without a
// desktop session there is no runtime folder; the report needs none, so
// Qt's remark about it is not passed on.
void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))
        return;
    const QByteArray text = qFormatLogMessage(type, context, message).toUtf8();
    if (type != QtFatalMsg) {
        std::fprintf(stderr, "checkin-admin: Meldung der Qt-Bibliothek: %s\n", text.constData());
        return;
    }
    // Qt would end the process as a crash; the usual exit code for a
    // failure instead, and first what it means.
    if (message.contains(QLatin1String("platform plugin")))
        std::fprintf(stderr,
                     "checkin-admin: Der Bericht braucht Qts Zeichenmodul für Rechner ohne Bildschirm "
                     "(plugins/platforms/qoffscreen.dll bzw. libqoffscreen.so); es fehlt oder lässt sich nicht "
                     "laden. Die Meldung der Qt-Bibliothek: %s\n",
                     text.constData());
    else
        std::fprintf(stderr, "checkin-admin: Die Qt-Bibliothek kann nicht weiterarbeiten: %s\n", text.constData());
    std::fflush(stderr);
    std::_Exit(admin::Failure);
}

void usage(std::FILE* out)
{
    std::fprintf(out, "Aufruf: checkin-admin BEFEHL ...\n\nBefehle:\n");
    auto all = admin::commands();
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.name < b.name; });
    for (const auto& c : all)
        std::fprintf(out, "  %-36s %s\n", c.usage.c_str(), c.help.c_str());
    std::fprintf(out,
                 "\nDB ist eine .mdb/.accdb-Datei, ein anderer Pfad (SQLite) oder eine "
                 "postgresql://-Adresse. Optionen gehen als --name WERT oder --name=WERT,\n"
                 "jede höchstens einmal; nach -- ist nichts mehr eine Option. --version nennt die Version.\n"
                 "Exit-Codes: 0 Erfolg, 1 Fehler, 2 falscher Aufruf, 130 mit Strg+C abgebrochen.\n");
}
}  // namespace

int main(int argc, char** argv)
{
    admin::prepareConsole();
    std::vector<std::string> args = admin::commandLine(argc, argv);
    const std::string command = args.empty() ? std::string() : args[0];
    // The commands that write take Ctrl+C as a request to undo what they
    // began; from the first moment on, so an early press is not lost.
    std::optional<admin::InterruptGuard> undoOnCtrlC;
    if (command == "import" || command == "create-demo" || command == "export")
        undoOnCtrlC.emplace();
    qInstallMessageHandler(qtMessage);
    // Qt SQL drivers need an application object; the report draws text,
    // which needs fonts (no screen: the offscreen platform).
    const bool drawing = command == "report";
    if (drawing && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::unique_ptr<QCoreApplication> app(drawing ? new QGuiApplication(argc, argv)
                                                  : new QCoreApplication(argc, argv));
#ifndef _WIN32
    // Qt takes its own options (-platform ...) out of argv.
    args = admin::commandLine(argc, argv);
#endif
    if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
        std::printf("checkin-admin %s\n", CHECKIN_VERSION);
        return admin::Ok;
    }
    if (const std::string bad = admin::normalizeOptions(args); !bad.empty()) {
        std::fprintf(stderr, "checkin-admin: %s\n", bad.c_str());
        return admin::Usage;
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        usage(args.empty() ? stderr : stdout);
        return args.empty() ? admin::Usage : admin::Ok;
    }
    for (const auto& c : admin::commands()) {
        if (c.name != args[0])
            continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) {
            std::printf("Aufruf: checkin-admin %s\n%s\n", c.usage.c_str(), c.help.c_str());
            return admin::Ok;
        }
        try {
            return c.run(rest);
        } catch (const admin::Interrupted& e) {
            std::fprintf(stderr, "checkin-admin %s: %s\n", c.name.c_str(), e.what());
            return admin::kInterruptedExit;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "checkin-admin %s: %s\n", c.name.c_str(), e.what());
            return admin::Failure;
        }
    }
    std::fprintf(stderr, "checkin-admin: unbekannter Befehl '%s'\n\n", args[0].c_str());
    usage(stderr);
    return admin::Usage;
}
