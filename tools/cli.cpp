#include "tools/cli.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <set>
#include <thread>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace admin {

#ifdef _WIN32
std::vector<std::string> commandLine(int, char**)
{
    std::vector<std::string> out;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return out;
    for (int i = 1; i < count; ++i)
        out.push_back(QString::fromWCharArray(wide[i]).toStdString());
    ::LocalFree(wide);
    return out;
}

namespace {
UINT consoleCodePage = 0;
DWORD errorMode = 0;
bool errorModeSet = false;

void restoreConsole()
{
    std::fflush(stdout);
    std::fflush(stderr);
    if (consoleCodePage != 0 && consoleCodePage != CP_UTF8)
        ::SetConsoleOutputCP(consoleCodePage);
    if (errorModeSet)
        ::SetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), errorMode);
}

bool isConsole(DWORD which)
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}
}  // namespace

void prepareConsole()
{
    static bool done = false;
    if (done || (!isConsole(STD_OUTPUT_HANDLE) && !isConsole(STD_ERROR_HANDLE)))
        return;
    done = true;
    consoleCodePage = ::GetConsoleOutputCP();
    if (consoleCodePage != CP_UTF8)
        ::SetConsoleOutputCP(CP_UTF8);
    // The progress line is redrawn with terminal sequences (Windows 10 and
    // later understand them once asked to).
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (::GetConsoleMode(error, &errorMode) &&
        ::SetConsoleMode(error, errorMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        errorModeSet = true;
    std::atexit(restoreConsole);
}
#else
std::vector<std::string> commandLine(int argc, char** argv)
{
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

void prepareConsole() {}
#endif

std::string normalizeOptions(std::vector<std::string>& args)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    bool options = true;
    for (const std::string& a : args) {
        if (options && a == "--") {
            options = false;
            continue;
        }
        if (!options) {
            // A name that starts with a dash stays a name for every
            // command: "./" in front names the same file and reads as
            // no option. A lone "-" keeps meaning standard output.
            out.push_back(a.size() > 1 && a[0] == '-' ? "./" + a : a);
            continue;
        }
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            out.push_back(a);
            continue;
        }
        const auto eq = a.find('=');
        std::string name = a.substr(0, eq);
        if (!seen.insert(name).second)
            return "Die Option " + name + " ist mehrfach angegeben; bitte nur einmal.";
        out.push_back(name);
        if (eq != std::string::npos)
            out.push_back(a.substr(eq + 1));
    }
    args = std::move(out);
    return {};
}

namespace {
volatile std::sig_atomic_t stopRequested = 0;
int guards = 0;

extern "C" void onStop(int) { stopRequested = 1; }

#ifdef _WIN32
// Ctrl+C in the console; Windows resets the handler once it has run, so a
// second one ends the tool at once.
using Handler = void (*)(int);
Handler previousInt, previousTerm;
#else
struct sigaction previousInt, previousTerm;
#endif
}  // namespace

InterruptGuard::InterruptGuard()
{
    if (guards++ > 0)
        return;
#ifdef _WIN32
    previousInt = std::signal(SIGINT, onStop);
    previousTerm = std::signal(SIGTERM, onStop);
    if (previousInt == SIG_IGN)
        std::signal(SIGINT, SIG_IGN);
#else
    struct sigaction sa = {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &previousInt);
    ::sigaction(SIGTERM, &sa, &previousTerm);
    // Started in the background of a shell or under nohup: Ctrl+C is not
    // meant for this process, and stays ignored.
    if (previousInt.sa_handler == SIG_IGN)
        ::sigaction(SIGINT, &previousInt, nullptr);
#endif
}

InterruptGuard::~InterruptGuard()
{
    if (--guards > 0)
        return;
#ifdef _WIN32
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
#else
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
#endif
}

bool interrupted() { return stopRequested != 0; }

Interrupted::Interrupted()
    : store::StoreError(QStringLiteral("abgebrochen, nichts übernommen"))
{
}

void throwIfInterrupted()
{
    if (interrupted())
        throw Interrupted();
}

namespace {
// 1234567 as "1.234.567".
std::string grouped(std::size_t n)
{
    std::string digits = std::to_string(n);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(std::size_t(at), 1, '.');
    return digits;
}
// Seconds as a German reader takes a rough time: "40 s", "3 min", "1 h 5 min".
std::string duration(double seconds)
{
    const auto s = static_cast<long long>(std::ceil(std::max(1.0, seconds)));
    if (s < 60)
        return std::to_string(s) + " s";
    const long long minutes = (s + 59) / 60;
    if (minutes < 60)
        return std::to_string(minutes) + " min";
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}
}  // namespace

Progress::Progress(std::string command, std::string unit)
    : command_(std::move(command)), unit_(std::move(unit)), terminal_(terminal()),
      start_(std::chrono::steady_clock::now())
{
    // A command that ends within about a second says nothing extra. The
    // wait can be set (CHECKIN_PROGRESS_AFTER_MS), so that a fast machine
    // can still be shown, and tested, to show progress.
    bool ok = false;
    const int after = qEnvironmentVariableIntValue("CHECKIN_PROGRESS_AFTER_MS", &ok);
    if (ok && after >= 0)
        after_ = std::chrono::milliseconds(after);
    // For tests of Ctrl+C: CHECKIN_PAUSE_AT=n stops the command at its n-th
    // step, says so on standard error and waits there for Ctrl+C (a minute
    // at most), so the test interrupts at the moment it chose however fast
    // the machine is.
    const qint64 pause = qEnvironmentVariable("CHECKIN_PAUSE_AT").toLongLong(&ok);
    if (ok && pause > 0)
        pauseAt_ = std::size_t(pause);
}

Progress::~Progress() { done(); }

#ifdef _WIN32
bool Progress::terminal() { return ::_isatty(2) != 0; }
#else
bool Progress::terminal() { return ::isatty(STDERR_FILENO) == 1; }
#endif

void Progress::setPhase(std::string phase, std::size_t total)
{
    phase_ = std::move(phase);
    total_ = total;
}

void Progress::update(std::size_t done) { update(done, done); }

void Progress::update(std::size_t done, std::size_t measure)
{
    if (++steps_ == pauseAt_) {
        std::fprintf(stderr, "%s: Pause bei Schritt %zu\n", command_.c_str(), steps_);
        std::fflush(stderr);
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!interrupted() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throwIfInterrupted();
    if (!terminal_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < after_ || (shown_ && now - last_ < std::chrono::milliseconds(200)))
        return;
    last_ = now;
    std::string line = "\r" + command_ + ": ";
    if (!phase_.empty())
        line += phase_ + " ";
    if (total_ > 0)
        line += std::to_string(std::min<std::size_t>(100, measure * 100 / total_)) + " % ";
    line += "(" + grouped(done);
    if (total_ > 0 && measure == done)
        line += " von " + grouped(total_);
    line += " " + unit_ + ")";
    // How long is left, from the pace so far; once something is done.
    if (total_ > 0 && measure > 0 && measure < total_) {
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        line += ", noch etwa " + duration(elapsed * double(total_ - measure) / double(measure));
    }
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::done()
{
    if (!shown_)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace admin
