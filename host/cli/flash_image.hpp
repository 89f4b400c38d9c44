#pragma once
// What `rig flash` accepts as an image for the board, and its conversion to the raw flash contents that
// stm32flash writes from 0x08000000.
//
// Accepted, recognised by content (not by the file name):
//  - an ELF for ARM (32-bit, little-endian) whose loadable segments' load addresses lie in flash
//    0x08000000..0x0807FFFF; the segments are laid out by load address, gaps filled with 0xFF;
//  - Intel HEX (records 00, 01, 02, 03, 04, 05, checksums checked) with all data in flash;
//  - a raw binary of at most 512 KB to be written at 0x08000000.
// In every case the image must begin with the vector table: word 0 a stack pointer in SRAM
// (0x20000004..0x20010000, word-aligned), word 1 the reset handler as a Thumb address inside the image.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/chip/memory_map.hpp"

namespace rig::flash {

using rig::chip::kFlashBase, rig::chip::kFlashSize, rig::chip::kSramBase, rig::chip::kSramSize;

class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class ImageFormat { Elf, IntelHex, RawBinary };

struct Image {
    ImageFormat format = ImageFormat::RawBinary;
    std::vector<std::uint8_t> bytes;  // flash contents from kFlashBase
    // e.g. "ARM ELF, 2 load segments, 0x08000000..0x080012A3 (4772 bytes), build id 1a2b..."
    std::string summary;
};

// The sentence listing what is accepted, for error messages and --help.
std::string accepted_images();

// Reads and checks path; throws ImageError naming the problem and what is accepted.
Image load_image(const std::string& path);

// The same checks on bytes already read (name is only used in messages).
Image parse_image(const std::vector<std::uint8_t>& file, const std::string& name);

// Throws ImageError unless bytes start with a plausible vector table for this board.
void check_vector_table(const std::vector<std::uint8_t>& bytes);

}  // namespace rig::flash
