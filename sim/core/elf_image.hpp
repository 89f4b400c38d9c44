#pragma once
// A firmware image read from an ELF file: the bytes of its loadable segments placed at their load
// (physical) addresses, and its symbol table.
//
// The .data segment of the image runs from SRAM but is stored in flash at its load address; placing
// segments by p_paddr puts every byte where the chip's flash holds it, and the start-up code copies
// .data to SRAM as it does on the chip.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

struct ElfSegment {
    std::uint32_t load_address = 0;   // p_paddr
    std::uint32_t run_address = 0;    // p_vaddr
    std::vector<std::uint8_t> bytes;  // p_filesz bytes; the rest up to p_memsz is not stored
    std::uint32_t mem_size = 0;
};

struct ElfSymbol {
    std::uint32_t value = 0;  // for functions: the address with bit 0 set (Thumb), as in the table
    std::uint32_t size = 0;
    bool function = false;
};

class ElfImage {
  public:
    // Reads the file; throws std::runtime_error naming the file and what is wrong.
    static ElfImage load(const std::string& path);

    const std::vector<ElfSegment>& segments() const { return segments_; }
    std::uint32_t entry() const { return entry_; }
    const std::string& path() const { return path_; }

    std::optional<ElfSymbol> symbol(const std::string& name) const;
    // The symbol's address with the Thumb bit cleared; throws std::out_of_range when missing.
    std::uint32_t address_of(const std::string& name) const;
    // Name of the function whose range holds `address` ("" if none).
    std::string function_at(std::uint32_t address) const;

  private:
    std::string path_;
    std::uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::unordered_map<std::string, ElfSymbol> symbols_;
};

}  // namespace sim
