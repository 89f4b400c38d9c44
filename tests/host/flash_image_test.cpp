#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf_builder.hpp"
#include "host/cli/flash_image.hpp"

using rig::flash::Image;
using rig::flash::ImageError;
using rig::flash::ImageFormat;
using rig::flash::parse_image;
using rigtest::build_elf;
using rigtest::Segment;
using rigtest::vector_table;

namespace {

std::vector<std::uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

// The message of the ImageError that parse_image throws, or "" if it accepts the file.
std::string rejection(const std::vector<std::uint8_t>& f) {
    try {
        parse_image(f, "img");
        return "";
    } catch (const ImageError& e) {
        return e.what();
    }
}

TEST(FlashImage, RawBinaryWithAVectorTableIsTakenAsItIs) {
    const auto bin = vector_table(0x20010000, 0x08000101, 1024);
    const Image img = parse_image(bin, "kel.bin");
    EXPECT_EQ(img.format, ImageFormat::RawBinary);
    EXPECT_EQ(img.bytes, bin);
    EXPECT_NE(img.summary.find("no build id (only an ELF image carries one)"), std::string::npos)
        << img.summary;
}

struct RejectCase {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* says;
};

class RejectedImage : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectedImage, MessageNamesTheProblemAndWhatIsAccepted) {
    const std::string msg = rejection(GetParam().file);
    ASSERT_FALSE(msg.empty()) << "accepted";
    EXPECT_NE(msg.find(GetParam().says), std::string::npos) << msg;
    EXPECT_NE(msg.find("Accepted: an ARM ELF"), std::string::npos) << msg;
}

const std::vector<std::uint8_t> kCode = vector_table(0x20010000, 0x08000041, 128);

INSTANTIATE_TEST_SUITE_P(
    Files, RejectedImage,
    ::testing::Values(
        RejectCase{"Empty", {}, "empty"},
        RejectCase{"Text", text("hello, this is not firmware\n"), "not a stack pointer"},
        RejectCase{"StackPointerZero", vector_table(0, 0x08000041), "first word 0x00000000"},
        RejectCase{"StackPointerPastSram", vector_table(0x20010004, 0x08000041), "first word 0x20010004"},
        RejectCase{"StackPointerUnaligned", vector_table(0x2000FFFE, 0x08000041), "first word 0x2000FFFE"},
        RejectCase{"StackPointerInFlash", vector_table(0x08004000, 0x08000041), "first word 0x08004000"},
        RejectCase{"ResetNotThumb", vector_table(0x20010000, 0x08000040), "second word 0x08000040"},
        RejectCase{"ResetPastImage", vector_table(0x20010000, 0x08000101, 256), "second word 0x08000101"},
        RejectCase{"ResetInRam", vector_table(0x20010000, 0x20000001), "second word 0x20000001"},
        RejectCase{"TooBig", vector_table(0x20010000, 0x08000101, 512 * 1024 + 4), "exceed the 512 KB"},
        RejectCase{"ElfForX86", build_elf({{PT_LOAD, 0x08000000, kCode}}, EM_X86_64), "not for ARM"},
        RejectCase{"Elf64", build_elf({{PT_LOAD, 0x08000000, kCode}}, EM_ARM, ELFCLASS64), "32-bit"},
        RejectCase{"ElfLoadsIntoRam", build_elf({{PT_LOAD, 0x20000000, kCode}}), "outside flash"},
        RejectCase{"ElfRunsPastFlashEnd", build_elf({{PT_LOAD, 0x0807FFF0, kCode}}), "outside flash"},
        RejectCase{"ElfNothingToLoad", build_elf({{PT_NOTE, 0x08000000, kCode}}), "nothing to load"},
        RejectCase{"ElfOverlap", build_elf({{PT_LOAD, 0x08000000, kCode}, {PT_LOAD, 0x08000040, kCode}}),
                   "overlapping"},
        RejectCase{"ElfWithoutVectorTable",
                   build_elf({{PT_LOAD, 0x08000000, std::vector<std::uint8_t>(64, 0)}}), "vector table"},
        RejectCase{"HexBadChecksum", text(":020000040800F2\n:0400000000000120BB\n:00000001FF\n"), "checksum"},
        RejectCase{"HexOutsideFlash", text(":020000042000DA\n:0400000000000120DB\n:00000001FF\n"),
                   "outside flash"},
        RejectCase{"HexWithoutEnd", text(":020000040800F2\n:0400000000000120DB\n"), "end-of-file"}),
    [](const auto& info) { return info.param.name; });

TEST(FlashImage, ElfSegmentsAreLaidOutByLoadAddressWithGapsErased) {
    const auto vectors = vector_table(0x20010000, 0x08000041, 0x40, 0x11);
    const std::vector<std::uint8_t> data = {1, 2, 3, 4};
    // Text at the flash base, initialised data stored 0x10 bytes after it (its LMA); bss and notes
    // bring no bytes.
    const auto elf = build_elf({{PT_LOAD, 0x08000000, vectors},
                                {PT_NOTE, 0x08001000, {9, 9}},
                                {PT_LOAD, 0x08000050, data, 0},
                                {PT_LOAD, 0x08000060, {}, 0x100}});
    const Image img = parse_image(elf, "kel.elf");
    EXPECT_EQ(img.format, ImageFormat::Elf);
    std::vector<std::uint8_t> want = vectors;
    want.resize(0x50, 0xFF);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(img.bytes, want);
    EXPECT_EQ(img.summary.substr(img.summary.rfind(", ") + 2), "no build id") << "a note, but not a build id";
}

TEST(FlashImage, IntelHexIsLaidOutFromFlashBase) {
    // Extended linear address 0x0800, then the vector table (SP 0x20010000, reset 0x08000009) and a
    // byte at offset 0x10; the gap is erased flash.
    const std::string hex =
        ":020000040800F2\n"
        ":080000000000012009000008C6\n"
        ":01001000AA45\n"
        ":00000001FF\n";
    const Image img = parse_image(text(hex), "kel.hex");
    EXPECT_EQ(img.format, ImageFormat::IntelHex);
    std::vector<std::uint8_t> want = {0x00, 0x00, 0x01, 0x20, 0x09, 0x00, 0x00, 0x08};
    want.resize(0x10, 0xFF);
    want.push_back(0xAA);
    EXPECT_EQ(img.bytes, want);
}

TEST(FlashImage, MissingFileAndDirectoryAreNamed) {
    for (const std::string path : {"/nonexistent/kel.elf", "/tmp"}) {
        try {
            rig::flash::load_image(path);
            ADD_FAILURE() << path << " accepted";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

}  // namespace
