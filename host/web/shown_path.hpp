#pragma once
// A file as the page names it: relative to the working directory when it lies below it (the default
// image is found as an absolute path), so that the page, and a screenshot of it, shows no more of the
// machine's folders than the user would type.
#include <filesystem>
#include <string>

namespace rig::web {

inline std::string shown_path(const std::string& path) {
    std::error_code ec;
    const auto relative = std::filesystem::relative(path, ec);
    if (ec || relative.empty() || *relative.begin() == "..") return path;
    return relative.string();
}

}  // namespace rig::web
