// The ELF reader shared by the emulated board, the image tests and `rig flash`: what it refuses and
// why, and that its views of one file (segments, program headers, words, file bytes) agree.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../host/elf_builder.hpp"
#include "tests/support/image.hpp"

namespace {

using rigtest::build_elf;
using rigtest::vector_table;

const std::vector<std::uint8_t> kCode = vector_table(0x20010000, 0x08000041, 64);

std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> f, std::size_t at, std::uint8_t v) {
    f[at] = v;
    return f;
}
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> f, std::size_t size) {
    f.resize(size);
    return f;
}

struct Refusal {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* reason;
};

class RefusedElf : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedElf, ReasonSaysWhatTheFileIs) {
    try {
        rig::elf::ElfImage::parse(GetParam().file, "f.elf");
        FAIL() << "accepted";
    } catch (const rig::elf::ElfError& e) {
        EXPECT_EQ(e.reason(), GetParam().reason);
        EXPECT_EQ(std::string(e.what()), std::string("f.elf: ") + GetParam().reason);
    }
}

const std::vector<std::uint8_t> kGood = build_elf({{PT_LOAD, 0x08000000, kCode}});

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedElf,
    ::testing::Values(
        Refusal{"NoMagic", cut(kCode, 16), "not an ELF file"},
        Refusal{"CutInTheIdent", cut(kGood, 12), "an ELF file cut short (no complete header)"},
        Refusal{"ForX86", build_elf({{PT_LOAD, 0x08000000, kCode}}, EM_386),
                "an ELF file for x86 (machine 3), not for ARM"},
        Refusal{"ForUnknownMachine", build_elf({{PT_LOAD, 0x08000000, kCode}}, 0x1234),
                "an ELF file for machine 4660, not for ARM"},
        Refusal{"Elf64", build_elf({{PT_LOAD, 0x08000000, kCode}}, EM_ARM, ELFCLASS64),
                "an ELF file, but not a 32-bit one (the board's Cortex-M3 needs ELFCLASS32)"},
        // Big-endian ARM: the machine is read in the file's own byte order.
        Refusal{"BigEndian", with_byte(with_byte(with_byte(kGood, EI_DATA, ELFDATA2MSB), 18, 0), 19, EM_ARM),
                "an ELF file, but big-endian"},
        Refusal{"CutInTheHeader", cut(kGood, 40), "an ELF file cut short (no complete header)"},
        Refusal{"CutInTheProgramHeaders", cut(kGood, sizeof(Elf32_Ehdr) + 20),
                "an ARM ELF file whose program headers are missing or cut short"},
        Refusal{"ProgramHeaderOfAnotherSize", with_byte(kGood, offsetof(Elf32_Ehdr, e_phentsize), 40),
                "an ARM ELF file whose program headers are missing or cut short"},
        Refusal{"SegmentPastTheEnd",
                cut(build_elf({{PT_NOTE, 0x08000000, {1, 2, 3, 4}}, {PT_LOAD, 0x08000000, kCode}}),
                    sizeof(Elf32_Ehdr) + 2 * sizeof(Elf32_Phdr) + 4 + 10),
                "an ARM ELF file whose segment 1 runs past the end of the file"}),
    [](const auto& info) { return info.param.name; });

// Two loads with bytes, a note and a .bss-like load without file bytes, and no section headers.
class HandMadeElf : public ::testing::Test {
  protected:
    const std::vector<std::uint8_t> data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const std::vector<std::uint8_t> file = build_elf({{PT_LOAD, 0x08000000, kCode},
                                                      {PT_NOTE, 0x08001000, {9, 9, 9, 9}},
                                                      {PT_LOAD, 0x08000100, data},
                                                      {PT_LOAD, 0x20000000, {}, 0x40}});
    const rig::elf::ElfImage image = rig::elf::ElfImage::parse(file, "hand.elf");
};

