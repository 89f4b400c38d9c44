/*
 * Runs make in a checkout and turns the last line of its log into the path of a firmware image.
 * The command is described as a Task and its outcome judged separately, so a caller that runs
 * tasks itself must judge each with the log path it was built with.
 */
#include "host/sweep/variant_image.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "host/sweep/sweep_plan.hpp"

namespace rig::sweep {

namespace {

std::string options_text(const std::vector<std::string>& make_options) {
    return make_options.empty() ? std::string("(none)") : shell_join(make_options);
}

}  // namespace

Task variant_build_task(const std::string& checkout, const std::vector<std::string>& make_options,
                        const std::string& log) {
    if (checkout.empty()) throw std::runtime_error("cannot find the checkout to build gain variants in");
    // With -C alone, make ends by printing that it leaves the directory, which would displace the
    // last log line that variant_image_built parses.
    std::vector<std::string> argv = {"make", "--no-print-directory", "-C", checkout, "firmware"};
    argv.insert(argv.end(), make_options.begin(), make_options.end());
    return Task{argv, log};
}

std::string variant_image_built(const std::string& checkout, const std::vector<std::string>& make_options,
                                const std::string& log, int exit_code, const std::string& error) {
    const std::string last = last_line_of(log);
    const std::string prefix = "firmware variant: ";
    // Exit code 0 is not enough: without the prefixed last line there is no path to return.
    if (exit_code != 0 || last.rfind(prefix, 0) != 0)
        throw std::runtime_error("building the image for " + options_text(make_options) + " failed (" +
                                 (error.empty() ? "exit " + std::to_string(exit_code) : error) + "; see " +
                                 log + ")");
    return (std::filesystem::path(checkout) / last.substr(prefix.size())).string();
}

std::string build_variant_image(const std::string& checkout, const std::vector<std::string>& make_options,
                                const std::string& log) {
    const Task t = variant_build_task(checkout, make_options, log);
    std::string error;
    const int rc = run_program(t, &error);
    return variant_image_built(checkout, make_options, log, rc, error);
}

}  // namespace rig::sweep
