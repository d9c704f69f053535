/* Pure computation: the same source runs on the guest (recompiled) and on
 * the host, and both must print the same lines. */
#include "guest_io.h"

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

static volatile u32 sink;

/* Folds v into h by xor, a left rotation by 5, then a multiply and an add, so each value and its
   position change every later result. */
static u32 mix(u32 h, u32 v) {
    h ^= v;
    h = (h << 5) | (h >> 27);
    return h * 0x9E3779B1u + 0x7F4A7C15u;
}

/* Values that the compiler cannot fold away. */
static volatile s32 edge_values[] = {0, 1, -1, 2, -2, 7, -7, 0x7FFFFFFF, (s32)0x80000000, 0x12345678,
                                     (s32)0xFEDCBA98, 65535, -65536, 3, 100000};
/* Counts the entries from the array size: 15 values, so test_arith runs 225 ordered pairs. */
#define NEDGE ((int)(sizeof edge_values / sizeof edge_values[0]))

/* Each test starts h from its own value (1 to 5), so two tests never begin from the same hash. */
static u32 test_arith(void) {
    u32 h = 1;
    for (int i = 0; i < NEDGE; ++i) {
        for (int j = 0; j < NEDGE; ++j) {
            s32 a = edge_values[i], b = edge_values[j];
            u32 ua = (u32)a, ub = (u32)b;
            h = mix(h, ua + ub);
            h = mix(h, ua - ub);
            h = mix(h, ua * ub);
            h = mix(h, ua & ub);
            h = mix(h, ua | ub);
            h = mix(h, ua ^ ub);
            h = mix(h, ~(ua | ub));
            /* Signed and unsigned comparisons differ on negative values: -1 < 1 is true signed,
               but 0xFFFFFFFF < 1 is false unsigned. */
            h = mix(h, (u32)(a < b));
            h = mix(h, (u32)(ua < ub));
            h = mix(h, (u32)(a <= b) + 2u * (u32)(a >= 5) + 4u * (u32)(ua > 100u));
            /* 64-bit products through mult/multu */
            long long sp = (long long)a * (long long)b;
            unsigned long long up = (unsigned long long)ua * (unsigned long long)ub;
            /* Both halves are hashed; for example, 0x7FFFFFFF squared is 0x3FFFFFFF00000001,
               giving high 0x3FFFFFFF and low 1. */
            h = mix(h, (u32)sp);
            h = mix(h, (u32)(sp >> 32));
            h = mix(h, (u32)up);
            h = mix(h, (u32)(up >> 32));
            /* division with the console's results for the edge cases */
            if (b != 0 && !(a == (s32)0x80000000 && b == -1)) {
                h = mix(h, (u32)(a / b));
                h = mix(h, (u32)(a % b));
            }
            if (ub != 0) {
                h = mix(h, ua / ub);
                h = mix(h, ua % ub);
            }
        }
    }
    return h;
}

static u32 test_shifts(void) {
    u32 h = 2;
    for (int i = 0; i < NEDGE; ++i) {
        u32 v = (u32)edge_values[i];
        /* Shift counts stay within 0..31, since shifting a 32-bit value by 32 or more is undefined
           in C. */
        for (int s = 0; s < 32; ++s) {
            h = mix(h, v << s);
            h = mix(h, v >> s);
            /* Right-shifting a negative signed value is implementation-defined; with a shift that
               copies the sign bit, -2 >> 1 gives 0xFFFFFFFF. */
            h = mix(h, (u32)((s32)v >> s));
        }
        h = mix(h, v << 31);
        h = mix(h, (u32)((s32)v >> 31));
        h = mix(h, v >> 16);
    }
    return h;
}

/* Packing removes padding, so word sits at offset 1, half at 5 and sword at 7. The struct is 11
   bytes, so the fields of every element are misaligned and need unaligned loads and stores. */
struct __attribute__((packed)) Packed {
    u8 tag;
    u32 word;
    u16 half;
    s32 sword;
};

static struct Packed packed_items[5];

