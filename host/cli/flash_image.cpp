#include "host/cli/flash_image.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>

#include "common/elf/elf_image.hpp"
#include "common/io/input_file.hpp"

namespace rig::flash {
namespace {

// Only an ELF file has room for the linker's build-id note.
constexpr const char* kNoBuildIdOutsideElf = "no build id (only an ELF image carries one)";

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

[[noreturn]] void reject(const std::string& name, const std::string& why) {
    throw ImageError(name + ": not an image for this board: " + why + ". " + accepted_images());
}

bool in_flash(std::uint64_t start, std::uint64_t size) {
    return start >= kFlashBase && start + size <= std::uint64_t{kFlashBase} + kFlashSize;
}

// Places (address, data) pieces into one image from kFlashBase, 0xFF where nothing is loaded.
std::vector<std::uint8_t> lay_out(const std::map<std::uint32_t, std::vector<std::uint8_t>>& pieces) {
    std::uint32_t end = kFlashBase;
    for (const auto& [addr, data] : pieces) end = std::max<std::uint32_t>(end, addr + data.size());
    std::vector<std::uint8_t> out(end - kFlashBase, 0xFF);
    for (const auto& [addr, data] : pieces)
        std::copy(data.begin(), data.end(), out.begin() + (addr - kFlashBase));
    return out;
}

Image parse_elf(const std::vector<std::uint8_t>& f, const std::string& name) {
    rig::elf::ElfImage elf;
    try {
        elf = rig::elf::ElfImage::parse(f, name);
    } catch (const rig::elf::ElfError& e) {
        reject(name, e.reason());
    }
    std::map<std::uint32_t, std::vector<std::uint8_t>> pieces;
    for (const auto& seg : elf.segments()) {
        if (seg.bytes.empty()) continue;
        const std::uint32_t at = seg.load_address, size = static_cast<std::uint32_t>(seg.bytes.size());
        // The load address (LMA) is where the bytes live in flash; .data is copied to RAM at reset.
        if (!in_flash(at, size))
            reject(name, "an ARM ELF file with a segment loaded at " + hex32(at) + ".." +
                             hex32(at + size - 1) + ", outside flash 0x08000000..0x0807FFFF");
        for (const auto& [addr, data] : pieces)
            if (at < addr + data.size() && addr < at + size)
                reject(name, "an ARM ELF file with overlapping load segments at " + hex32(at));
        pieces[at] = seg.bytes;
    }
    if (pieces.empty()) reject(name, "an ARM ELF file with nothing to load (no PT_LOAD segment with data)");
    Image img;
    img.format = ImageFormat::Elf;
    img.bytes = lay_out(pieces);
    img.summary = "ARM ELF, " + std::to_string(pieces.size()) + " load segment" +
                  (pieces.size() == 1 ? "" : "s") + ", " + hex32(kFlashBase) + ".." +
                  hex32(kFlashBase + img.bytes.size() - 1) + " (" + std::to_string(img.bytes.size()) +
                  " bytes), " + rig::elf::build_id_text(elf);
    return img;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

Image parse_hex(const std::vector<std::uint8_t>& f, const std::string& name) {
    std::istringstream in(std::string(f.begin(), f.end()));
    std::string line;
    std::uint32_t base = 0;
    bool eof = false;
    unsigned lineno = 0;
    std::map<std::uint32_t, std::vector<std::uint8_t>> pieces;
    std::size_t records = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::string where = "Intel HEX line " + std::to_string(lineno);
        if (eof) reject(name, where + " comes after the end-of-file record");
        if (line[0] != ':' || line.size() < 11 || line.size() % 2 == 0)
            reject(name, where + " is not a record (':' then an odd number of hex digits, 11 or more)");
        std::vector<std::uint8_t> rec;
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const int hi = hexval(line[i]), lo = hexval(line[i + 1]);
            if (hi < 0 || lo < 0) reject(name, where + " has a character that is not a hex digit");
            rec.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        }
        const std::size_t count = rec[0];
        if (rec.size() != count + 5) reject(name, where + ": its byte count does not match its length");
        std::uint8_t sum = 0;
        for (std::uint8_t b : rec) sum = static_cast<std::uint8_t>(sum + b);
        if (sum != 0) reject(name, where + ": wrong checksum");
        const std::uint32_t offset = static_cast<std::uint32_t>(rec[1]) << 8 | rec[2];
        const std::uint8_t type = rec[3];
        const std::uint8_t* data = rec.data() + 4;
        switch (type) {
            case 0x00: {
                const std::uint32_t addr = base + offset;
                if (!in_flash(addr, count))
                    reject(name,
                           where + " has data at " + hex32(addr) + ", outside flash 0x08000000..0x0807FFFF");
                // Join consecutive records so the overlap check stays cheap.
                auto it = pieces.empty() ? pieces.end() : std::prev(pieces.end());
                if (it != pieces.end() && it->first + it->second.size() == addr) {
                    it->second.insert(it->second.end(), data, data + count);
                } else {
                    for (const auto& [a, d] : pieces)
                        if (addr < a + d.size() && a < addr + count)
                            reject(name, where + " overlaps earlier data at " + hex32(addr));
                    pieces[addr].assign(data, data + count);
                }
                ++records;
                break;
            }
            case 0x01:
                eof = true;
                break;
            case 0x02:
                if (count != 2) reject(name, where + ": an extended segment address record needs 2 bytes");
                base = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) << 4;
                break;
            case 0x04:
                if (count != 2) reject(name, where + ": an extended linear address record needs 2 bytes");
                base = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) << 16;
                break;
            case 0x03:
            case 0x05:
                break;  // start address: the reset vector decides where the board starts
            default:
                reject(name, where + " has unknown record type " + std::to_string(type));
        }
    }
    if (!eof)
        reject(name, "Intel HEX without its end-of-file record (:00000001FF); the file may be cut short");
    if (records == 0) reject(name, "Intel HEX with no data records");
    Image img;
    img.format = ImageFormat::IntelHex;
    img.bytes = lay_out(pieces);
    img.summary = "Intel HEX, " + hex32(kFlashBase) + ".." + hex32(kFlashBase + img.bytes.size() - 1) + " (" +
                  std::to_string(img.bytes.size()) + " bytes), " + kNoBuildIdOutsideElf;
    return img;
}

