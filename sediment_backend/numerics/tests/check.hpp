// The test program's checks: a case is a function registered by TEST_CASE;
// a failed check reports its file, line and what differed, and the case goes
// on so that one run shows every difference.
#pragma once

#include <string>
#include <vector>

namespace check {

struct Case {
    const char* name;
    void (*run)();
};
std::vector<Case>& cases();

struct Register {
    Register(const char* name, void (*run)()) { cases().push_back({name, run}); }
};

// Records a failure of the running case.
void fail(const char* file, int line, const std::string& what);

// The checks behind CHECK_SAME and CHECK_CLOSE: each records a failure
// naming the expression and both values.
void same(const char* file, int line, const char* expression, double got, double want);
void close(const char* file, int line, const char* expression, double got, double want, double relative);

}  // namespace check

#define TEST_CASE(name)                                      \
    static void name();                                      \
    static const check::Register name##_registered(#name, name); \
    static void name()

#define CHECK(condition)                                                       \
    do {                                                                       \
        if (!(condition)) check::fail(__FILE__, __LINE__, "CHECK(" #condition ")"); \
    } while (false)

// Two doubles with the same bits (a NaN equals the same NaN).
#define CHECK_SAME(got, want) check::same(__FILE__, __LINE__, #got, (got), (want))

// |got − want| ≤ relative·|want|, both finite.
#define CHECK_CLOSE(got, want, relative) check::close(__FILE__, __LINE__, #got, (got), (want), (relative))
