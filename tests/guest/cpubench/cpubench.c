/* CPU-bound work for the speed comparison of recompiled and native code:
 * checksums, sorting, matrix arithmetic and a switch-heavy interpreter. The
 * same source is built for the guest and for the host. */
#include "guest_io.h"

typedef unsigned int u32;
typedef int s32;

/* Each round feeds the running hash into the next, so the printed value depends on all 200 rounds
   in order. */
#define ROUNDS 200

static u32 crc_table[256];

/* Builds the reflected CRC-32 table for polynomial 0xEDB88320, one entry per byte value. */
static void crc_init(void) {
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

static unsigned char buffer[16384];

/* Fills 16 KB from an LCG seeded by the caller, then computes CRC-32 and an Adler-32 sum modulo
   65521 in one pass, and combines ~crc with (b << 16) | a. */
static u32 checksums(u32 seed) {
    for (u32 i = 0; i < sizeof buffer; ++i) {
        seed = seed * 1664525u + 1013904223u;
        buffer[i] = (unsigned char)(seed >> 24);
    }
    u32 crc = 0xFFFFFFFFu, a = 1, b = 0;
    for (u32 i = 0; i < sizeof buffer; ++i) {
        crc = crc_table[(crc ^ buffer[i]) & 0xFF] ^ (crc >> 8);
        a = (a + buffer[i]) % 65521u;
        b = (b + a) % 65521u;
    }
    return ~crc ^ ((b << 16) | a);
}

static s32 values[2048];

static void quicksort(s32* v, int lo, int hi) {
    while (lo < hi) {
        s32 pivot = v[(lo + hi) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (v[i] < pivot) ++i;
            while (v[j] > pivot) --j;
            if (i <= j) {
                s32 t = v[i];
                v[i] = v[j];
                v[j] = t;
                ++i;
                --j;
            }
        }
        /* Recurses into the smaller partition and loops on the larger one, so the recursion depth
           stays logarithmic. */
        if (j - lo < hi - i) {
            quicksort(v, lo, j);
            lo = i;
        } else {
            quicksort(v, i, hi);
            hi = j;
        }
    }
}

static u32 sorting(u32 seed) {
    for (int i = 0; i < 2048; ++i) {
        seed = seed * 22695477u + 1u;
        values[i] = (s32)seed;
    }
    quicksort(values, 0, 2047);
    u32 h = 0;
    /* Samples every seventh sorted value: indices 0, 7, ..., 2044, which is 293 values. */
    for (int i = 0; i < 2048; i += 7) h = h * 31u + (u32)values[i];
    return h;
}

#define N 24
static s32 ma[N][N], mb[N][N], mc[N][N];

static u32 matrices(u32 seed) {
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            seed = seed * 69069u + 1u;
            /* seed >> 20 keeps 12 bits (0..4095), so entries span -2048..2047. A 24-term dot
               product then stays within int range (at most about 100.7 million). */
            ma[i][j] = (s32)(seed >> 20) - 2048;
            seed = seed * 69069u + 1u;
            mb[i][j] = (s32)(seed >> 20) - 2048;
        }
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            s32 sum = 0;
            for (int k = 0; k < N; ++k) sum += ma[i][k] * mb[k][j];
            mc[i][j] = sum >> 4;
        }
    u32 h = 0;
    for (int i = 0; i < N; ++i) h = h * 33u + (u32)mc[i][(i * 5) % N];
    return h;
}

/* A small stack machine. */
enum { OP_PUSH, OP_ADD, OP_SUB, OP_MUL, OP_DUP, OP_SWAP, OP_JNZ, OP_DEC, OP_XOR, OP_SHL, OP_POP, OP_HALT };

/* Starts with [acc, counter]. Each pass brings acc to the top, turns it into ((acc * 7 + 3) << 1)
   ^ 5, swaps it back, decrements the counter, then duplicates the counter so JNZ can pop the copy
   and jump to pc 4. */
static const unsigned char program[] = {
    OP_PUSH, 0,  /* accumulator */
    OP_PUSH, 200, /* counter */
    /* loop (pc 4): */
    OP_SWAP, OP_PUSH, 7, OP_MUL, OP_PUSH, 3, OP_ADD, OP_PUSH, 1, OP_SHL, OP_PUSH, 5, OP_XOR, OP_SWAP,
    OP_DEC, OP_DUP, OP_JNZ, 4, OP_POP, OP_HALT};

static u32 interpret(u32 seed) {
    /* The program never holds more than three values, well within 16. */
    u32 stack[16];
    int sp = 0, pc = 0;
    stack[0] = 0;
    for (;;) {
        unsigned char op = program[pc++];
        switch (op) {
        /* Every immediate gains the seed's low bit. An odd seed starts acc at 1, runs 201 passes
           and uses multiplier 8, addend 4, shift 2 and xor 6. */
        case OP_PUSH: stack[sp++] = program[pc++] + (seed & 1); break;
        case OP_ADD: --sp; stack[sp - 1] += stack[sp]; break;
        case OP_SUB: --sp; stack[sp - 1] -= stack[sp]; break;
        case OP_MUL: --sp; stack[sp - 1] *= stack[sp]; break;
        case OP_DUP: stack[sp] = stack[sp - 1]; ++sp; break;
        case OP_SWAP: { u32 t = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = t; } break;
        /* The target byte is consumed either way; the tested value is popped before the jump
           decision. */
        case OP_JNZ: { unsigned char target = program[pc++]; if (stack[--sp]) pc = target; } break;
        case OP_DEC: stack[sp - 1] -= 1; break;
        case OP_XOR: --sp; stack[sp - 1] ^= stack[sp]; break;
        case OP_SHL: --sp; stack[sp - 1] <<= (stack[sp] & 31); break;
        case OP_POP: --sp; break;
        /* OP_HALT, or any unknown opcode, ends the run and returns the top of the stack, acc after
           the POP, xored with the seed. */
        default: return stack[sp - 1] ^ seed;
        }
    }
}

int main(void) {
    u32 h = 0;
    crc_init();
    for (u32 round = 0; round < ROUNDS; ++round) {
        h ^= checksums(h + round);
        h = h * 3u + sorting(h ^ round);
        h += matrices(h);
        /* Forty interpreter runs per round, each seeded with the current hash plus k, with the
           hash rotated left by one between runs. */
        for (int k = 0; k < 40; ++k) h = (h << 1 | h >> 31) ^ interpret(h + (u32)k);
    }
    out_line("cpubench", h);
    return 0;
}
