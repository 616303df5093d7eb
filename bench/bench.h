// Benchmarks register themselves here; checkin-bench runs one by name or
// all of them, each printing lines a README table can quote.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Benchmark {
    std::string name;
    std::function<int(const std::vector<std::string>& args)> run;
};

std::vector<Benchmark>& all();

struct Register {
    explicit Register(Benchmark b) { all().push_back(std::move(b)); }
};

}  // namespace bench
