/*
 * zr4/recomp.h - the interface between recompiled game code and the runtime.
 *
 * This one file is compiled twice: by the external C compiler together with
 * the generated game sources (and module_entry.c), and by the runtime itself
 * (C++). Both sides must see the same layouts, so everything here is plain C
 * with natural alignment and no packing. The runtime pins the layouts with
 * static_asserts; do not reorder fields.
 *
 * Generated code uses:
 *   - RecompContext fields r, hi, lo, cop0, cycles and resume;
 *   - the zr4_* functions below (memory accesses, multiply/divide, calls into
 *     the runtime, COP0 and GTE access);
 *   - the macros ZR4_UNLIKELY and ZR4_CHECK_EVENTS;
 *   - the table row types RecompFuncEntry, RecompProbe, RecompRange,
 *     RecompResumeEntry and RecompSegment.
 *
 * Contracts that the C types do not show:
 *   - Exceptions. Host callbacks may throw C++ exceptions (a fatal guest
 *     error, the end of a run, a restored save state) that unwind through
 *     the generated frames back into the runtime. All guest state lives in
 *     the context, so dropping those frames loses nothing; the generated
 *     sources must be compiled with -fexceptions so that their frames carry
 *     unwind tables.
 *   - Events. Generated code checks for due events only at backward branches
 *     (ZR4_CHECK_EVENTS with the branch target); straight-line code and
 *     forward branches never stop. A check is one comparison of cycles with
 *     deadline; the runtime lowers deadline whenever it wants the next check
 *     to enter it (an interrupt raised, a job waiting for a safe point).
 *     While the runtime serves a check, safe_point holds the branch target:
 *     the only places where a save state can be taken.
 *   - Resume. Only the runtime sets resume, when it re-enters the code after
 *     loading a save state: it sets resume to the saved safe point and calls
 *     the function whose resume table row holds it, then, when that returns,
 *     sets resume to ra and calls the function holding that, and so on up the
 *     saved call chain until ra is 0. A function's resume points are the
 *     targets of its event checks and the return address after each call it
 *     makes. A function entered with resume non-zero clears it and goes
 *     straight to that point (to the loop head, or on after the call);
 *     an address it does not hold restores resume and ends in zr4_bad_resume.
 */
#ifndef ZR4_RECOMP_H
#define ZR4_RECOMP_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
namespace zr4 {
class Bus;
class Machine;
}
#define ZR4_BUS_PTR zr4::Bus*
#define ZR4_MACHINE_PTR zr4::Machine*
extern "C" {
#else
#define ZR4_BUS_PTR void*
#define ZR4_MACHINE_PTR void*
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ZR4_UNLIKELY(x) (__builtin_expect(!!(x), 0))
#define ZR4_LIKELY(x) (__builtin_expect(!!(x), 1))
#define ZR4_MODULE_LOCAL __attribute__((visibility("hidden")))
#else
#define ZR4_UNLIKELY(x) (!!(x))
#define ZR4_LIKELY(x) (!!(x))
#define ZR4_MODULE_LOCAL
#endif

#if defined(_WIN32)
#define ZR4_MODULE_EXPORT __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define ZR4_MODULE_EXPORT __attribute__((visibility("default")))
#else
#define ZR4_MODULE_EXPORT
#endif

/* Version of the callback table and of the module description. */
#define ZR4_HOST_API_VERSION 1u
#define ZR4_MODULE_VERSION 1u

/* Guest CPU state shared by the generated code and the runtime. It lives
 * inside the runtime's bus; the module never allocates one. */
typedef struct RecompContext {
    uint32_t r[32];         /* general registers; r[0] is never written */
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];      /* coprocessor 0; 12 = SR, 13 = CAUSE */
    uint8_t* ram;           /* 2 MiB of main memory */
    uint8_t* scratchpad;    /* 1 KiB scratchpad */
    int64_t cycles;         /* CPU cycles since power-on */
    int64_t deadline;       /* cycle time of the next event, INT64_MAX when none */
    ZR4_BUS_PTR bus;
    ZR4_MACHINE_PTR machine;
    uint32_t safe_point;    /* resume address of the event check in progress, else 0 */
    uint32_t resume;        /* address the entered function must resume at, else 0 */
} RecompContext;

