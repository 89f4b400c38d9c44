// The name a mistyped option or subcommand most likely meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cli/did_you_mean.hpp"

using rig::cli::edit_distance;
using rig::cli::nearest_name;

namespace {

TEST(EditDistance, CountsInsertsDeletesReplacesAndSwaps) {
    struct Case {
        const char *a, *b;
        std::size_t want;
    };
    for (const Case& c :
         {Case{"duration", "duration", 0}, Case{"duraton", "duration", 1}, Case{"duratoin", "duration", 1},
          Case{"simm", "sim", 1}, Case{"smi", "sim", 1}, Case{"port", "ports", 1}, Case{"", "sim", 3},
          Case{"kitten", "sitting", 3}, Case{"flahs", "flash", 1}, Case{"abc", "ca", 3}})
        EXPECT_EQ(edit_distance(c.a, c.b), c.want) << c.a << " -> " << c.b;
}

const std::vector<std::string> kSimOptions = {
    "--help", "--image", "--duration", "--tilt",         "--rate",        "--seed", "--params",  "--param",
    "--out",  "--pty",   "--trace",    "--trace-window", "--trace-cycle", "--gdb",  "--gdb-wait"};
const std::vector<std::string> kCommands = {"monitor", "flash", "sim", "sweep", "ports"};

TEST(NearestName, SuggestsTheOneNameAMistypeWasNear) {
    struct Case {
        const char* typed;
        const std::vector<std::string>* names;
        const char* want;  // "" for no suggestion
    };
    for (const Case& c : {
             Case{"--duraton", &kSimOptions, "--duration"},
             Case{"--durration", &kSimOptions, "--duration"},
             Case{"-duration", &kSimOptions, "--duration"},  // one dash short: not an edit of the name
             Case{"--imgae", &kSimOptions, "--image"},
             Case{"--dur", &kSimOptions, "--duration"},  // the start of one name only
             Case{"--gd", &kSimOptions, ""},             // the start of --gdb and --gdb-wait
             Case{"--trace-windw", &kSimOptions, "--trace-window"},
             Case{"--parm", &kSimOptions, "--param"},  // --params is one edit further
             Case{"--paramz", &kSimOptions, ""},       // one edit from --param and --params
             Case{"--colour", &kSimOptions, ""},       // near nothing
             Case{"-x", &kSimOptions, ""},             // too short to be near anything
             Case{"--", &kSimOptions, ""},
             Case{"simm", &kCommands, "sim"},
             Case{"moniter", &kCommands, "monitor"},
             Case{"flsah", &kCommands, "flash"},
             Case{"port", &kCommands, "ports"},
             Case{"swep", &kCommands, "sweep"},
             Case{"tune", &kCommands, ""},
         }) {
        const auto got = nearest_name(c.typed, *c.names);
        EXPECT_EQ(got.value_or(""), c.want) << c.typed;
    }
}

}  // namespace
