#pragma once
// Where `rig` finds the firmware image when none is named: in the build tree it was built in, found from
// the rig executable's own location (build/bin/rig -> build/firmware/kel.elf), so the tool works the
// same from any directory.
#include <string>

namespace rig {

// The default image's path, or an empty string if the executable's own path cannot be read.
std::string default_image_path();

// The source checkout this rig was built from (where `make firmware` runs), or an empty string if the
// executable's own path cannot be read.
std::string checkout_path();

// What to tell the user when `image` is not a file: for the default image, where it was looked for and
// how to build it; for a named one, what to name instead.
std::string missing_image_message(const std::string& image);

// "build id 1a2b..." of the ELF image at `path`, "no build id" when it carries none, or why it cannot
// be read.
std::string image_build_id(const std::string& path);

// What `rig --version` says of the image `rig sim` and `rig sweep` use when none is named: its path and
// build id, or where it was looked for and how to build it.
std::string default_image_line();

}  // namespace rig