/* Every recompiled function, resume entry, override and trap. */
typedef void (*RecompFunc)(RecompContext* ctx);

/* Host callbacks handed to the module by zr4_module_init. */
typedef struct RecompHostApi {
    uint64_t version; /* ZR4_HOST_API_VERSION */
    uint32_t (*read)(RecompContext* ctx, uint32_t address, uint32_t size);
    void (*write)(RecompContext* ctx, uint32_t address, uint32_t value, uint32_t size);
    RecompFunc (*call)(RecompContext* ctx, uint32_t address);
    void (*check_events)(RecompContext* ctx);
    void (*syscall)(RecompContext* ctx, uint32_t pc);
    void (*brk)(RecompContext* ctx, uint32_t pc);                          /* does not return */
    void (*bad_jump)(RecompContext* ctx, uint32_t pc, uint32_t target);    /* does not return */
    void (*bios_call)(RecompContext* ctx, uint32_t vector, uint32_t function);
    void (*bad_resume)(RecompContext* ctx, uint32_t pc);                   /* does not return */
    void (*mtc0)(RecompContext* ctx, uint32_t reg, uint32_t value);
    void (*rfe)(RecompContext* ctx);
    uint32_t (*gte_read_data)(RecompContext* ctx, uint32_t reg);
    void (*gte_write_data)(RecompContext* ctx, uint32_t reg, uint32_t value);
    uint32_t (*gte_read_ctrl)(RecompContext* ctx, uint32_t reg);
    void (*gte_write_ctrl)(RecompContext* ctx, uint32_t reg, uint32_t value);
    void (*gte_cmd)(RecompContext* ctx, uint32_t command);
} RecompHostApi;

/* Table rows written by the recompiler into zr4_tables.c and the resume files. */
typedef struct RecompFuncEntry {
    uint32_t address;
    RecompFunc function;
} RecompFuncEntry;

typedef struct RecompProbe {
    uint32_t address;
    uint32_t word;
} RecompProbe;

typedef struct RecompRange {
    uint32_t start;
    uint32_t end; /* exclusive */
} RecompRange;

typedef struct RecompResumeEntry {
    uint32_t address;
    RecompFunc function;
} RecompResumeEntry;

typedef struct RecompSegment {
    const char* name;
    uint32_t base;
    uint32_t size;
    uint32_t image_hash;
    const RecompFuncEntry* funcs;
    uint32_t func_count;
    const RecompProbe* probes;
    uint32_t probe_count;
    const RecompRange* ranges;
    uint32_t range_count;
    uint32_t code_hash;
    const uint16_t* stale;
    uint32_t stale_count;
    const RecompResumeEntry* resume; /* ended by a {0, 0} row */
} RecompSegment;

/* What zr4_module_init returns; the runtime calls it zr4::ModuleInfo. */
typedef struct RecompModuleInfo {
    uint32_t version; /* ZR4_MODULE_VERSION */
    const char* build_id;
    const RecompSegment* segments;
    uint32_t segment_count;
} RecompModuleInfo;

/* The module's one exported entry point. */
typedef const RecompModuleInfo* (*RecompModuleInit)(const RecompHostApi* api);
ZR4_MODULE_EXPORT const RecompModuleInfo* zr4_module_init(const RecompHostApi* api);

/* Symbols of the module itself. They stay local to the module's shared
 * library so that two loaded modules, or the runtime, never bind to each
 * other's copies; only zr4_module_init is exported. */
ZR4_MODULE_LOCAL extern const RecompSegment zr4_segments[];
ZR4_MODULE_LOCAL extern const uint32_t zr4_segment_count;
ZR4_MODULE_LOCAL extern const char zr4_module_build_id[];
/* The callback table received by zr4_module_init (defined in module_entry.c). */
ZR4_MODULE_LOCAL extern const RecompHostApi* zr4_host;