static u32 test_unaligned(void) {
    u32 h = 3;
    for (int i = 0; i < 5; ++i) {
        packed_items[i].tag = (u8)(i * 17);
        packed_items[i].word = 0x11223344u * (u32)(i + 1);
        packed_items[i].half = (u16)(0xBEEF + i);
        packed_items[i].sword = -1000 * i;
    }
    for (int i = 0; i < 5; ++i) {
        h = mix(h, packed_items[i].tag);
        h = mix(h, packed_items[i].word);
        h = mix(h, packed_items[i].half);
        h = mix(h, (u32)packed_items[i].sword);
        /* A read-modify-write on the unaligned word; for i = 0 it gives 0x11223344 + 0xBEEF =
           0x1122F233. The next loop reads these sums back. */
        packed_items[i].word += packed_items[i].half;
    }
    for (int i = 0; i < 5; ++i) h = mix(h, packed_items[i].word);
    return h;
}

/* A dense switch the compiler turns into a jump table. */
static __attribute__((noinline)) u32 dense_switch(u32 op, u32 x) {
    /* Cases 0..9 are consecutive. test_calls passes op values up to 11, so the default 0xDEAD path
       runs for 10 and 11. */
    switch (op) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: return x ^ 0x5555u;
    case 3: return x << 2;
    case 4: return x >> 1;
    case 5: return ~x;
    case 6: return x - 77;
    case 7: return x | 0x100u;
    case 8: return x & 0xFF00FFu;
    case 9: return x * x;
    default: return 0xDEAD;
    }
}

/* A switch on a masked value: no bound check is needed. */
static __attribute__((noinline)) u32 masked_switch(u32 v) {
    u32 r;
    /* v & 7 is always 0..7, and cases 0..6 plus default cover all eight values, with 7 taking
       default. */
    switch (v & 7u) {
    case 0: r = 10; break;
    case 1: r = v + 11; break;
    case 2: r = v * 12; break;
    case 3: r = v - 13; break;
    case 4: r = v ^ 14; break;
    case 5: r = v >> 3; break;
    case 6: r = v << 3; break;
    default: r = 17; break;
    }
    return r;
}

typedef u32 (*unary_fn)(u32);
static u32 f_add(u32 x) { return x + 0x1234; }
static u32 f_rot(u32 x) { return (x << 7) | (x >> 25); }
static u32 f_neg(u32 x) { return 0u - x; }
/* test_calls picks the function with i % 3, so each function is reached only through an indirect
   call. */
static unary_fn fn_table[3] = {f_add, f_rot, f_neg};

static u32 test_calls(void) {
    u32 h = 4, x = 99;
    for (int i = 0; i < 30; ++i) {
        unary_fn f = fn_table[(u32)i % 3u];
        x = f(x);
        h = mix(h, x);
        h = mix(h, dense_switch((u32)i % 12u, x));
        h = mix(h, masked_switch(x + (u32)i));
    }
    return h;
}

/* Doubly recursive; fib(20) is 6765, printed as 00001A6D. */
static __attribute__((noinline)) u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

/* Nested, non-tail recursion; ackermann(2, 3) works out to 2 * 3 + 3 = 9. */
static __attribute__((noinline)) u32 ackermann(u32 m, u32 n) {
    if (m == 0) return n + 1;
    if (n == 0) return ackermann(m - 1, 1);
    return ackermann(m - 1, ackermann(m, n - 1));
}

/* Insertion sort in ascending order. j can reach -1; the j >= 0 test comes first, so a[-1] is
   never read. */
static void sort(s32* a, int n) {
    for (int i = 1; i < n; ++i) {
        s32 v = a[i];
        int j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

static u32 test_sort(void) {
    s32 a[64];
    u32 seed = 12345;
    for (int i = 0; i < 64; ++i) {
        /* A linear congruential step. Halving and subtracting 0x20000000 gives values from
           -0x20000000 to 0x5FFFFFFF, so the sort compares both signs. */
        seed = seed * 1103515245u + 12345u;
        a[i] = (s32)(seed >> 1) - 0x20000000;
    }
    sort(a, 64);
    u32 h = 5;
    for (int i = 0; i < 64; ++i) h = mix(h, (u32)a[i]);
    return h;
}

int main(void) {
    out_str("compute start\n");
    out_line("arith", test_arith());
    out_line("shifts", test_shifts());
    out_line("unaligned", test_unaligned());
    out_line("calls", test_calls());
    out_line("fib20", fib(20));
    out_line("ackermann", ackermann(2, 3));
    out_line("sort", test_sort());
    sink = 1;
    out_str("compute done\n");
    return 0;
}
