#pragma once
// Builds small ELF32 files in memory for the image checks: a header, program headers, segment data.
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <vector>

namespace rigtest {

struct Segment {
    std::uint32_t type = PT_LOAD;
    std::uint32_t paddr = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t memsz_extra = 0;  // memory beyond the file bytes (.bss)
};

inline std::vector<std::uint8_t> build_elf(const std::vector<Segment>& segs, std::uint16_t machine = EM_ARM,
                                           unsigned char elf_class = ELFCLASS32) {
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = elf_class;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = machine;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof(Elf32_Ehdr);
    eh.e_ehsize = sizeof(Elf32_Ehdr);
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = static_cast<std::uint16_t>(segs.size());
    std::vector<std::uint8_t> f(sizeof eh + segs.size() * sizeof(Elf32_Phdr));
    std::memcpy(f.data(), &eh, sizeof eh);
    for (std::size_t i = 0; i < segs.size(); ++i) {
        Elf32_Phdr ph{};
        ph.p_type = segs[i].type;
        ph.p_offset = static_cast<std::uint32_t>(f.size());
        ph.p_vaddr = segs[i].paddr;
        ph.p_paddr = segs[i].paddr;
        ph.p_filesz = static_cast<std::uint32_t>(segs[i].data.size());
        ph.p_memsz = ph.p_filesz + segs[i].memsz_extra;
        ph.p_flags = PF_R;
        ph.p_align = 4;
        std::memcpy(f.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
        f.insert(f.end(), segs[i].data.begin(), segs[i].data.end());
    }
    return f;
}

// A vector table start: stack pointer, then a Thumb reset address; padded to size with a filler.
inline std::vector<std::uint8_t> vector_table(std::uint32_t sp, std::uint32_t reset, std::size_t size = 256,
                                              std::uint8_t fill = 0xA5) {
    std::vector<std::uint8_t> v(size, fill);
    for (int i = 0; i < 4; ++i) {
        v[i] = static_cast<std::uint8_t>(sp >> (8 * i));
        v[4 + i] = static_cast<std::uint8_t>(reset >> (8 * i));
    }
    return v;
}

}  // namespace rigtest
