#include "kel_i2c.h"

#include "kel_device.h"

namespace {
constexpr uint32_t kSdaPin = 14;
constexpr uint32_t kSclPin = 15;
// Open-drain outputs: the bus lines are pulled up, a device may hold them low.
constexpr uint32_t kBusPinConfig = GPIO_CNF_OUTPUT_OD | GPIO_MODE_OUTPUT_50MHZ;

inline void sda(uint32_t level) {
    kel_bitband(GPIOB->ODR, kSdaPin) = level;
}
inline void scl(uint32_t level) {
    kel_bitband(GPIOB->ODR, kSclPin) = level;
}
inline uint32_t sda_in() {
    return kel_bitband(GPIOB->IDR, kSdaPin);
}
}  // namespace

extern "C" {

static unsigned char kel_i2c_init(void* arg);

kel_module_t kel_i2c_module_st = {0, nullptr, kel_i2c_init, nullptr, nullptr};

// The bus timing: 4 * nus decrements of the argument's own stack slot. Never inlined or cloned (the
// slot would become a register). The loop, its loads and stores included, is one assembler block, so
// its instructions and cycles are the same at every optimisation level, and the block places it in
// the 64-bit flash lines itself (the .p2align also aligns the function's section): the loop head 4
// bytes into a line, the back branch the last half-word of a line. So wherever the linker puts it,
// every line of the loop takes at least the 3 cycles of a line read with 2 wait states (the prefetch
// keeps up), the head's line too, and the branch back comes 4 cycles into its line, when no line read
// is in progress. Eight 1-cycle register moves per decrement make a read's SCL low phase (one delay
// and a store) 106 cycles, 1.47 us at 72 MHz: 13 % over the MPU6050's t_LOW of 1.3 us with no credit
// for the bus's slow rising edge. On return r3 is 0, the flags are those of comparing 0 with 0 (Z and
// C set) and the slot holds 0, whatever the argument: the board's skip of known delays leaves exactly
// that (sim/board/image_contract.hpp). The board test SensorBusBuild measures the phases on images
// built at -Os, -O2 and -O3 and with padding in front of the delay.
#if defined(__thumb__)
__attribute__((noipa)) static void delay_custom(volatile unsigned int nus) {
    __asm__ volatile(
        "ldr r3, %0\n\t"
        "lsls r3, r3, #2\n\t"
        "str r3, %0\n\t"
        "b 2f\n\t"
        ".p2align 3\n\t"
        "nop\n\t"
        "nop\n"
        "1:\n\t"
        "ldr r3, %0\n\t"
        "subs r3, #1\n\t"
        "str r3, %0\n\t"
        ".rept 8\n\t"
        "mov r12, r12\n\t"
        ".endr\n"
        "2:\n\t"
        "ldr r3, %0\n\t"
        "cmp r3, #0\n\t"
        "bne 1b"
        : "+m"(nus)
        :
        : "r3", "cc");
}
#else  // the host build of the unit tests has no timing to keep
static void delay_custom(volatile unsigned int nus) {
    nus = nus << 2;
    while (nus != 0) nus = nus - 1;
}
#endif

static unsigned char kel_i2c_init(void* arg) {
    (void)arg;
    IIC_init();
    return 0;
}

void IIC_init(void) {
    RCC->APB2ENR |= RCC_APB2ENR_IOPBEN;
    GPIOB->CRH &= ~(gpio_cr(kSdaPin, GPIO_CR_FIELD) | gpio_cr(kSclPin, GPIO_CR_FIELD));
    GPIOB->CRH |= gpio_cr(kSdaPin, kBusPinConfig) | gpio_cr(kSclPin, kBusPinConfig);
    sda(1);
    scl(1);
}

// A repeated START follows an acknowledge phase with SCL low: the delay before SCL rises gives that low
// phase its t_LOW and lets the device release SDA (t_VD) before SCL goes high (without it the phase
// was a few instructions, about 0.4 us, and the device's release landed in the high phase).
void IIC_Start(void) {
    sda(1);
    delay_custom(1);
    scl(1);
    delay_custom(1);
    sda(0);  // SDA falls while SCL is high
    delay_custom(1);
    scl(0);
}

void IIC_Stop(void) {
    scl(0);
    delay_custom(1);
    sda(0);
    delay_custom(1);
    scl(1);
    delay_custom(1);
    sda(1);  // SDA rises while SCL is high
    delay_custom(1);
}

void IIC_Send(unsigned char dat) {
    scl(0);
    for (unsigned char t = 0; t < 8; t++) {
        delay_custom(1);
        sda((dat & 0x80u) >> 7);
        dat = (unsigned char)(dat << 1);
        delay_custom(1);
        scl(1);
        delay_custom(1);
        scl(0);
    }
}

unsigned char IIC_Wait_Ack(void) {
    scl(0);
    delay_custom(1);
    sda(1);
    delay_custom(1);
    scl(1);
    delay_custom(1);
    if (sda_in() != 0) {
        scl(0);
        delay_custom(1);
        return 0;
    }
    scl(0);
    return 1;
}

unsigned char IIC_Read(void) {
    unsigned char rec = 0;
    sda(1);
    for (unsigned char t = 0; t < 8; t++) {
        scl(0);
        delay_custom(1);
        scl(1);
        delay_custom(1);
        rec = (unsigned char)((rec << 1) | (sda_in() & 1u));
    }
    scl(0);
    return rec;
}

void IIC_Ack(unsigned char ack) {
    scl(0);
    delay_custom(1);
    sda(ack & 1u);
    delay_custom(1);
    scl(1);
    delay_custom(1);
    scl(0);
    delay_custom(1);
}
}
