#include "common/elf/elf_image.hpp"

#include <gelf.h>
#include <libelf.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/io/input_file.hpp"

namespace rig::elf {

namespace {

struct ElfDeleter {
    void operator()(Elf* e) const { elf_end(e); }
};

std::string machine_name(unsigned m) {
    switch (m) {
        case EM_386:
            return "x86 (machine 3)";
        case EM_X86_64:
            return "x86-64 (machine 62)";
        case EM_AARCH64:
            return "AArch64 (machine 183)";
        case EM_RISCV:
            return "RISC-V (machine 243)";
        default:
            return "machine " + std::to_string(m);
    }
}

std::uint16_t le16(const std::vector<std::uint8_t>& f, std::size_t at) {
    return static_cast<std::uint16_t>(f[at] | f[at + 1] << 8);
}
std::uint32_t le32(const std::vector<std::uint8_t>& f, std::size_t at) {
    return static_cast<std::uint32_t>(le16(f, at)) | static_cast<std::uint32_t>(le16(f, at + 2)) << 16;
}

// The header checks come before libelf sees the file, so that each refusal says what the file is
// rather than only that libelf could not read it.
void check_header(const std::vector<std::uint8_t>& f, const std::string& name) {
    if (f.size() < SELFMAG || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0)
        throw ElfError(name, "not an ELF file");
    // e_machine sits at the same offset in 32- and 64-bit headers: name the machine first.
    if (f.size() < 20) throw ElfError(name, "an ELF file cut short (no complete header)");
    const unsigned machine = f[EI_DATA] == ELFDATA2MSB ? (f[18] << 8 | f[19]) : (f[19] << 8 | f[18]);
    if (machine != EM_ARM) throw ElfError(name, "an ELF file for " + machine_name(machine) + ", not for ARM");
    if (f[EI_CLASS] != ELFCLASS32)
        throw ElfError(name, "an ELF file, but not a 32-bit one (the board's Cortex-M3 needs ELFCLASS32)");
    if (f[EI_DATA] != ELFDATA2LSB) throw ElfError(name, "an ELF file, but big-endian");
    if (f.size() < sizeof(Elf32_Ehdr)) throw ElfError(name, "an ELF file cut short (no complete header)");
    const std::uint32_t phoff = le32(f, offsetof(Elf32_Ehdr, e_phoff));
    const std::uint16_t phentsize = le16(f, offsetof(Elf32_Ehdr, e_phentsize));
    const std::uint16_t phnum = le16(f, offsetof(Elf32_Ehdr, e_phnum));
    if (phentsize != sizeof(Elf32_Phdr) ||
        std::uint64_t{phoff} + std::uint64_t{phnum} * sizeof(Elf32_Phdr) > f.size())
        throw ElfError(name, "an ARM ELF file whose program headers are missing or cut short");
}

// The GNU build-id among the notes in f[at, at + size): each note is namesz, descsz and type (32-bit
// words), then the name and the descriptor, each padded to 4 bytes. A note cut short ends the search
// (the image stays usable without its id).
std::optional<std::vector<std::uint8_t>> build_id_in(const std::vector<std::uint8_t>& f, std::uint64_t at,
                                                     std::uint64_t size) {
    constexpr std::uint32_t kNtGnuBuildId = 3;
    const auto pad4 = [](std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; };
    if (at > f.size() || size > f.size() - at) return std::nullopt;
    const std::uint64_t end = at + size;
    while (end - at >= 12) {
        const std::uint32_t namesz = le32(f, at), descsz = le32(f, at + 4), type = le32(f, at + 8);
        const std::uint64_t name = at + 12, desc = name + pad4(namesz), next = desc + pad4(descsz);
        if (next > end) break;
        if (type == kNtGnuBuildId && namesz == 4 && std::memcmp(&f[name], "GNU", 4) == 0 && descsz > 0)
            return std::vector<std::uint8_t>(f.begin() + static_cast<std::ptrdiff_t>(desc),
                                             f.begin() + static_cast<std::ptrdiff_t>(desc + descsz));
        at = next;
    }
    return std::nullopt;
}

}  // namespace

std::string build_id_text(const ElfImage& image) {
    if (!image.build_id()) return "no build id";
    static const char kHex[] = "0123456789abcdef";
    std::string text = "build id ";
    for (const std::uint8_t b : *image.build_id()) {
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    return text;
}

bool ElfImage::has_elf_magic(const std::vector<std::uint8_t>& file) {
    return file.size() >= SELFMAG && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0;
}

ElfImage ElfImage::load(const std::string& path) {
    std::vector<std::uint8_t> f;
    try {
        f = rig::io::read_file(path, rig::io::kElfFileMaxBytes, "a firmware ELF");
    } catch (const rig::io::InputFileError& e) {
        throw ElfError(path, e.what());
    }
    return parse(std::move(f), path);
}

std::optional<ElfImage> ElfImage::try_load(const std::string& path, std::string* why) {
    try {
        return load(path);
    } catch (const ElfError& e) {
        if (why) *why = e.what();
        return std::nullopt;
    }
}

ElfImage ElfImage::parse(std::vector<std::uint8_t> file, const std::string& name) {
    check_header(file, name);
    if (elf_version(EV_CURRENT) == EV_NONE) throw ElfError(name, "libelf is too old");

    ElfImage img;
    img.path_ = name;
    img.file_ = std::move(file);
    const std::vector<std::uint8_t>& f = img.file_;
    // libelf may work in the buffer it is given; the bytes kept are the file's own.
    std::vector<char> work(f.begin(), f.end());
    std::unique_ptr<Elf, ElfDeleter> elf(elf_memory(work.data(), work.size()));
    GElf_Ehdr eh;
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || !gelf_getehdr(elf.get(), &eh))
        throw ElfError(name, std::string("an ARM ELF file libelf cannot read: ") + elf_errmsg(-1));
    img.entry_ = static_cast<std::uint32_t>(eh.e_entry);

    size_t nph = 0;
    if (elf_getphdrnum(elf.get(), &nph) != 0)
        throw ElfError(name, "an ARM ELF file whose program headers are missing or cut short");
    for (size_t i = 0; i < nph; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph))
            throw ElfError(name,
                           "an ARM ELF file whose program header " + std::to_string(i) + " cannot be read");
        img.program_headers_.push_back(
            {ph.p_type, static_cast<std::uint32_t>(ph.p_offset), static_cast<std::uint32_t>(ph.p_vaddr),
             static_cast<std::uint32_t>(ph.p_paddr), static_cast<std::uint32_t>(ph.p_filesz),
             static_cast<std::uint32_t>(ph.p_memsz), ph.p_flags});
        if (ph.p_type != PT_LOAD) continue;
        // A segment without file bytes (.bss) has no contents whatever its offset says.
        if (ph.p_filesz != 0 && ph.p_offset + ph.p_filesz > f.size())
            throw ElfError(name, "an ARM ELF file whose segment " + std::to_string(i) +
                                     " runs past the end of the file");
        ElfSegment s;
        s.load_address = static_cast<std::uint32_t>(ph.p_paddr);
        s.run_address = static_cast<std::uint32_t>(ph.p_vaddr);
        s.mem_size = static_cast<std::uint32_t>(ph.p_memsz);
        if (ph.p_filesz != 0) s.bytes.assign(f.begin() + ph.p_offset, f.begin() + ph.p_offset + ph.p_filesz);
        img.segments_.push_back(std::move(s));
    }

    // An image may carry no section headers at all (a stripped or hand-made file).
    size_t shstrndx = 0;
    const bool named_sections = elf_getshdrstrndx(elf.get(), &shstrndx) == 0;
    size_t nsh = 0;
    if (elf_getshdrnum(elf.get(), &nsh) != 0) nsh = 0;
    for (size_t i = 0; i < nsh; ++i) {
        Elf_Scn* scn = elf_getscn(elf.get(), i);
        GElf_Shdr sh;
        if (!scn || !gelf_getshdr(scn, &sh))
            throw ElfError(name,
                           "an ARM ELF file whose section header " + std::to_string(i) + " cannot be read");
        const char* sname = named_sections ? elf_strptr(elf.get(), shstrndx, sh.sh_name) : nullptr;
        img.sections_.push_back({sname ? sname : "", sh.sh_type, static_cast<std::uint32_t>(sh.sh_flags),
                                 static_cast<std::uint32_t>(sh.sh_addr),
                                 static_cast<std::uint32_t>(sh.sh_offset),
                                 static_cast<std::uint32_t>(sh.sh_size)});
        if (sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0) continue;
        const size_t n = sh.sh_size / sh.sh_entsize;
        for (size_t k = 0; k < n; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(k), &sym)) continue;
            const unsigned type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            const char* name_k = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
            if (!name_k || !*name_k || name_k[0] == '$') continue;  // mapping symbols $t, $d
            const unsigned bind = GELF_ST_BIND(sym.st_info);
            ElfSymbol es{static_cast<std::uint32_t>(sym.st_value),
                         static_cast<std::uint32_t>(sym.st_size),
                         type == STT_FUNC,
                         bind,
                         type,
                         sym.st_shndx};
            // A global definition wins over a local one of the same name.
            auto [it, inserted] = img.symbols_.emplace(name_k, es);
            if (!inserted && bind == STB_GLOBAL) it->second = es;
        }
    }
    // The linker points a PT_NOTE header at its notes; a file without one may still name the section.
    for (const auto& ph : img.program_headers_)
        if (!img.build_id_ && ph.type == PT_NOTE) img.build_id_ = build_id_in(f, ph.offset, ph.filesz);
    for (const auto& sec : img.sections_)
        if (!img.build_id_ && sec.type != SHT_NOBITS &&
            (sec.type == SHT_NOTE || sec.name == ".note.gnu.build-id"))
            img.build_id_ = build_id_in(f, sec.offset, sec.size);
    return img;
}

std::optional<ElfSection> ElfImage::section(const std::string& name) const {
    for (const auto& s : sections_)
        if (s.name == name) return s;
    return std::nullopt;
}

std::optional<std::uint32_t> ElfImage::word_at_load_address(std::uint32_t address) const {
    for (const auto& s : segments_) {
        if (address < s.load_address ||
            std::uint64_t{address} + 4 > std::uint64_t{s.load_address} + s.bytes.size())
            continue;
        const std::size_t at = address - s.load_address;
        return le32(s.bytes, at);
    }
    return std::nullopt;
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

}  // namespace rig::elf
