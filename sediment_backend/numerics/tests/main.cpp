// Runs the registered cases (those whose names contain the argument, if one
// is given) and exits 0 when every check passed.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "check.hpp"

namespace check {
namespace {
int case_failures = 0;
}

std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

void fail(const char* file, int line, const std::string& what) {
    if (++case_failures <= 20) std::fprintf(stderr, "  %s:%d: %s\n", file, line, what.c_str());
}

namespace {
std::string show(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}
}  // namespace

void same(const char* file, int line, const char* expression, double got, double want) {
    if (std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want)) return;
    fail(file, line, std::string(expression) + " = " + show(got) + ", expected " + show(want));
}

void close(const char* file, int line, const char* expression, double got, double want, double relative) {
    if (std::isfinite(got) && std::isfinite(want) && std::abs(got - want) <= relative * std::abs(want)) return;
    fail(file, line, std::string(expression) + " = " + show(got) + ", expected " + show(want) + " within " +
                         show(relative) + " relative");
}

}  // namespace check

int main(int argc, char** argv) {
    const char* only = argc > 1 ? argv[1] : "";
    int failed = 0, run = 0;
    for (const check::Case& c : check::cases()) {
        if (std::strstr(c.name, only) == nullptr) continue;
        check::case_failures = 0;
        c.run();
        ++run;
        std::printf("%s: %s\n", c.name, check::case_failures == 0 ? "ok" : "FAILED");
        if (check::case_failures != 0) ++failed;
    }
    if (run == 0) {
        std::fprintf(stderr, "no case matches \"%s\"\n", only);
        return 2;
    }
    if (failed != 0) {
        std::printf("%d of %d cases failed\n", failed, run);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
