/* STM32F103 high density: 512 KB flash, 64 KB SRAM. The start-up runs no constructors and the
   firmware has no heap; the stack grows down from the top of RAM towards ._usrstack. */
ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

_estack = ORIGIN(RAM) + LENGTH(RAM);
_min_stack = 0x100;
_isr_vectors_offs = 0;
_seemul = 0x0807F000;   /* last 4 KB of flash */

PHDRS
{
    text     PT_LOAD FLAGS(5);   /* R X */
    data     PT_LOAD FLAGS(6);   /* R W */
    usrstack PT_LOAD FLAGS(6);
    note     PT_NOTE FLAGS(4);   /* R: the build-id note, not loaded */
}

SECTIONS
{
    .text ORIGIN(FLASH) :
    {
        KEEP(*(.isr_vector))
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        . = ALIGN(4);
    } >FLASH :text

    .rodata : ALIGN(8)
    {
        *(.rodata .rodata.*)
        /* Constructor tables are kept here only to be counted: the start-up never runs them. */
        __kel_ctors_start = .;
        KEEP(*(.preinit_array .preinit_array.*))
        KEEP(*(.init_array .init_array.*))
        KEEP(*(.ctors .ctors.*))
        __kel_ctors_end = .;
        . = ALIGN(8);
    } >FLASH :text

    _sidata = LOADADDR(.data);

    .data : ALIGN(4)
    {
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } >RAM AT>FLASH :data

    .bss (NOLOAD) : ALIGN(4)
    {
        _sbss = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _ebss = .;
    } >RAM :data

    ._usrstack (NOLOAD) :
    {
        _susrstack = .;
        . = . + _min_stack;
        _eusrstack = .;
    } >RAM :usrstack

    /DISCARD/ :
    {
        *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.*)
        *(.fini_array .fini_array.* .dtors .dtors.*)
        *(.init .fini)
    }

    .ARM.attributes 0 : { *(.ARM.attributes) }

    /* The linker's GNU build-id note (-Wl,--build-id), kept in the ELF to tell one build from another.
       Not allocated (INFO), so no load segment holds it and the flashed bytes (kel.bin, kel.hex) are
       those of a link without it; a PT_NOTE header points at it for readelf -n and debuggers. */
    .note.gnu.build-id 0 (INFO) : { KEEP(*(.note.gnu.build-id)) } :note
}

ASSERT(__kel_ctors_end == __kel_ctors_start,
       "a global needs a constructor (.init_array/.preinit_array/.ctors not empty), but the start-up runs none")
ASSERT(_eusrstack <= _estack, "less than 256 bytes of RAM stay free for the stack")
ASSERT(_sdata == ORIGIN(RAM), ".data must start at the base of RAM")
ASSERT(_isr_vectors_offs == 0, "the vector table must be at offset 0 of flash")
