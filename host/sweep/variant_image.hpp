#pragma once
// Firmware images with other controller options: `make firmware PID_OUTER_KP=2.5 ...` in the checkout
// this rig was built from, which builds each set of options once into its own folder under
// build/firmware-pid/ and finds it up to date after that (the Makefile names the ELF on its last line).
// The task form lets a caller build several variants in parallel through a ProcessPool.
#include <string>
#include <vector>

#include "host/sweep/process_pool.hpp"

namespace rig::sweep {

// The build of the variant with these make options ("PID_OUTER_KP=2.5"), its output into `log`.
// `checkout` is where `make` runs (rig::checkout_path() for the rig tool).
Task variant_build_task(const std::string& checkout, const std::vector<std::string>& make_options,
                        const std::string& log);

// The variant's ELF after its build task ended with `exit_code` (`error` as run_program gave it); throws
// std::runtime_error naming the options and the log when the build failed.
std::string variant_image_built(const std::string& checkout, const std::vector<std::string>& make_options,
                                const std::string& log, int exit_code, const std::string& error = {});

// Builds (or finds up to date) one variant and returns its ELF; throws as variant_image_built does.
std::string build_variant_image(const std::string& checkout, const std::vector<std::string>& make_options,
                                const std::string& log);

}  // namespace rig::sweep
