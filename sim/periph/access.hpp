#pragma once
// Small helpers shared by the register models: access-size checks and the fault text for an offset
// that is not modelled.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim/core/fault.hpp"

namespace sim::periph_detail {

[[noreturn]] inline void unmodelled(std::string_view block, const char* what, std::uint32_t offset,
                                    unsigned size) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " %s: offset 0x%03X, %u-byte access", what, offset, size);
    throw UnmodelledRegister(std::string(block) + buf);
}

// Registers that only take whole 32-bit accesses (RCC, GPIO, flash interface, most of the SCS).
inline void require_word(std::string_view block, std::uint32_t offset, unsigned size) {
    if (size != 4 || (offset & 3) != 0) unmodelled(block, "access size not modelled", offset, size);
}

// 16-bit registers on 32-bit spacing (TIM3, USART): half-word or word access at the register's offset.
inline void require_half_or_word(std::string_view block, std::uint32_t offset, unsigned size) {
    if ((size != 2 && size != 4) || (offset & 3) != 0)
        unmodelled(block, "access size not modelled", offset, size);
}

}  // namespace sim::periph_detail
