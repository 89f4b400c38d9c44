#pragma once
// How a `rig` subcommand ends on an error: one line "rig NAME: what" on stderr, exit code 2 when what
// the user gave is wrong (UsageError), 1 when the work itself failed (any other exception).
#include <cstdio>
#include <exception>
#include <string>

namespace rig::cli {

// An option, a file it names or a combination of them that cannot work; the text names the option
// and says what is accepted.
struct UsageError {
    std::string what;
};

// Runs body, which returns the command's exit code; what it throws is reported as above. Returns the
// command's exit code.
template <class Body>
int run_command(const char* name, Body&& body) {
    int rc = 0;
    try {
        rc = body();
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what.c_str());
        rc = 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        rc = 1;
    }
    return rc;
}

}  // namespace rig::cli
