// Command-line conventions shared by every sub-command: options written
// `--name value` or `--name=value`, each at most once; Ctrl+C during a
// write undoes it at once; progress on a terminal for long runs.
#pragma once

#include "store/store.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace admin {

// The arguments after the program's name, as UTF-8. On Windows they come
// from the wide command line: `argv` there is in the ANSI code page, which
// is not UTF-8 and cannot hold every name ("Dvořák" in a German Windows).
std::vector<std::string> commandLine(int argc, char** argv);

// Windows: a console shows the UTF-8 the tool writes (its output code page
// is set for the run and put back at the end); a file or pipe gets the
// UTF-8 bytes as they are. Nothing to do elsewhere.
void prepareConsole();

// Splits `--name=value` into `--name` `value` and refuses an option given
// twice. After a lone `--` (which is dropped) nothing is an option: a
// name starting with a dash gets "./" in front (the same file), so no
// command takes it for one. Empty when good, else the German message.
std::string normalizeOptions(std::vector<std::string>& args);

// Ctrl+C (SIGINT) and SIGTERM set a flag instead of ending the process, so
// that a write in progress is rolled back by the code that started it and
// no journal is left behind. Installed for the lifetime of the object.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

bool interrupted();

// Thrown at a safe point once the user pressed Ctrl+C.
class Interrupted : public store::StoreError {
public:
    Interrupted();
};
void throwIfInterrupted();

// Exit code after Ctrl+C, as shells report a process ended by SIGINT.
constexpr int kInterruptedExit = 130;

// "import: 45 % (450.000 von 1.000.000 Zeilen)" on standard error, redrawn
// in place, once the command has run for a second and only when standard
// error is a terminal: a pipe or a log file gets nothing extra.
class Progress {
public:
    // `unit` names what is counted ("Zeilen").
    Progress(std::string command, std::string unit);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void setPhase(std::string phase, std::size_t total);
    // Cheap when nothing is due; also the place Ctrl+C is noticed.
    void update(std::size_t done);
    // `done` counted, the percentage from `measure` of the total (bytes
    // read of a file whose rows are not counted yet).
    void update(std::size_t done, std::size_t measure);
    void done();  // clears the line

    static bool terminal();

private:
    std::string command_, unit_, phase_;
    std::size_t total_ = 0;
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
    std::chrono::milliseconds after_{1000};  // quiet for so long after the start
    std::size_t steps_ = 0;    // calls of update so far
    std::size_t pauseAt_ = 0;  // CHECKIN_PAUSE_AT, 0 for none
};

}  // namespace admin
