// Vector table, reset entry and data initialisation of the STM32F103 image.
#include <stdint.h>

extern "C" {

// Linker symbols: only their addresses mean something.
extern uint32_t _estack;
extern uint32_t _sidata;
extern uint32_t _sdata;
extern uint32_t _edata;
extern uint32_t _sbss;
extern uint32_t _ebss;
extern uint32_t _isr_vectors_offs;

int main(void);
void SystemInit(void);
void __Init_Data(void);
void Reset_Handler(void);
void Default_Handler(void);

typedef void (*const intfunc)(void);

extern const intfunc g_pfnVectors[120];

#define KEL_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))

KEL_WEAK_HANDLER(NMI_Handler);
KEL_WEAK_HANDLER(HardFault_Handler);
KEL_WEAK_HANDLER(MemManage_Handler);
KEL_WEAK_HANDLER(BusFault_Handler);
KEL_WEAK_HANDLER(UsageFault_Handler);
KEL_WEAK_HANDLER(SVC_Handler);
KEL_WEAK_HANDLER(DebugMon_Handler);
KEL_WEAK_HANDLER(PendSV_Handler);
KEL_WEAK_HANDLER(SysTick_Handler);
KEL_WEAK_HANDLER(WWDG_IRQHandler);
KEL_WEAK_HANDLER(PVD_IRQHandler);
KEL_WEAK_HANDLER(TAMPER_IRQHandler);
KEL_WEAK_HANDLER(RTC_IRQHandler);
KEL_WEAK_HANDLER(FLASH_IRQHandler);
KEL_WEAK_HANDLER(RCC_IRQHandler);
KEL_WEAK_HANDLER(EXTI0_IRQHandler);
KEL_WEAK_HANDLER(EXTI1_IRQHandler);
KEL_WEAK_HANDLER(EXTI2_IRQHandler);
KEL_WEAK_HANDLER(EXTI3_IRQHandler);
KEL_WEAK_HANDLER(EXTI4_IRQHandler);
KEL_WEAK_HANDLER(DMA1_Channel1_IRQHandler);
KEL_WEAK_HANDLER(DMA1_Channel2_IRQHandler);
KEL_WEAK_HANDLER(DMA1_Channel3_IRQHandler);
KEL_WEAK_HANDLER(DMA1_Channel4_IRQHandler);
KEL_WEAK_HANDLER(DMA1_Channel5_IRQHandler);
KEL_WEAK_HANDLER(DMA1_Channel6_IRQHandler);
KEL_WEAK_HANDLER(DMA1_Channel7_IRQHandler);
KEL_WEAK_HANDLER(ADC1_2_IRQHandler);
KEL_WEAK_HANDLER(USB_HP_CAN1_TX_IRQHandler);
KEL_WEAK_HANDLER(USB_LP_CAN1_RX0_IRQHandler);
KEL_WEAK_HANDLER(CAN1_RX1_IRQHandler);
KEL_WEAK_HANDLER(CAN1_SCE_IRQHandler);
KEL_WEAK_HANDLER(EXTI9_5_IRQHandler);
KEL_WEAK_HANDLER(TIM1_BRK_IRQHandler);
KEL_WEAK_HANDLER(TIM1_UP_IRQHandler);
KEL_WEAK_HANDLER(TIM1_TRG_COM_IRQHandler);
KEL_WEAK_HANDLER(TIM1_CC_IRQHandler);
KEL_WEAK_HANDLER(TIM2_IRQHandler);
KEL_WEAK_HANDLER(TIM3_IRQHandler);
KEL_WEAK_HANDLER(TIM4_IRQHandler);
KEL_WEAK_HANDLER(I2C1_EV_IRQHandler);
KEL_WEAK_HANDLER(I2C1_ER_IRQHandler);
KEL_WEAK_HANDLER(I2C2_EV_IRQHandler);
KEL_WEAK_HANDLER(I2C2_ER_IRQHandler);
KEL_WEAK_HANDLER(SPI1_IRQHandler);
KEL_WEAK_HANDLER(SPI2_IRQHandler);
KEL_WEAK_HANDLER(USART1_IRQHandler);
KEL_WEAK_HANDLER(USART2_IRQHandler);
KEL_WEAK_HANDLER(USART3_IRQHandler);
KEL_WEAK_HANDLER(EXTI15_10_IRQHandler);
KEL_WEAK_HANDLER(RTCAlarm_IRQHandler);
KEL_WEAK_HANDLER(USBWakeUp_IRQHandler);
KEL_WEAK_HANDLER(TIM8_BRK_IRQHandler);
KEL_WEAK_HANDLER(TIM8_UP_IRQHandler);
KEL_WEAK_HANDLER(TIM8_TRG_COM_IRQHandler);
KEL_WEAK_HANDLER(TIM8_CC_IRQHandler);
KEL_WEAK_HANDLER(ADC3_IRQHandler);
KEL_WEAK_HANDLER(FSMC_IRQHandler);
KEL_WEAK_HANDLER(SDIO_IRQHandler);
KEL_WEAK_HANDLER(TIM5_IRQHandler);
KEL_WEAK_HANDLER(SPI3_IRQHandler);
KEL_WEAK_HANDLER(UART4_IRQHandler);
KEL_WEAK_HANDLER(UART5_IRQHandler);
KEL_WEAK_HANDLER(TIM6_IRQHandler);
KEL_WEAK_HANDLER(TIM7_IRQHandler);
KEL_WEAK_HANDLER(DMA2_Channel1_IRQHandler);
KEL_WEAK_HANDLER(DMA2_Channel2_IRQHandler);
KEL_WEAK_HANDLER(DMA2_Channel3_IRQHandler);
KEL_WEAK_HANDLER(DMA2_Channel4_5_IRQHandler);

// 120 words at the start of flash. Word 119 is the Thumb-2 encoding of LDR.W PC, [PC, #-480];
// it plays no part when the device boots from flash.
__attribute__((section(".isr_vector"), used)) const intfunc g_pfnVectors[120] = {
    (void (*)(void)) & _estack,
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    0,
    0,
    0,
    0,
    SVC_Handler,
    DebugMon_Handler,
    0,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,
    PVD_IRQHandler,
    TAMPER_IRQHandler,
    RTC_IRQHandler,
    FLASH_IRQHandler,
    RCC_IRQHandler,
    EXTI0_IRQHandler,
    EXTI1_IRQHandler,
    EXTI2_IRQHandler,
    EXTI3_IRQHandler,
    EXTI4_IRQHandler,
    DMA1_Channel1_IRQHandler,
    DMA1_Channel2_IRQHandler,
    DMA1_Channel3_IRQHandler,
    DMA1_Channel4_IRQHandler,
    DMA1_Channel5_IRQHandler,
    DMA1_Channel6_IRQHandler,
    DMA1_Channel7_IRQHandler,
    ADC1_2_IRQHandler,
    USB_HP_CAN1_TX_IRQHandler,
    USB_LP_CAN1_RX0_IRQHandler,
    CAN1_RX1_IRQHandler,
    CAN1_SCE_IRQHandler,
    EXTI9_5_IRQHandler,
    TIM1_BRK_IRQHandler,
    TIM1_UP_IRQHandler,
    TIM1_TRG_COM_IRQHandler,
    TIM1_CC_IRQHandler,
    TIM2_IRQHandler,
    TIM3_IRQHandler,
    TIM4_IRQHandler,
    I2C1_EV_IRQHandler,
    I2C1_ER_IRQHandler,
    I2C2_EV_IRQHandler,
    I2C2_ER_IRQHandler,
    SPI1_IRQHandler,
    SPI2_IRQHandler,
    USART1_IRQHandler,
    USART2_IRQHandler,
    USART3_IRQHandler,
    EXTI15_10_IRQHandler,
    RTCAlarm_IRQHandler,
    USBWakeUp_IRQHandler,
    TIM8_BRK_IRQHandler,
    TIM8_UP_IRQHandler,
    TIM8_TRG_COM_IRQHandler,
    TIM8_CC_IRQHandler,
    ADC3_IRQHandler,
    FSMC_IRQHandler,
    SDIO_IRQHandler,
    TIM5_IRQHandler,
    SPI3_IRQHandler,
    UART4_IRQHandler,
    UART5_IRQHandler,
    TIM6_IRQHandler,
    TIM7_IRQHandler,
    DMA2_Channel1_IRQHandler,
    DMA2_Channel2_IRQHandler,
    DMA2_Channel3_IRQHandler,
    DMA2_Channel4_5_IRQHandler,
    // 76 to 118: no interrupt on this device.
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    (void (*)(void))0xF1E0F85Fu,
};

// Word copy of .data from its flash image, then word clear of .bss.
void __Init_Data(void) {
    uint32_t* src = &_sidata;
    uint32_t* dst = &_sdata;
    if (src != dst) {
        while ((uintptr_t)dst < (uintptr_t)&_edata) *dst++ = *src++;
    }
    dst = &_sbss;
    while ((uintptr_t)dst < (uintptr_t)&_ebss) *dst++ = 0;
}

// Written in assembly: the stack is aligned before any compiled code may use it.
__attribute__((naked, noreturn)) void Reset_Handler(void) {
    __asm volatile(
        "mov r0, sp\n"
        "bic r0, r0, #7\n"
        "mov sp, r0\n"
        "bl __Init_Data\n"
        // VTOR := flash base | (offset bits 28:7)
        "ldr r0, =_isr_vectors_offs\n"
        "ldr r1, =0x1FFFFF80\n"
        "ands r0, r0, r1\n"
        "orr r0, r0, #0x08000000\n"
        "ldr r1, =0xE000ED08\n"
        "str r0, [r1]\n"
        "bl SystemInit\n"
        "bl main\n"
        "1: b 1b\n"
        ".ltorg\n");
}

// Every unclaimed exception and interrupt ends here and stays.
void Default_Handler(void) {
    for (;;) {
    }
}
}
