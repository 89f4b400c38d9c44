#include "sim/core/elf_image.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace sim {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
struct ElfDeleter {
    void operator()(Elf* e) const { elf_end(e); }
};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw std::runtime_error(path + ": " + what);
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) fail(path, "libelf is too old");
    Fd fd{::open(path.c_str(), O_RDONLY)};
    if (fd.fd < 0) fail(path, "cannot open");
    std::unique_ptr<Elf, ElfDeleter> elf(elf_begin(fd.fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) fail(path, "not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf.get(), &eh)) fail(path, "no ELF header");
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_ARM) fail(path, "not a 32-bit ARM image");

    ElfImage img;
    img.path_ = path;
    img.entry_ = static_cast<std::uint32_t>(eh.e_entry);

    size_t nph = 0;
    if (elf_getphdrnum(elf.get(), &nph) != 0) fail(path, "no program headers");
    // Segment contents come straight from the file, so read it whole once.
    Elf_Data* raw = nullptr;
    size_t file_size = 0;
    char* file = elf_rawfile(elf.get(), &file_size);
    (void)raw;
    if (!file) fail(path, "cannot read the file contents");
    for (size_t i = 0; i < nph; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) fail(path, "bad program header");
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_offset + ph.p_filesz > file_size) fail(path, "segment beyond the end of the file");
        ElfSegment s;
        s.load_address = static_cast<std::uint32_t>(ph.p_paddr);
        s.run_address = static_cast<std::uint32_t>(ph.p_vaddr);
        s.mem_size = static_cast<std::uint32_t>(ph.p_memsz);
        s.bytes.assign(file + ph.p_offset, file + ph.p_offset + ph.p_filesz);
        img.segments_.push_back(std::move(s));
    }

    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0) continue;
        const size_t n = sh.sh_size / sh.sh_entsize;
        for (size_t k = 0; k < n; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(k), &sym)) continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
            if (!name || !*name || name[0] == '$') continue;  // mapping symbols $t, $d
            ElfSymbol es{static_cast<std::uint32_t>(sym.st_value), static_cast<std::uint32_t>(sym.st_size),
                         type == STT_FUNC};
            // A global definition wins over a local one of the same name.
            auto [it, inserted] = img.symbols_.emplace(name, es);
            if (!inserted && GELF_ST_BIND(sym.st_info) == STB_GLOBAL) it->second = es;
        }
    }
    return img;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string& name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

std::uint32_t ElfImage::address_of(const std::string& name) const {
    auto s = symbol(name);
    if (!s) throw std::out_of_range(path_ + ": no symbol " + name);
    return s->function ? (s->value & ~1u) : s->value;
}

std::string ElfImage::function_at(std::uint32_t address) const {
    for (const auto& [name, s] : symbols_) {
        if (!s.function) continue;
        const std::uint32_t a = s.value & ~1u;
        if (address >= a && address < a + s.size) return name;
    }
    return {};
}

}  // namespace sim
