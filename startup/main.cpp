// The desk's process entry: build the window hidden, let its creation
// handler choose and open the database, show it, run the event loop, shut
// down in order.
//
// Exit codes: 0 after a normal end and after the silent end when no
// database file exists; 1 when the window cannot be built (after the fatal
// error box); 2 when this desk is already open on this machine for the
// database (after a box saying so). A SIGTERM or SIGINT (session logout,
// service stop) closes the windows like their close buttons, so the desk
// still ends in order.
#include "window/errors.h"
#include "window/fcheckin.h"

#include <QApplication>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSqlDatabase>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>
#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// A desk without a console gets no signals on Windows; logging out reaches
// its windows as Windows' own session messages.
void closeOnSignals(QApplication&) {}
#else
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// Closes every window, an open message box included (its answer is then
// the cancel answer), as a user would before logging out.
void closeOnSignals(QApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char c;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
        QApplication::closeAllWindows();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}
#endif

QString demangled(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return QString::fromLatin1(status == 0 && name ? name.get() : type.name());
}

// The fatal error box: the window could not be built, so nothing else can run.
[[noreturn]] void fatal(const QString& errorClass, const QString& message)
{
    QString text = message;
    if (!text.endsWith(u'.'))
        text += u'.';
    const QString module = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString first = QStringLiteral("Exception %1 in Modul %2 bei %3.")
                              .arg(errorClass, module,
                                   QString::asprintf("%p", reinterpret_cast<void*>(&fatal)));
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Anwendungsfehler"), first + u'\n' + text,
                    QMessageBox::Ok);
    box.exec();
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    // Answered before any window system is asked for, so they work over ssh.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Checkin %s\n", CHECKIN_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("Aufruf: Checkin [--help | --version]\n\n"
                    "Das Check-in-Pult. Die Datenbank nennt Checkin.ini neben dem Programm:\n"
                    "  [db]\n  main=/pfad/zur/regatta.mdb   (.mdb/.accdb, SQLite-Datei oder postgresql://...)\n"
                    "Ohne Eintrag wird quenk2013.mdb im Arbeitsverzeichnis geöffnet. Mehr: man Checkin\n");
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(window::applicationTitle(QApplication::applicationFilePath()));
    // Amounts and number separators follow the regional settings; a machine
    // without any (the C locale) gets the German ones the desk is made for.
    if (QLocale::system().language() == QLocale::C)
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    closeOnSignals(app);

    std::unique_ptr<Tfcheckin> fcheckin;
    try {
        // The embedded database layer is what every backend but the Access
        // engine rests on; without it the desk cannot work at all.
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
            throw std::runtime_error("Die Datenbankschnittstelle (SQLite-Treiber) ist nicht verfügbar");
        fcheckin = std::make_unique<Tfcheckin>();
    } catch (const std::exception& e) {
        fatal(demangled(typeid(e)), QString::fromUtf8(e.what()));
    }

    fcheckin->FormCreate(fcheckin.get());
    if (fcheckin->endSilently())
        return fcheckin->exitCode();

    fcheckin->showCentered();
    app.exec();

    // Controls first, then the datasets and the connection (the window's
    // destructor keeps that order); a pending edit is dropped, not stored.
    fcheckin.reset();
    return 0;
}
