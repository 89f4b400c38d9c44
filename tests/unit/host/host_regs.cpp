#include "kel_device.h"

#include <cstring>

static HostBus default_bus;
HostBus* host_bus = &default_bus;

uint32_t HostBus::read(HostReg& reg) {
    return reg.v;
}
void HostBus::write(HostReg& reg, uint32_t value) {
    reg.v = value;
}
uint32_t HostBus::read_bit(HostReg& reg, uint32_t bit) {
    return (read(reg) >> bit) & 1u;
}
void HostBus::write_bit(HostReg& reg, uint32_t bit, uint32_t value) {
    uint32_t mask = 1u << bit;
    write(reg, (value & 1u) != 0 ? (read(reg) | mask) : (read(reg) & ~mask));
}

HostReg::operator uint32_t() const {
    auto& self = const_cast<HostReg&>(*this);
    return parent != nullptr ? host_bus->read_bit(*parent, bit) : host_bus->read(self);
}

HostReg& HostReg::operator=(uint32_t value) {
    if (parent != nullptr) {
        host_bus->write_bit(*parent, bit, value);
    } else {
        host_bus->write(*this, value);
    }
    return *this;
}

HostReg& kel_bitband(HostReg& reg, uint32_t bit) {
    static HostReg aliases[64];
    static size_t used = 0;
    for (size_t n = 0; n < used; n++) {
        if (aliases[n].parent == &reg && aliases[n].bit == bit) return aliases[n];
    }
    if (used == 64) __builtin_trap();
    aliases[used] = HostReg{0, "alias", &reg, bit};
    return aliases[used++];
}

#define REG(v, n)        \
    HostReg {            \
        v, n, nullptr, 0 \
    }

RccRegs host_rcc;
FlashRegs host_flash;
GpioRegs host_gpioa, host_gpiob, host_gpiod;
TimRegs host_tim3;
UsartRegs host_usart1;
SysTickRegs host_systick;
NvicRegs host_nvic;
ScbRegs host_scb;
SysMemVectors host_sysmem;
uint32_t host_msp;
unsigned host_msp_writes;

static GpioRegs gpio_reset(const char* crl, const char* crh, const char* idr, const char* odr) {
    return GpioRegs{REG(0x44444444u, crl), REG(0x44444444u, crh), REG(0, idr),   REG(0, odr),
                    REG(0, "BSRR"),        REG(0, "BRR"),         REG(0, "LCKR")};
}

void host_reset_registers() {
    host_rcc = RccRegs{REG(0x83u, "RCC->CR"),       REG(0, "RCC->CFGR"),     REG(0, "RCC->CIR"),
                       REG(0, "RCC->APB2RSTR"),     REG(0, "RCC->APB1RSTR"), REG(0x14u, "RCC->AHBENR"),
                       REG(0, "RCC->APB2ENR"),      REG(0, "RCC->APB1ENR"),  REG(0, "RCC->BDCR"),
                       REG(0x0C000000u, "RCC->CSR")};
    host_flash = FlashRegs{REG(0x30u, "FLASH->ACR"), REG(0, "FLASH->KEYR"),   REG(0, "FLASH->OPTKEYR"),
                           REG(0, "FLASH->SR"),      REG(0x80u, "FLASH->CR"), REG(0, "FLASH->AR")};
    host_gpioa = gpio_reset("GPIOA->CRL", "GPIOA->CRH", "GPIOA->IDR", "GPIOA->ODR");
    host_gpiob = gpio_reset("GPIOB->CRL", "GPIOB->CRH", "GPIOB->IDR", "GPIOB->ODR");
    host_gpiod = gpio_reset("GPIOD->CRL", "GPIOD->CRH", "GPIOD->IDR", "GPIOD->ODR");
    std::memset((void*)&host_tim3, 0, sizeof host_tim3);
    host_tim3.ARR = 0xFFFF;
    host_usart1 = UsartRegs{REG(0xC0u, "USART1->SR"), REG(0, "USART1->DR"),  REG(0, "USART1->BRR"),
                            REG(0, "USART1->CR1"),    REG(0, "USART1->CR2"), REG(0, "USART1->CR3"),
                            REG(0, "USART1->GTPR")};
    host_systick = SysTickRegs{REG(0, "SysTick->CTRL"), REG(0, "SysTick->LOAD"), REG(0, "SysTick->VAL"),
                               REG(0, "SysTick->CALIB")};
    host_nvic = NvicRegs{};
    for (auto& r : host_nvic.ISER) r.name = "NVIC->ISER";
    for (auto& r : host_nvic.IP) r.name = "NVIC->IP";
    host_scb = ScbRegs{REG(0x411FC231u, "SCB->CPUID"), REG(0, "SCB->ICSR"), REG(0, "SCB->VTOR"),
                       REG(0xFA050000u, "SCB->AIRCR"), REG(0, "SCB->SCR"),  REG(0x200u, "SCB->CCR")};
    host_sysmem = SysMemVectors{0, 0};
    host_msp = 0;
    host_msp_writes = 0;
}