/* The console's memory map, one definition for the generated code and the
 * runtime's bus. A guest address becomes physical by the mask of its 512 MiB
 * segment: KUSEG (segments 0-3) and KSEG2 (6-7) unchanged, KSEG0 (4) drops
 * bit 31, KSEG1 (5) the top three bits. Main memory is 2 MiB, mirrored four
 * times in the first 8 MiB of physical space; the scratchpad is 1 KiB. */
#define ZR4_RAM_SIZE 0x200000u
#define ZR4_RAM_MIRRORS_END 0x800000u
#define ZR4_SCRATCHPAD_BASE 0x1F800000u
#define ZR4_SCRATCHPAD_SIZE 0x400u

static inline uint32_t zr4_physical(uint32_t address) {
    uint32_t segment = address >> 29;
    return segment == 4u ? (address & 0x7FFFFFFFu) : segment == 5u ? (address & 0x1FFFFFFFu) : address;
}

/* FNV-1a 32 over bytes, continuing from `hash` (start from
 * ZR4_FNV1A32_BASIS). The recompiler writes it over each segment's code
 * ranges as code_hash; dispatch computes it again over memory to tell which
 * overlay is loaded. */
#define ZR4_FNV1A32_BASIS 0x811C9DC5u
#define ZR4_FNV1A32_PRIME 0x01000193u

static inline uint32_t zr4_fnv1a32(const uint8_t* data, size_t size, uint32_t hash) {
    size_t i;
    for (i = 0; i < size; ++i) hash = (hash ^ data[i]) * ZR4_FNV1A32_PRIME;
    return hash;
}

/* Memory fast paths. Accesses that would run past the end of main memory or
 * the scratchpad, and all other addresses, take the host callback, so the
 * result is always the bus's.
 *
 * Only KUSEG, KSEG0 and KSEG1 (segments 0, 4 and 5 of the eight 512 MiB
 * segments) can reach either store, and in those three the physical address
 * below 512 MiB is the low 29 bits of the guest address; the other KUSEG
 * segments and KSEG2 map to physical addresses far above both stores. So the
 * test is one bit of a constant and one mask, with no table and no pointer
 * that could be null. */
#define ZR4_STORE_SEGMENTS_ 0x31u

static inline int zr4_ram_offset_(uint32_t address, uint32_t size, uint32_t* offset) {
    uint32_t low = address & 0x1FFFFFFFu;
    *offset = low & (ZR4_RAM_SIZE - 1u);
    return ((ZR4_STORE_SEGMENTS_ >> (address >> 29)) & 1u) && low < ZR4_RAM_MIRRORS_END &&
           *offset <= ZR4_RAM_SIZE - size;
}

static inline int zr4_scratchpad_offset_(uint32_t address, uint32_t size, uint32_t* offset) {
    uint32_t low = address & 0x1FFFFFFFu;
    *offset = low & (ZR4_SCRATCHPAD_SIZE - 1u);
    return ((ZR4_STORE_SEGMENTS_ >> (address >> 29)) & 1u) &&
           (low & ~(ZR4_SCRATCHPAD_SIZE - 1u)) == ZR4_SCRATCHPAD_BASE && *offset <= ZR4_SCRATCHPAD_SIZE - size;
}

#define ZR4_FAST_READ_(ctx, address, size, type)                          \
    do {                                                                  \
        uint32_t offset_;                                                 \
        type value_;                                                      \
        if (ZR4_LIKELY(zr4_ram_offset_((address), (size), &offset_))) {   \
            memcpy(&value_, (ctx)->ram + offset_, (size));                \
            return value_;                                                \
        }                                                                 \
        if (zr4_scratchpad_offset_((address), (size), &offset_)) {        \
            memcpy(&value_, (ctx)->scratchpad + offset_, (size));         \
            return value_;                                                \
        }                                                                 \
        return zr4_host->read((ctx), (address), (size));                  \
    } while (0)