TEST_F(HandMadeElf, LoadSegmentsAndEveryProgramHeader) {
    ASSERT_EQ(image.program_headers().size(), 4u);
    EXPECT_EQ(image.program_headers()[1].type, static_cast<std::uint32_t>(PT_NOTE));
    EXPECT_EQ(image.program_headers()[3].memsz, 0x40u);
    ASSERT_EQ(image.segments().size(), 3u) << "only PT_LOAD, the one without bytes too";
    EXPECT_EQ(image.segments()[0].bytes, kCode);
    EXPECT_EQ(image.segments()[1].load_address, 0x08000100u);
    EXPECT_EQ(image.segments()[1].bytes, data);
    EXPECT_TRUE(image.segments()[2].bytes.empty());
    EXPECT_EQ(image.segments()[2].mem_size, 0x40u);
    EXPECT_TRUE(image.sections().empty());
    EXPECT_FALSE(image.section(".text").has_value());
    EXPECT_EQ(image.file_bytes(), file);
    EXPECT_EQ(image.path(), "hand.elf");
}

TEST_F(HandMadeElf, WordsOnlyWhereALoadSegmentHoldsAllFourBytes) {
    EXPECT_EQ(image.word_at_load_address(0x08000000), 0x20010000u);
    EXPECT_EQ(image.word_at_load_address(0x08000004), 0x08000041u);
    EXPECT_EQ(image.word_at_load_address(0x08000100), 0x44332211u);
    EXPECT_EQ(image.word_at_load_address(0x08000102), 0x66554433u) << "the last whole word";
    EXPECT_FALSE(image.word_at_load_address(0x08000103).has_value()) << "one byte past the segment";
    EXPECT_FALSE(image.word_at_load_address(0x0800003E).has_value()) << "straddles the end of the first";
    EXPECT_FALSE(image.word_at_load_address(0x08001000).has_value()) << "a note is not loaded";
    EXPECT_FALSE(image.word_at_load_address(0x20000000).has_value()) << "no file bytes";
    EXPECT_FALSE(image.word_at_load_address(0xFFFFFFFE).has_value());
}

TEST(ElfReader, MissingFileIsNamedWithoutAnException) {
    std::string why;
    EXPECT_FALSE(rig::elf::ElfImage::try_load("/nonexistent/kel.elf", &why).has_value());
    EXPECT_NE(why.find("/nonexistent/kel.elf: no such file"), std::string::npos) << why;
    EXPECT_THROW(rig::elf::ElfImage::load("/nonexistent/kel.elf"), std::runtime_error);
}

// A note as the linker writes one: name size, descriptor size, type, then the name (with its NUL) and
// the descriptor, each padded to 4 bytes.
std::vector<std::uint8_t> note(std::uint32_t type, const std::string& owner,
                               const std::vector<std::uint8_t>& desc) {
    std::vector<std::uint8_t> n;
    const auto word = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) n.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    word(static_cast<std::uint32_t>(owner.size() + 1));
    word(static_cast<std::uint32_t>(desc.size()));
    word(type);
    n.insert(n.end(), owner.begin(), owner.end());
    n.push_back(0);
    n.resize((n.size() + 3) & ~std::size_t{3});
    n.insert(n.end(), desc.begin(), desc.end());
    n.resize((n.size() + 3) & ~std::size_t{3});
    return n;
}

