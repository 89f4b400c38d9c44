#pragma once
// A firmware image read from an ELF file: the bytes of its loadable segments placed at their load
// (physical) addresses, its symbol table, its sections and program headers as they stand.
//
// The .data segment of the image runs from SRAM but is stored in flash at its load address; placing
// segments by p_paddr puts every byte where the chip's flash holds it, and the start-up code copies
// .data to SRAM as it does on the chip.
//
// Only 32-bit little-endian ARM files are taken; anything else is refused with an ElfError whose
// reason() says what the file is instead (e.g. "an ELF file for x86-64 (machine 62), not for ARM").
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace rig::elf {

struct ElfSegment {
    std::uint32_t load_address = 0;   // p_paddr
    std::uint32_t run_address = 0;    // p_vaddr
    std::vector<std::uint8_t> bytes;  // p_filesz bytes; the rest up to p_memsz is not stored
    std::uint32_t mem_size = 0;
};

// A program header of any type, field by field.
struct ElfProgramHeader {
    std::uint32_t type = 0, offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, flags = 0;
};

struct ElfSection {
    std::string name;
    std::uint32_t type = 0;  // SHT_*
    std::uint32_t flags = 0;
    std::uint32_t address = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct ElfSymbol {
    std::uint32_t value = 0;  // for functions: the address with bit 0 set (Thumb), as in the table
    std::uint32_t size = 0;
    bool function = false;
    unsigned bind = 0;          // STB_*
    unsigned type = 0;          // STT_*
    std::uint16_t section = 0;  // st_shndx: a section index or SHN_ABS, SHN_UNDEF, ...
};

class ElfError : public std::runtime_error {
  public:
    ElfError(const std::string& name, const std::string& reason)
        : std::runtime_error(name + ": " + reason), reason_(reason) {}
    // What is wrong with the file, without its name.
    const std::string& reason() const { return reason_; }

  private:
    std::string reason_;
};

class ElfImage {
  public:
    // Reads the file; throws ElfError (a std::runtime_error) naming the file and what is wrong.
    static ElfImage load(const std::string& path);
    // The same from bytes already read; name is only used in messages and as path().
    static ElfImage parse(std::vector<std::uint8_t> file, const std::string& name);
    // load() without the exception: nullopt with *why set to the message.
    static std::optional<ElfImage> try_load(const std::string& path, std::string* why);
    // True when the bytes start like an ELF file of any kind (the four magic bytes).
    static bool has_elf_magic(const std::vector<std::uint8_t>& file);

    // PT_LOAD segments in program header order, including those without file bytes.
    const std::vector<ElfSegment>& segments() const { return segments_; }
    const std::vector<ElfProgramHeader>& program_headers() const { return program_headers_; }
    // Indexed by section header index (as ElfSymbol::section), [0] the null section; empty when the
    // file has no section headers.
    const std::vector<ElfSection>& sections() const { return sections_; }
    std::optional<ElfSection> section(const std::string& name) const;
    std::uint32_t entry() const { return entry_; }
    const std::string& path() const { return path_; }
    // The whole file as read.
    const std::vector<std::uint8_t>& file_bytes() const { return file_; }
    // The little-endian word the image stores at a flash (load) address, if a segment's file bytes
    // hold all four of its bytes.
    std::optional<std::uint32_t> word_at_load_address(std::uint32_t address) const;

    // The descriptor of the linker's GNU build-id note (owner "GNU", type NT_GNU_BUILD_ID), found
    // through a PT_NOTE program header or a note section; nullopt when the file carries none.
    const std::optional<std::vector<std::uint8_t>>& build_id() const { return build_id_; }

    // Functions, objects and untyped (linker) symbols with a name, mapping symbols ($t, $d) left out.
    std::optional<ElfSymbol> symbol(const std::string& name) const;
    // How many such symbols the file has: 0 for a stripped image.
    std::size_t symbol_count() const { return symbols_.size(); }
    // The symbol's address with the Thumb bit cleared; throws std::out_of_range when missing.
    std::uint32_t address_of(const std::string& name) const;
    // Name of the function whose range holds `address` ("" if none).
    std::string function_at(std::uint32_t address) const;

  private:
    std::string path_;
    std::uint32_t entry_ = 0;
    std::vector<std::uint8_t> file_;
    std::vector<ElfSegment> segments_;
    std::vector<ElfProgramHeader> program_headers_;
    std::vector<ElfSection> sections_;
    std::unordered_map<std::string, ElfSymbol> symbols_;
    std::optional<std::vector<std::uint8_t>> build_id_;
};

// "build id 1a2b..." (the note's bytes in hex), or "no build id".
std::string build_id_text(const ElfImage& image);

}  // namespace rig::elf
