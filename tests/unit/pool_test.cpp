// The firmware's own module pool and descriptors, as linked into the image.
#include <gtest/gtest.h>

#include "kel_core.h"
#include "kel_i2c.h"
#include "kel_motor.h"
#include "kel_mpu6050.h"
#include "kel_uart.h"

namespace {

TEST(Pool, ListsTheModulesInBootOrder) {
    kel_module_t* const expected[] = {&kel_core_module_st,  &kel_uart_module_st, &kel_i2c_module_st,
                                      &kel_motor_module_st, &kel_mpu_module_st,  nullptr};
    for (size_t n = 0; n < std::size(expected); n++) EXPECT_EQ(kel_modules_pool[n], expected[n]) << n;
}

TEST(Pool, DescriptorsAsInitialised) {
    for (size_t n = 0; n < 5; n++) {
        const kel_module_t* m = kel_modules_pool[n];
        SCOPED_TRACE(n);
        EXPECT_EQ(m->index, 0);
        EXPECT_NE(m->init_module, nullptr);
        EXPECT_EQ(m->enable_module, nullptr);
        EXPECT_EQ(m->disable_module, nullptr);
        if (n != 1) {
            EXPECT_EQ(m->confs, nullptr);
        }
    }
    ASSERT_NE(kel_uart_module_st.confs, nullptr);
    EXPECT_EQ(kel_uart_module_st.confs[0], 72u);
    EXPECT_EQ(kel_uart_module_st.confs[1], 115200u);
}

}  // namespace