std::vector<std::uint8_t> joined(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(BuildId, OnlyTheGnuBuildIdNoteCounts) {
    const std::vector<std::uint8_t> sha1 = {0x19, 0xd7, 0x98, 0x44, 0x23, 0xc5, 0x9d, 0x85, 0x3f, 0x18,
                                            0x3b, 0xb6, 0x12, 0x1d, 0x1a, 0xc2, 0xc4, 0x3b, 0xb7, 0xed};
    const std::vector<std::uint8_t> odd = {0xab, 0xcd, 0xef};  // padded to 4 in the file
    struct Case {
        const char* what;
        std::vector<std::uint8_t> notes;  // the PT_NOTE segment's bytes; empty: no such segment
        std::optional<std::vector<std::uint8_t>> id;
    };
    const Case cases[] = {
        {"the linker's note", note(3, "GNU", sha1), sha1},
        {"after an ABI tag whose 6-byte descriptor is padded",
         joined(note(1, "GNU", {0, 0, 0, 0, 3, 2}), note(3, "GNU", odd)), odd},
        {"type 3 of another owner", note(3, "Go", sha1), std::nullopt},
        {"a GNU note of another type", note(1, "GNU", sha1), std::nullopt},
        {"a descriptor running past the segment", cut(note(3, "GNU", sha1), 12 + 4 + 8), std::nullopt},
        {"no note at all", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<rigtest::Segment> segs = {{PT_LOAD, 0x08000000, kCode}};
        if (!c.notes.empty()) segs.push_back({PT_NOTE, 0, c.notes});
        const auto image = rig::elf::ElfImage::parse(build_elf(segs), "f.elf");
        EXPECT_EQ(image.build_id(), c.id) << c.what;
    }
    const auto with = rig::elf::ElfImage::parse(build_elf({{PT_NOTE, 0, note(3, "GNU", sha1)}}), "f.elf");
    EXPECT_EQ(rig::elf::build_id_text(with), "build id 19d7984423c59d853f183bb6121d1ac2c43bb7ed");
    EXPECT_EQ(rig::elf::build_id_text(rig::elf::ElfImage::parse(kGood, "f.elf")), "no build id");
}

// The built image's note, read as the toolchain's own readelf reads it; and found through its section
// when no program header points at it.
TEST(BuildId, OfTheBuiltImageIsWhatReadelfShows) {
    std::string why;
    const rig::elf::ElfImage* image = rigtest::kel_image(&why);
    ASSERT_NE(image, nullptr) << why;
    std::string shown;
    FILE* p = ::popen((std::string(KEL_READELF) + " -n '" + KEL_ELF_PATH + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) shown += buf;
    ASSERT_EQ(::pclose(p), 0) << shown;
    const auto at = shown.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string hex = shown.substr(at + 10, shown.find('\n', at) - at - 10);
    EXPECT_EQ(hex.size(), 40u) << "SHA-1: " << hex;
    EXPECT_EQ(rig::elf::build_id_text(*image), "build id " + hex);
    const auto note_section = image->section(".note.gnu.build-id");
    ASSERT_TRUE(note_section);
    EXPECT_EQ(note_section->flags & SHF_ALLOC, 0u) << "never loaded, never flashed";

    std::vector<std::uint8_t> f = image->file_bytes();
    Elf32_Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    bool dropped = false;
    for (std::size_t i = 0; i < image->program_headers().size(); ++i)
        if (image->program_headers()[i].type == PT_NOTE) {
            const std::uint32_t null_type = PT_NULL;
            std::memcpy(&f[eh.e_phoff + i * sizeof(Elf32_Phdr) + offsetof(Elf32_Phdr, p_type)], &null_type,
                        4);
            dropped = true;
        }
    ASSERT_TRUE(dropped) << "the linker script gives the note a PT_NOTE header";
    EXPECT_EQ(rig::elf::ElfImage::parse(f, "kel.elf").build_id(), image->build_id());
}

// The built image: every view of its load segments is the same bytes of the file.
TEST(ElfReader, KelSegmentsAreTheFileBytesAtTheirOffsets) {
    std::string why;
    const rig::elf::ElfImage* image = rigtest::kel_image(&why);
    ASSERT_NE(image, nullptr) << why;
    const auto& f = image->file_bytes();
    std::size_t loads = 0;
    for (const auto& ph : image->program_headers()) {
        if (ph.type != PT_LOAD) continue;
        ASSERT_LT(loads, image->segments().size());
        const auto& seg = image->segments()[loads++];
        EXPECT_EQ(seg.load_address, ph.paddr);
        EXPECT_EQ(seg.run_address, ph.vaddr);
        EXPECT_EQ(seg.mem_size, ph.memsz);
        ASSERT_EQ(seg.bytes.size(), ph.filesz);
        EXPECT_TRUE(std::equal(seg.bytes.begin(), seg.bytes.end(), f.begin() + ph.offset));
        for (std::uint32_t a = ph.paddr; a + 4 <= ph.paddr + ph.filesz; a += 4) {
            const std::size_t at = ph.offset + (a - ph.paddr);
            const std::uint32_t want =
                f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<std::uint32_t>(f[at + 3]) << 24;
            ASSERT_EQ(image->word_at_load_address(a), want) << std::hex << a;
        }
    }
    EXPECT_EQ(loads, image->segments().size());
    // The symbol table's sections are the file's: a function lies in .text.
    const auto text = image->section(".text");
    const auto main_fn = image->symbol("main");
    ASSERT_TRUE(text && main_fn);
    ASSERT_LT(main_fn->section, image->sections().size());
    EXPECT_EQ(image->sections()[main_fn->section].name, ".text");
    EXPECT_EQ(main_fn->type, static_cast<unsigned>(STT_FUNC));
    EXPECT_EQ(main_fn->bind, static_cast<unsigned>(STB_GLOBAL));
    EXPECT_TRUE(main_fn->function);
}

}  // namespace
