#pragma once
// Reading what a user names on the command line (a rig file, a scenario, a firmware image) with a size
// limit suited to what the file is, before any work starts.
//
// A directory or a device is refused by name; a pipe (e.g. a shell's process substitution) is read with
// the same limit and given up on when it stays silent. A file is never read past its limit, so a huge or
// endless input costs at most that much memory.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rig::io {

// What was wrong with the file, without its path (the caller says which option named it), e.g.
// "is a directory" or "is 1.0 GB; a rig parameter file is at most 64 KB".
class InputFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Limits by kind. A rig or scenario file is a few hundred bytes of JSON; an ELF of this firmware is
// about 200 KB with its debug sections; Intel HEX of the whole 512 KB flash is about 1.5 MB of text.
inline constexpr std::size_t kJsonFileMaxBytes = 64 * 1024;
inline constexpr std::size_t kElfFileMaxBytes = 16u << 20;
inline constexpr std::size_t kHexFileMaxBytes = 2u << 20;
// A pipe that sends nothing for this long is given up on.
inline constexpr int kPipeSilenceMs = 5000;

// The whole content of `path`, refused (InputFileError) when it does not exist, cannot be read, is a
// directory, a device or a socket, or holds more than max_bytes. `kind` names the file in the size
// message ("a rig parameter file").
std::vector<std::uint8_t> read_file(const std::string& path, std::size_t max_bytes, std::string_view kind);
std::string read_text_file(const std::string& path, std::size_t max_bytes, std::string_view kind);

// "512 bytes", "64 KB", "1.5 MB", "1.0 GB": sizes in messages.
std::string size_text(std::uint64_t bytes);

}  // namespace rig::io
