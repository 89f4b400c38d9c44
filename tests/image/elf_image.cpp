#include "elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

ElfImage::ElfImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error_ = "cannot open " + path + " (build the firmware first: make)";
        return;
    }
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    if (elf_version(EV_CURRENT) == EV_NONE) {
        error_ = "libelf too old";
        return;
    }
    Elf* elf = elf_memory(reinterpret_cast<char*>(file_.data()), file_.size());
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF || gelf_getclass(elf) != ELFCLASS32) {
        error_ = "not a 32-bit ELF file";
        if (elf != nullptr) elf_end(elf);
        return;
    }
    GElf_Ehdr ehdr;
    gelf_getehdr(elf, &ehdr);
    if (ehdr.e_machine != EM_ARM) {
        error_ = "not an ARM image";
        elf_end(elf);
        return;
    }
    size_t shstrndx = 0;
    elf_getshdrstrndx(elf, &shstrndx);
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        gelf_getshdr(scn, &sh);
        const char* name = elf_strptr(elf, shstrndx, sh.sh_name);
        sections_.push_back({name != nullptr ? name : "", static_cast<uint32_t>(sh.sh_addr),
                             static_cast<uint32_t>(sh.sh_size), static_cast<uint32_t>(sh.sh_offset),
                             sh.sh_type, static_cast<uint32_t>(sh.sh_flags)});
        if (sh.sh_type == SHT_SYMTAB) {
            Elf_Data* data = elf_getdata(scn, nullptr);
            const size_t count = sh.sh_size / sh.sh_entsize;
            for (size_t n = 0; n < count; n++) {
                GElf_Sym sym;
                gelf_getsym(data, static_cast<int>(n), &sym);
                const char* sname = elf_strptr(elf, sh.sh_link, sym.st_name);
                if (sname == nullptr || *sname == '\0') continue;
                symbols_.push_back({sname,
                                    {static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size),
                                     sym.st_shndx, GELF_ST_BIND(sym.st_info), GELF_ST_TYPE(sym.st_info)}});
            }
        }
    }
    size_t phnum = 0;
    elf_getphdrnum(elf, &phnum);
    for (size_t n = 0; n < phnum; n++) {
        GElf_Phdr ph;
        gelf_getphdr(elf, static_cast<int>(n), &ph);
        segments_.push_back({ph.p_type, static_cast<uint32_t>(ph.p_offset), static_cast<uint32_t>(ph.p_vaddr),
                             static_cast<uint32_t>(ph.p_paddr), static_cast<uint32_t>(ph.p_filesz),
                             static_cast<uint32_t>(ph.p_memsz), ph.p_flags});
    }
    elf_end(elf);
    ok_ = true;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string& name) const {
    // A global definition wins over a local one of the same name.
    std::optional<ElfSymbol> found;
    for (const auto& [n, s] : symbols_) {
        if (n != name) continue;
        if (!found || s.bind == STB_GLOBAL) found = s;
    }
    return found;
}

std::optional<ElfSection> ElfImage::section(const std::string& name) const {
    for (const auto& s : sections_)
        if (s.name == name) return s;
    return std::nullopt;
}

std::optional<uint32_t> ElfImage::word_at_load_address(uint32_t addr) const {
    for (const auto& seg : segments_) {
        if (seg.type != PT_LOAD || addr < seg.paddr || addr + 4 > seg.paddr + seg.filesz) continue;
        const size_t off = seg.offset + (addr - seg.paddr);
        if (off + 4 > file_.size()) return std::nullopt;
        return static_cast<uint32_t>(file_[off]) | (static_cast<uint32_t>(file_[off + 1]) << 8) |
               (static_cast<uint32_t>(file_[off + 2]) << 16) | (static_cast<uint32_t>(file_[off + 3]) << 24);
    }
    return std::nullopt;
}

std::string kel_elf_path() {
    return KEL_ELF_PATH;
}
