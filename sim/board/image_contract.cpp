#include "sim/board/image_contract.hpp"

#include "common/elf/elf_image.hpp"

namespace sim {

ImageContract ImageContract::of(const rig::elf::ElfImage& image) {
    ImageContract c;
    if (auto s = image.symbol("Default_Handler")) c.default_handler = s->value;
    if (auto s = image.symbol("delay_custom"); s && s->function) {
        c.bus_delay = s->value;
        c.bus_delay_size = s->size;
    }
    if (auto s = image.symbol("kel_boot_done")) c.boot_flag = s->value;
    return c;
}

}  // namespace sim
