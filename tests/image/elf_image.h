// The built firmware image as a file: sections, symbols and program headers, read with libelf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ElfSymbol {
    uint32_t value;
    uint32_t size;
    uint16_t shndx;
    unsigned bind;
    unsigned type;
};

struct ElfSection {
    std::string name;
    uint32_t addr;
    uint32_t size;
    uint32_t offset;
    uint32_t type;
    uint32_t flags;
};

struct ElfSegment {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags;
};

class ElfImage {
  public:
    explicit ElfImage(const std::string& path);

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    std::optional<ElfSymbol> symbol(const std::string& name) const;
    std::optional<ElfSection> section(const std::string& name) const;
    const std::vector<ElfSection>& sections() const { return sections_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }

    // The file's bytes at a flash (load) address, from the segment that holds it.
    std::optional<uint32_t> word_at_load_address(uint32_t addr) const;
    const std::vector<uint8_t>& bytes() const { return file_; }

  private:
    bool ok_ = false;
    std::string error_;
    std::vector<uint8_t> file_;
    std::vector<ElfSection> sections_;
    std::vector<ElfSegment> segments_;
    std::vector<std::pair<std::string, ElfSymbol>> symbols_;
};

// Path of the image under test (KEL_ELF at build time).
std::string kel_elf_path();
