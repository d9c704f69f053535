/* Stand-ins for the four game functions that the gameplay options override,
 * linked at the retail game's addresses, with their data at the retail data
 * addresses. main reaches them through pointers, as the game's own code does
 * for its callbacks, and prints what they left behind: random battles over
 * 20 frames, hits with and without god mode, battle experience and the print
 * position of a message box. */
#include "bios.h"
#include "guest_io.h"
#include "hw.h"

#define WORD(a) (*(volatile unsigned*)(a))
#define HALF(a) (*(volatile unsigned short*)(a))
#define BYTE(a) (*(volatile unsigned char*)(a))

#define ENCOUNTER_STARTED 0x80098F10u
#define PARTY_TARGET 0x800A31F0u
#define ENEMY_TARGET 0x800A31F4u
#define PARTY_RECORDS 0x800A3200u
#define ENEMY_RECORDS 0x800A3260u
#define GAME_MODE 0x800554D0u

/* Called by each stand-in, so that each has a stack frame as game code does. */
static volatile int calls;
__attribute__((noinline)) void note_call(void) { ++calls; }

/* --- Random encounters: every third check starts a battle. --- */
static volatile int checks;
__attribute__((section(".game_encounter"), noinline)) void encounter_check(void) {
    note_call();
    ++checks;
    WORD(ENCOUNTER_STARTED) = (checks % 3 == 0) ? 1 : 0;
}

/* --- Damage: an attack record with the side flag at 0x50 and the damage at
 * 0x52 hits the targeted party member or enemy; hit points stop at 0. --- */
static volatile unsigned short hp_during;
__attribute__((section(".game_damage"), noinline)) void apply_damage(unsigned char* attack) {
    note_call();
    unsigned record = attack[0x50] ? PARTY_RECORDS + 32 * WORD(PARTY_TARGET) : ENEMY_RECORDS + 32 * WORD(ENEMY_TARGET);
    unsigned short hp = HALF(record);
    unsigned short damage = *(unsigned short*)(attack + 0x52);
    hp_during = hp;
    HALF(record) = hp > damage ? hp - damage : 0;
}

/* --- Battle experience: in game.S. It copies the battle's award (0x68) to
 * the tally (0x60) and returns it. --- */
unsigned battle_experience(unsigned char* result);
void experience_note(void) { note_call(); }

/* --- Message boxes: the print position at 0xA4, a countdown at 0xA8 that
 * restarts from the delay at 0xAA, the text length at 0xB0 and a skip flag
 * at 0xB2. --- */
struct __attribute__((aligned(4))) Box {
    unsigned char bytes[0xC4];
};
#define BOX_POS(b) (*(volatile unsigned short*)((b)->bytes + 0xA4))
#define BOX_COUNTDOWN(b) (*(volatile unsigned short*)((b)->bytes + 0xA8))
#define BOX_DELAY(b) (*(volatile short*)((b)->bytes + 0xAA))
#define BOX_LENGTH(b) (*(volatile unsigned short*)((b)->bytes + 0xB0))
#define BOX_SKIP(b) (*(volatile unsigned short*)((b)->bytes + 0xB2))

/* Shows the rest of the text at once (the player skipped). */
__attribute__((section(".game_print"), noinline)) void box_print_rest(struct Box* b) {
    note_call();
    BOX_POS(b) = BOX_LENGTH(b);
}

/* One frame of a printing box: one character each time the countdown runs out. */
__attribute__((section(".game_box"), noinline)) void box_update(struct Box* b) {
    note_call();
    if (BOX_SKIP(b)) {
        BOX_SKIP(b) = 0;
        box_print_rest(b);
        return;
    }
    if (BOX_COUNTDOWN(b) > 0) {
        BOX_COUNTDOWN(b) = BOX_COUNTDOWN(b) - 1;
        return;
    }
    if (BOX_POS(b) < BOX_LENGTH(b)) BOX_POS(b) = BOX_POS(b) + 1;
    BOX_COUNTDOWN(b) = BOX_DELAY(b);
}

/* main calls the stand-ins directly, as the game does: the configuration lists
   them for dispatch through the runtime, where the overrides are found. */
#define encounter_fn encounter_check
#define damage_fn apply_damage
#define experience_fn battle_experience
#define box_fn box_update

static int vblank_event;
static void wait_frame(void) { bios_wait_event(vblank_event); }

static void walk(void) {
    int battles = 0;
    checks = 0;
    for (int frame = 0; frame < 20; ++frame) {
        wait_frame();
        WORD(ENCOUNTER_STARTED) = 0;
        encounter_fn();
        if (WORD(ENCOUNTER_STARTED)) ++battles;
    }
    out_str("encounters: checks=");
    out_dec(checks);
    out_str(" battles=");
    out_dec(battles);
    out_str("\n");
}

static unsigned char attack[0x54] __attribute__((aligned(4)));

static void hit(const char* label, int party, unsigned index, unsigned short hp, unsigned short damage) {
    unsigned record = party ? PARTY_RECORDS + 32 * index : ENEMY_RECORDS + 32 * index;
    WORD(party ? PARTY_TARGET : ENEMY_TARGET) = index;
    HALF(record) = hp;
    attack[0x50] = party ? 1 : 0;
    *(unsigned short*)(attack + 0x52) = damage;
    damage_fn(attack);
    out_str(label);
    out_str(": during=");
    out_dec(hp_during);
    out_str(" after=");
    out_dec(HALF(record));
    out_str("\n");
}

static unsigned char result[0x70] __attribute__((aligned(4)));

static void tally(const char* label, unsigned mode, unsigned pending, unsigned award) {
    WORD(GAME_MODE) = mode;
    *(unsigned*)(result + 0x64) = pending;
    *(unsigned*)(result + 0x68) = award;
    unsigned returned = experience_fn(result);
    out_str(label);
    out_str(": xp=");
    out_dec((int)*(unsigned*)(result + 0x60));
    out_str(" returned=");
    out_dec((int)returned);
    out_str("\n");
}

static struct Box box;

static void message(void) {
    WORD(box.bytes + 0x0C) = 1;
    box.bytes[0xC1] = 1;
    box.bytes[0xC3] = 0;
    BOX_DELAY(&box) = 4;
    BOX_LENGTH(&box) = 40;
    BOX_POS(&box) = 3;
    BOX_COUNTDOWN(&box) = 4;
    for (int frame = 1; frame <= 2; ++frame) {
        box_fn(&box);
        out_str("text frame ");
        out_dec(frame);
        out_str(": position=");
        out_dec(BOX_POS(&box));
        out_str(" countdown=");
        out_dec(BOX_COUNTDOWN(&box));
        out_str("\n");
    }
    BOX_SKIP(&box) = 1;
    BOX_POS(&box) = 0;
    box_fn(&box);
    out_str("text skipped: position=");
    out_dec(BOX_POS(&box));
    out_str("\n");
}

int main(void) {
    enter_critical();
    vblank_event = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(vblank_event);
    I_MASK = I_MASK | 1u;
    exit_critical();

    walk();
    hit("party at 1 hit by 50", 1, 2, 1, 50);
    hit("enemy at 500 hit by 1", 0, 1, 500, 1);
    hit("enemy at 500 missed", 0, 1, 500, 0);
    hit("party at 16384 hit by 50", 1, 0, 0x4000, 50);
    tally("battle won", 20, 0, 1500);
    tally("big battle won", 20, 0, 150000);
    tally("tally pending", 20, 1, 1500);
    tally("other mode", 19, 0, 1500);
    message();
    out_str("calls=");
    out_dec(calls);
    out_str("\n");
    return 0;
}