#define ZR4_FAST_WRITE_(ctx, address, size, type, value)                  \
    do {                                                                  \
        uint32_t offset_;                                                 \
        type value_ = (type)(value);                                      \
        if (ZR4_LIKELY(zr4_ram_offset_((address), (size), &offset_))) {   \
            memcpy((ctx)->ram + offset_, &value_, (size));                \
            return;                                                       \
        }                                                                 \
        if (zr4_scratchpad_offset_((address), (size), &offset_)) {        \
            memcpy((ctx)->scratchpad + offset_, &value_, (size));         \
            return;                                                       \
        }                                                                 \
        zr4_host->write((ctx), (address), (uint32_t)value_, (size));      \
    } while (0)

static inline uint32_t zr4_read8(RecompContext* ctx, uint32_t address) {
    ZR4_FAST_READ_(ctx, address, 1, uint8_t);
}

static inline uint32_t zr4_read16(RecompContext* ctx, uint32_t address) {
    ZR4_FAST_READ_(ctx, address, 2, uint16_t);
}

static inline uint32_t zr4_read32(RecompContext* ctx, uint32_t address) {
    ZR4_FAST_READ_(ctx, address, 4, uint32_t);
}

static inline void zr4_write8(RecompContext* ctx, uint32_t address, uint32_t value) {
    ZR4_FAST_WRITE_(ctx, address, 1, uint8_t, value);
}

static inline void zr4_write16(RecompContext* ctx, uint32_t address, uint32_t value) {
    ZR4_FAST_WRITE_(ctx, address, 2, uint16_t, value);
}

static inline void zr4_write32(RecompContext* ctx, uint32_t address, uint32_t value) {
    ZR4_FAST_WRITE_(ctx, address, 4, uint32_t, value);
}

/* Unaligned word accesses (little-endian R3000): merge the aligned word that
 * holds the address with the register. */
static inline uint32_t zr4_lwl(RecompContext* ctx, uint32_t address, uint32_t old) {
    uint32_t shift = (address & 3u) * 8u;
    uint32_t word = zr4_read32(ctx, address & ~3u);
    return (old & (0x00FFFFFFu >> shift)) | (word << (24u - shift));
}

static inline uint32_t zr4_lwr(RecompContext* ctx, uint32_t address, uint32_t old) {
    uint32_t shift = (address & 3u) * 8u;
    uint32_t word = zr4_read32(ctx, address & ~3u);
    return (old & (0xFFFFFF00u << (24u - shift))) | (word >> shift);
}

static inline void zr4_swl(RecompContext* ctx, uint32_t address, uint32_t value) {
    uint32_t shift = (address & 3u) * 8u;
    uint32_t aligned = address & ~3u;
    uint32_t word = zr4_read32(ctx, aligned);
    zr4_write32(ctx, aligned, (word & (0xFFFFFF00u << shift)) | (value >> (24u - shift)));
}

static inline void zr4_swr(RecompContext* ctx, uint32_t address, uint32_t value) {
    uint32_t shift = (address & 3u) * 8u;
    uint32_t aligned = address & ~3u;
    uint32_t word = zr4_read32(ctx, aligned);
    zr4_write32(ctx, aligned, (word & (0x00FFFFFFu >> (24u - shift))) | (value << shift));
}

/* Multiply and divide, results in hi and lo. */
static inline void zr4_mult(RecompContext* ctx, uint32_t a, uint32_t b) {
    int64_t product = (int64_t)(int32_t)a * (int64_t)(int32_t)b;
    ctx->hi = (uint32_t)((uint64_t)product >> 32);
    ctx->lo = (uint32_t)(uint64_t)product;
}

static inline void zr4_multu(RecompContext* ctx, uint32_t a, uint32_t b) {
    uint64_t product = (uint64_t)a * (uint64_t)b;
    ctx->hi = (uint32_t)(product >> 32);
    ctx->lo = (uint32_t)product;
}

/* The R3000 gives defined results for a zero divisor (quotient -1 or 1 by
 * the dividend's sign, remainder the dividend) and for the most negative
 * number divided by -1 (quotient 0x80000000, remainder 0). */
