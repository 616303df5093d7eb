// checkin-admin's sub-commands register themselves here, so each lives in
// a file of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace admin {

// Exit codes scripts can rely on.
enum Exit : int { Ok = 0, Failure = 1, Usage = 2 };

struct Command {
    std::string name;
    std::string usage;  // one line, e.g. "dump DB [TABLE]"
    std::string help;   // one German sentence
    std::function<int(const std::vector<std::string>& args)> run;
};

std::vector<Command>& commands();

struct Register {
    explicit Register(Command c) { commands().push_back(std::move(c)); }
};

}  // namespace admin
