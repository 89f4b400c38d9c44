#include "host/cli/default_image.hpp"

#include <filesystem>
#include <system_error>

#include "common/elf/elf_image.hpp"

// Set by the build: the image and the checkout, relative to the directory the rig executable lands in.
#ifndef RIG_IMAGE_FROM_BIN
#error "RIG_IMAGE_FROM_BIN (the firmware image relative to the rig executable's directory) is not set"
#endif
#ifndef RIG_CHECKOUT_FROM_BIN
#error "RIG_CHECKOUT_FROM_BIN (the source checkout relative to the rig executable's directory) is not set"
#endif

namespace rig {
namespace {

std::filesystem::path executable_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : exe.parent_path();
}

}  // namespace

std::string default_image_path() {
    const auto dir = executable_dir();
    if (dir.empty()) return {};
    return (dir / RIG_IMAGE_FROM_BIN).lexically_normal().string();
}

std::string checkout_path() {
    const auto dir = executable_dir();
    if (dir.empty()) return {};
    auto checkout = (dir / RIG_CHECKOUT_FROM_BIN).lexically_normal();
    if (!checkout.has_filename()) checkout = checkout.parent_path();  // "a/b/.." normalises to "a/"
    return checkout.string();
}

std::string missing_image_message(const std::string& image) {
    const std::string fallback = default_image_path();
    if (image.empty() || image == fallback) {
        const auto dir = executable_dir();
        if (dir.empty())
            return "cannot find the firmware image (this rig's own path is unreadable): give --image FILE";
        return "no firmware image at " + fallback + ": build it with `make firmware` in " + checkout_path() +
               ", or give --image FILE";
    }
    return "--image '" + image + "': no such file (give the firmware ELF, e.g. " +
           (fallback.empty() ? std::string("build/firmware/kel.elf") : fallback) + ")";
}

std::string image_build_id(const std::string& path) {
    std::string why;
    const auto image = rig::elf::ElfImage::try_load(path, &why);
    return image ? rig::elf::build_id_text(*image) : "unreadable (" + why + ")";
}

std::string default_image_line() {
    const std::string path = default_image_path();
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return "image: " + missing_image_message("");
    return "image: " + path + ", " + image_build_id(path);
}

}  // namespace rig
