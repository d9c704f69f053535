/* Hardware access and kernel entry for guest programs. */
#ifndef ZR4_GUEST_HW_H
#define ZR4_GUEST_HW_H

#define HW_REG(addr) (*(volatile unsigned*)(addr))
#define I_STAT HW_REG(0x1F801070)
#define I_MASK HW_REG(0x1F801074)

#define EVENT_VBLANK_CLASS 0xF2000003u
#define EVENT_SPEC_INTERRUPT 0x0002u
#define EVENT_MODE_READY 0x2000u

/* syscall with the given code in a0. */
static inline int guest_syscall(int code) {
    register int a0 __asm__("$4") = code;
    register int v0 __asm__("$2");
    __asm__ volatile("syscall" : "=r"(v0) : "r"(a0) : "memory");
    return v0;
}

static inline void enter_critical(void) { guest_syscall(1); }
static inline void exit_critical(void) { guest_syscall(2); }

#endif
