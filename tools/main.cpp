// checkin-admin: the organiser's tool. Dispatches to the registered
// sub-commands and prints German usage text.
#include "tools/cli.h"
#include "tools/command.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
// Without a desktop session there is no runtime folder; the report needs
// none, so Qt's remark about it is not passed on to the organiser.
void quietAboutRuntimeDir(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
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
    // The commands that write take Ctrl+C as a request to undo what they
    // began; from the first moment on, so an early press is not lost.
    std::optional<admin::InterruptGuard> undoOnCtrlC;
    if (argc > 1 && (std::strcmp(argv[1], "import") == 0 || std::strcmp(argv[1], "create-demo") == 0 ||
                     std::strcmp(argv[1], "export") == 0))
        undoOnCtrlC.emplace();
    // Qt SQL drivers need an application object; the report draws text,
    // which needs fonts (no screen: the offscreen platform).
    const bool drawing = argc > 1 && std::strcmp(argv[1], "report") == 0;
    if (drawing && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (drawing)
        qInstallMessageHandler(quietAboutRuntimeDir);
    std::unique_ptr<QCoreApplication> app(drawing ? new QGuiApplication(argc, argv)
                                                  : new QCoreApplication(argc, argv));
    std::vector<std::string> args(argv + 1, argv + argc);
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
