#include "kel_core.h"

extern "C" int main(void) {
    kel_core_module_st.init_module(nullptr);
    // All further work happens in the USART1 receive interrupt.
    for (;;) {
    }
}