static inline void zr4_div(RecompContext* ctx, uint32_t a, uint32_t b) {
    int32_t n = (int32_t)a;
    int32_t d = (int32_t)b;
    if (d == 0) {
        ctx->lo = n >= 0 ? 0xFFFFFFFFu : 1u;
        ctx->hi = a;
    } else if (a == 0x80000000u && d == -1) {
        ctx->lo = 0x80000000u;
        ctx->hi = 0;
    } else {
        ctx->lo = (uint32_t)(n / d);
        ctx->hi = (uint32_t)(n % d);
    }
}

static inline void zr4_divu(RecompContext* ctx, uint32_t a, uint32_t b) {
    if (b == 0) {
        ctx->lo = 0xFFFFFFFFu;
        ctx->hi = a;
    } else {
        ctx->lo = a / b;
        ctx->hi = a % b;
    }
}

/* Calls into the runtime. */
static inline void zr4_call(RecompContext* ctx, uint32_t address) {
    RecompFunc function = zr4_host->call(ctx, address);
    function(ctx);
}

static inline void zr4_syscall(RecompContext* ctx, uint32_t pc) { zr4_host->syscall(ctx, pc); }
static inline void zr4_break(RecompContext* ctx, uint32_t pc) { zr4_host->brk(ctx, pc); }
static inline void zr4_bad_jump(RecompContext* ctx, uint32_t pc, uint32_t target) {
    zr4_host->bad_jump(ctx, pc, target);
}
static inline void zr4_bios_call(RecompContext* ctx, uint32_t vector, uint32_t function) {
    zr4_host->bios_call(ctx, vector, function);
}
static inline void zr4_bad_resume(RecompContext* ctx, uint32_t pc) { zr4_host->bad_resume(ctx, pc); }
static inline void zr4_mtc0(RecompContext* ctx, uint32_t reg, uint32_t value) {
    zr4_host->mtc0(ctx, reg, value);
}
static inline void zr4_rfe(RecompContext* ctx) { zr4_host->rfe(ctx); }

static inline uint32_t zr4_gte_read_data(RecompContext* ctx, uint32_t reg) {
    return zr4_host->gte_read_data(ctx, reg);
}
static inline void zr4_gte_write_data(RecompContext* ctx, uint32_t reg, uint32_t value) {
    zr4_host->gte_write_data(ctx, reg, value);
}
static inline uint32_t zr4_gte_read_ctrl(RecompContext* ctx, uint32_t reg) {
    return zr4_host->gte_read_ctrl(ctx, reg);
}
static inline void zr4_gte_write_ctrl(RecompContext* ctx, uint32_t reg, uint32_t value) {
    zr4_host->gte_write_ctrl(ctx, reg, value);
}
static inline void zr4_gte_cmd(RecompContext* ctx, uint32_t command) { zr4_host->gte_cmd(ctx, command); }

/* Event check at a backward branch: a single comparison until an event is
 * due; then the target is published as the safe point while the runtime
 * serves the events. */
static inline void zr4_check_events_slow_(RecompContext* ctx, uint32_t target) {
    ctx->safe_point = target;
    zr4_host->check_events(ctx);
    ctx->safe_point = 0;
}

#define ZR4_CHECK_EVENTS(ctx, target)                          \
    do {                                                       \
        if (ZR4_UNLIKELY((ctx)->cycles >= (ctx)->deadline))    \
            zr4_check_events_slow_((ctx), (target));           \
    } while (0)

#ifdef __cplusplus
} /* extern "C" */
namespace zr4 {
using ModuleInfo = ::RecompModuleInfo;
}
#endif

#undef ZR4_BUS_PTR
#undef ZR4_MACHINE_PTR

/* Inside a game module every function and table that follows stays local to
 * the module: only zr4_module_init (declared above with ZR4_MODULE_EXPORT) is
 * exported, and calls between generated functions bind directly instead of
 * going through the dynamic linker's tables.
 *
 * The push is deliberately left open: it is meant for the rest of the file
 * that includes this header, that is the generated source itself (the header
 * is its first include, and the module compile command has no
 * -fvisibility=hidden). It ends with that translation unit. Outside module
 * builds (ZR4_MODULE undefined: the runtime, the tests) nothing is pushed. */
#if defined(ZR4_MODULE) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#pragma GCC visibility push(hidden)
#endif

#endif /* ZR4_RECOMP_H */