bool looks_like_hex(const std::vector<std::uint8_t>& f) {
    if (f.empty() || f[0] != ':') return false;
    // Text only: hex digits, ':' and line ends.
    return std::all_of(f.begin(), f.end(), [](std::uint8_t c) {
        return c == ':' || c == '\r' || c == '\n' || hexval(static_cast<char>(c)) >= 0;
    });
}

}  // namespace

std::string accepted_images() {
    return "Accepted: an ARM ELF (e.g. build/firmware/kel.elf) whose load addresses lie in flash "
           "0x08000000..0x0807FFFF; an Intel HEX file with its data in that flash; or a raw .bin of at most "
           "512 KB written at 0x08000000. Each must start with the vector table: a stack pointer in SRAM "
           "(0x2000xxxx, up to 0x20010000) and a Thumb reset address inside the image";
}

void check_vector_table(const std::vector<std::uint8_t>& b) {
    if (b.size() < 8)
        throw ImageError("the image is " + std::to_string(b.size()) + " bytes, too short for a vector table");
    const std::uint32_t sp = le32(b, 0), reset = le32(b, 4);
    if (sp <= kSramBase || sp > kSramBase + kSramSize || (sp & 3) != 0)
        throw ImageError("its first word " + hex32(sp) +
                         " is not a stack pointer in SRAM (word-aligned, 0x20000004..0x20010000)");
    const std::uint32_t target = reset & ~1u;
    if ((reset & 1) == 0 || target < kFlashBase + 8 || target >= kFlashBase + b.size())
        throw ImageError("its second word " + hex32(reset) +
                         " is not a Thumb reset address (odd) inside the image (" + hex32(kFlashBase) + ".." +
                         hex32(kFlashBase + b.size() - 1) + ")");
}

Image parse_image(const std::vector<std::uint8_t>& f, const std::string& name) {
    Image img;
    if (rig::elf::ElfImage::has_elf_magic(f)) {
        img = parse_elf(f, name);
    } else if (looks_like_hex(f)) {
        if (f.size() > rig::io::kHexFileMaxBytes)
            reject(name, "Intel HEX of " + rig::io::size_text(f.size()) +
                             "; the whole 512 KB flash takes at most " +
                             rig::io::size_text(rig::io::kHexFileMaxBytes));
        img = parse_hex(f, name);
    } else {
        if (f.empty()) reject(name, "the file is empty");
        if (f.size() > kFlashSize)
            reject(name, "not ELF or Intel HEX, and as a raw binary its " + std::to_string(f.size()) +
                             " bytes exceed the 512 KB of flash");
        img.format = ImageFormat::RawBinary;
        img.bytes = f;
        img.summary = "raw binary, " + std::to_string(f.size()) + " bytes at " + hex32(kFlashBase) + ", " +
                      kNoBuildIdOutsideElf;
    }
    try {
        check_vector_table(img.bytes);
    } catch (const ImageError& e) {
        const char* kind = img.format == ImageFormat::RawBinary
                               ? "not ELF or Intel HEX, and as a raw binary "
                               : "the image does not start with a vector table: ";
        reject(name, std::string(kind) + e.what());
    }
    return img;
}

Image load_image(const std::string& path) {
    std::vector<std::uint8_t> f;
    try {
        f = rig::io::read_file(path, rig::io::kElfFileMaxBytes, "an image file");
    } catch (const rig::io::InputFileError& e) {
        throw ImageError(path + ": " + e.what() + ". " + accepted_images());
    }
    return parse_image(f, path);
}

}  // namespace rig::flash
