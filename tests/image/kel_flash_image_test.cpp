// `rig flash`'s raw image of the built firmware: the code from the flash base, .data's initial values
// stored at its load address (_sidata) though it runs from SRAM, nothing for the SRAM-only segments.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/cli/flash_image.hpp"
#include "tests/support/image.hpp"

namespace {

TEST(KelFlashImage, HoldsCodeAndDataWhereFlashKeepsThem) {
    std::string why;
    const rig::elf::ElfImage* elf = rigtest::kel_image(&why);
    ASSERT_NE(elf, nullptr) << why;
    const rig::flash::Image img = rig::flash::parse_image(elf->file_bytes(), "kel.elf");
    EXPECT_EQ(img.format, rig::flash::ImageFormat::Elf);

    const auto text = elf->section(".text"), data = elf->section(".data");
    ASSERT_TRUE(text && data);
    const std::uint32_t sidata = elf->address_of("_sidata");
    ASSERT_NE(data->address, sidata) << ".data runs from SRAM, stored elsewhere";
    // The image ends with .data's bytes: nothing after them is written.
    ASSERT_EQ(img.bytes.size(), sidata + data->size - rig::flash::kFlashBase);

    // Compared with the sections' own bytes in the file, not with the program headers it was built from.
    const auto& f = elf->file_bytes();
    const auto at = [&](std::uint32_t address) {
        return img.bytes.begin() + (address - rig::flash::kFlashBase);
    };
    EXPECT_TRUE(
        std::equal(f.begin() + text->offset, f.begin() + text->offset + text->size, at(text->address)));
    EXPECT_TRUE(std::equal(f.begin() + data->offset, f.begin() + data->offset + data->size, at(sidata)));
    EXPECT_EQ(img.summary.rfind("ARM ELF, 2 load segments, 0x08000000..", 0), 0u) << img.summary;
    // The naming line of `rig flash` tells this build from another one.
    ASSERT_TRUE(elf->build_id());
    EXPECT_NE(img.summary.find("bytes), " + rig::elf::build_id_text(*elf)), std::string::npos) << img.summary;
}

}  // namespace
