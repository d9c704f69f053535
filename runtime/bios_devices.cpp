// The kernel's device table and memory-card file calls.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bios.h"
#include "runtime/card_image.h"
#include "runtime/host_callbacks.h"
#include "runtime/machine.h"

namespace zr4 {

namespace {

// Builds the kernel's device table in guest RAM and serves the memory-card file calls against the
// card images held in machine.sio. card_file_call is the entry point. It picks a handler by vector
// and function number, reads arguments from a0 to a2 and writes the result to v0; failures also
// set error_code, which function 0x54 returns. Open descriptors live in files and persist across
// calls, and the directory search keeps its place in dir_search between first_file and next_file.
// Card operations also post a delayed completion through the scheduler, which later raises card
// events.
constexpr int kV0 = 2;
constexpr int kA0 = 4;
constexpr int kA1 = 5;
constexpr int kA2 = 6;
constexpr int kRa = 31;
// Returned in v0 by the descriptor calls on failure as the 32-bit form of -1; the path calls and
// the searches return 0 instead.
constexpr uint32_t kFail = 0xFFFFFFFFu;

// Open mode bits come from a1 of the open call; with kOpenCreate set, the bits from 16 up give the
// block count for the new file.
constexpr uint32_t kOpenRead = 0x0001;
constexpr uint32_t kOpenWrite = 0x0002;
constexpr uint32_t kOpenCreate = 0x0200;
// An asynchronous descriptor may transfer whatever its read and write bits say, returns 0 from a
// transfer and reports through a queued completion.
constexpr uint32_t kOpenAsync = 0x8000;

// Kernel error numbers of the file calls.
constexpr uint32_t kErrNoFile = 2;
constexpr uint32_t kErrBadDescriptor = 9;
constexpr uint32_t kErrNoDevice = 19;
constexpr uint32_t kErrInvalid = 22;
constexpr uint32_t kErrNoDescriptor = 24;

// Each device block is 80 bytes, so three blocks make the 240 bytes stored as the table size.
constexpr uint32_t kDeviceBlockSize = 80;

// The three trap handlers differ only in the number passed with 0xDE: 0 for every device function,
// and 1 and 2 for the card's first-file and next-file slots, matching the cases of device_trap.
void device_trap_generic(RecompContext* ctx) { host_bios_call(ctx, 0xDE, 0); }
void device_trap_first_file(RecompContext* ctx) { host_bios_call(ctx, 0xDE, 1); }
void device_trap_next_file(RecompContext* ctx) { host_bios_call(ctx, 0xDE, 2); }

// Writes in host byte order with no range check, so address + 4 must not pass the end of ram.
void put32(std::vector<uint8_t>& ram, uint32_t address, uint32_t value) {
    std::memcpy(ram.data() + address, &value, 4);
}
// Copies the terminator too, so the string takes strlen + 1 bytes at address.
void put_text(std::vector<uint8_t>& ram, uint32_t address, const char* text) {
    std::memcpy(ram.data() + address, text, std::strlen(text) + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers

CardPath parse_card_path(std::string_view path) {
    // Accepts only 'bu', a slot digit 0 or 1, a '0' and a colon; the name is everything after the
    // colon and may be empty. Example: "bu10:SAVE" gives ok, slot 1 and name "SAVE", while
    // "bu20:X" or "bu0" leaves ok false.
    CardPath result;
    if (path.size() <= 4 || path.substr(0, 2) != "bu" || (path[2] != '0' && path[2] != '1') || path[3] != '0' ||
        path[4] != ':')
        return result;
    result.ok = true;
    result.slot = path[2] - '0';
    result.name = std::string(path.substr(5));
    return result;
}

// Any other port gives -1, which card_present turns into no card.
int card_slot_of_port(uint32_t port) {
    if (port == 0x00) return 0;
    if (port == 0x10) return 1;
    return -1;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    // Greedy matching with one backtrack point for the last '*': linear in
    // practice and never recursive.
    size_t p = 0;
    size_t n = 0;
    size_t star = std::string_view::npos;
    size_t star_n = 0;
    // Trace of pattern "A*C" on "ABBC": A matches and the star is noted at name index 1. C then
    // fails on each B, and each retry moves the star's share one byte further until C meets C at
    // the end.
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_n = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Reads one byte at a time through guest_read8 and stops at a zero byte or after limit bytes, so
// an unterminated string is cut rather than overrun.
std::string Bios::read_guest_string(uint32_t address, size_t limit) {
    std::string text;
    for (size_t i = 0; i < limit; ++i) {
        const uint8_t c = guest_read8(address + static_cast<uint32_t>(i));
        if (c == 0) break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// slot & 1 keeps the index at 0 or 1 whatever is passed, and -1 maps to card 1; callers that may
// hold -1 check card_present first.
std::span<uint8_t> Bios::card_image(int slot) { return machine.sio.cards[slot & 1].image; }

// An empty image means there is no card in that slot.
bool Bios::card_present(int slot) { return slot >= 0 && !card_image(slot).empty(); }

void Bios::note_card_written(int slot) {
    // Clears bit 0x08 of the card's flag, the bit that card_status reports as kCardNew, then tells
    // the host through card_written when that is set.
    machine.sio.cards[slot & 1].flag &= static_cast<uint8_t>(~0x08u);
    if (card_written) card_written(slot);
}

// Overwrites the record with a default-constructed one, dropping its name and position.
void Bios::close_record(OpenFile& file) { file = OpenFile{}; }

// ---------------------------------------------------------------------------
// Device table and traps

void Bios::write_devices() {
    std::vector<uint8_t>& ram = machine.bus.ram;
    // The words from 0x140 to 0x154 point at the file-control area and the device table and give
    // their sizes; find_device reads 0x150 and 0x154 back, so the table and its size must agree.
    put32(ram, 0x0140, kFileControl);
    put32(ram, 0x0144, 0xB0);
    put32(ram, 0x0150, kDeviceTable);
    put32(ram, 0x0154, 3 * kDeviceBlockSize);
    // Device names and descriptions sit at fixed low addresses, and the block entries below point
    // to them.
    put_text(ram, 0x1000, "tty");
    put_text(ram, 0x1008, "CONSOLE");
    put_text(ram, 0x1018, "cdrom");
    put_text(ram, 0x1020, "CD-ROM");
    put_text(ram, 0x1030, "bu");
    put_text(ram, kCardDescription, "MEMORY CARD");

    struct Block {
        uint32_t name, flags, sector, description;
    };
    // Each entry gives the name pointer, flags, sector size and description pointer written to the
    // first four words of a block.
    const Block blocks[3] = {{0x1000, 3, 1, 0x1008}, {0x1018, 1, 0x800, 0x1020}, {0x1030, 1, 0x80, kCardDescription}};
    for (uint32_t b = 0; b < 3; ++b) {
        const uint32_t base = kDeviceTable + b * kDeviceBlockSize;
        put32(ram, base + 0x00, blocks[b].name);
        put32(ram, base + 0x04, blocks[b].flags);
        put32(ram, base + 0x08, blocks[b].sector);
        put32(ram, base + 0x0C, blocks[b].description);
        // The sixteen function words from 0x10 to 0x4C all start as the generic trap; only the
        // card block then gets its own handlers at 0x34 and 0x38, the offsets that first_file and
        // next_file call.
        for (uint32_t f = 0x10; f <= 0x4C; f += 4) put32(ram, base + f, kTrapGeneric);
    }
    const uint32_t card_block = kDeviceTable + 2 * kDeviceBlockSize;
    put32(ram, card_block + 0x34, kTrapFirstFile);
    put32(ram, card_block + 0x38, kTrapNextFile);
    // Zeroes the 0xB0-byte file-control area; first_file later stores the port at its offset 4.
    std::memset(ram.data() + kFileControl, 0, 0xB0);

    // Registering the trap addresses lets a guest call through a table word land in host code.
    machine.traps[kTrapGeneric] = &device_trap_generic;
    machine.traps[kTrapFirstFile] = &device_trap_first_file;
    machine.traps[kTrapNextFile] = &device_trap_next_file;
}

std::optional<uint32_t> Bios::find_device(std::string_view name) {
    const uint32_t table = guest_read32(0x150);
    const uint64_t size = guest_read32(0x154);
    // Walks whole 80-byte blocks only, using a 64-bit offset so a large size word cannot wrap; a
    // size of 240 visits offsets 0, 80 and 160. Names are compared on their first 16 bytes.
    for (uint64_t offset = 0; offset + kDeviceBlockSize <= size; offset += kDeviceBlockSize) {
        const uint32_t block = table + static_cast<uint32_t>(offset);
        if (read_guest_string(guest_read32(block), 16) == name) return block;
    }
    return std::nullopt;
}

uint32_t Bios::call_guest(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2) {
    // A zero function pointer is treated as returning 0, with no call made.
    if (function == 0) return 0;
    Frame frame(*this);
    RecompContext& c = ctx();
    // All 32 registers are saved and restored around the call, so the guest function's register
    // changes, v0 included, never reach the caller; only the returned value does.
    std::array<uint32_t, 32> saved;
    std::memcpy(saved.data(), c.r, sizeof c.r);
    c.r[kA0] = a0;
    c.r[kA1] = a1;
    c.r[kA2] = a2;
    // ra is set to 0 before call_function runs the guest function.
    c.r[kRa] = 0;
    call_function(function);
    const uint32_t result = c.r[kV0];
    std::memcpy(c.r, saved.data(), sizeof c.r);
    return result;
}

void Bios::device_trap(RecompContext& c, uint32_t function) {
    switch (function) {
    case 1: card_first_file(c); return;
    case 2: card_next_file(c); return;
    // Any other function number returns 0 in v0 without touching the card.
    default: c.r[kV0] = 0; return;
    }
}

// ---------------------------------------------------------------------------
// Completions

Scheduler::Callback Bios::card_completion(PendingCard* entry) {
    return [this, entry](int64_t) {
        // The entry is looked up by address rather than used directly, so a completion whose entry
        // is already gone does nothing.
        auto it = std::find_if(pending_cards.begin(), pending_cards.end(),
                               [entry](const PendingCard& p) { return &p == entry; });
        if (it == pending_cards.end()) return;
        const uint32_t spec = it->spec;
        const bool software = it->software;
        // The entry is erased before the events go out, so handlers run with it already off the
        // list. A software completion raises kClassCardSoftware before kClassCard.
        pending_cards.erase(it);
        if (software) deliver_event(kClassCardSoftware, spec);
        deliver_event(kClassCard, spec);
    };
}

void Bios::queue_card_completion(uint32_t spec, bool software) {
    PendingCard& entry = pending_cards.emplace_back();
    entry.spec = spec;
    entry.software = software;
    // The completion fires kCardDelay cycles after the current cycle count.
    entry.event = machine.scheduler.schedule(ctx().cycles + kCardDelay, card_completion(&entry));
}

// ---------------------------------------------------------------------------
// The calls

bool Bios::card_file_call(RecompContext& c, uint32_t vector, uint32_t function) {
    // Returns true when the call was handled here; false leaves the call unhandled by this code.
    if (vector == 0xA0) {
        if (function == 0xAB || function == 0xAC) {
            card_status(c, function == 0xAC);
            return true;
        }
        return false;
    }
    if (vector != 0xB0) return false;
    switch (function) {
    case 0x32: card_open(c); return true;
    case 0x33: card_seek(c); return true;
    case 0x34: card_transfer(c, false); return true;
    case 0x35:
        // A write on descriptor 1 is not handled here.
        if (c.r[kA0] == 1) return false;  // the console
        card_transfer(c, true);
        return true;
    case 0x36: card_close(c); return true;
    case 0x41:
    case 0x44:
    case 0x45: card_path_call(c, function); return true;
    case 0x42: first_file(c); return true;
    case 0x43: next_file(c); return true;
    case 0x4E: card_sector(c, true); return true;
    case 0x4F: card_sector(c, false); return true;
    // Function 0x50 is accepted without changing v0 or error_code.
    case 0x50: return true;
    case 0x54: c.r[kV0] = error_code; return true;
    default: return false;
    }
}

void Bios::card_status(RecompContext& c, bool check) {
    // v0 is 1 at once; the card's state arrives later as a software completion event.
    c.r[kV0] = 1;
    const int slot = card_slot_of_port(c.r[kA0]);
    uint32_t result;
    if (!card_present(slot)) {
        result = kCardNone;
    } else if (!check) {
        // Without check, the answer comes from flag bit 0x08 alone; with check, the whole image
        // must have the full size and pass is_valid.
        result = (machine.sio.cards[slot].flag & 0x08) ? kCardNew : kCardDone;
    } else {
        const std::span<uint8_t> image = card_image(slot);
        result = image.size() == CardImage::kSize && CardImage(image).is_valid() ? kCardDone : kCardError;
    }
    queue_card_completion(result, true);
}

void Bios::card_sector(RecompContext& c, bool write) {
    c.r[kV0] = 1;
    const int slot = card_slot_of_port(c.r[kA0]);
    const uint32_t sector = c.r[kA1];
    const uint32_t address = c.r[kA2];
    uint32_t result;
    if (!card_present(slot)) {
        result = kCardNone;
    } else if (sector >= 1024 || static_cast<uint64_t>(sector + 1) * 128 > card_image(slot).size()) {
        result = kCardError;
    } else {
        uint8_t* bytes = card_image(slot).data() + static_cast<size_t>(sector) * 128;
        for (uint32_t i = 0; i < 128; ++i) {
            if (write)
                bytes[i] = guest_read8(address + i);
            else
                guest_write8(address + i, bytes[i]);
        }
        // Only a write marks the card as changed.
        if (write) note_card_written(slot);
        result = kCardDone;
    }
    queue_card_completion(result, false);
}

void Bios::card_open(RecompContext& c) {
    const uint32_t flags = c.r[kA1];
    // Checks run in a fixed order: path, card image, free descriptor, then create or lookup. Each
    // failure leaves files untouched and v0 at kFail.
    const CardPath path = parse_card_path(read_guest_string(c.r[kA0]));
    if (!path.ok) {
        error_code = kErrNoDevice;
        c.r[kV0] = kFail;
        return;
    }
    // CardImage works on the span of the machine's card, so create below changes that card in
    // place.
    CardImage image(card_image(path.slot));
    if (image.data.size() != CardImage::kSize || !image.is_valid()) {
        error_code = kErrNoDevice;
        c.r[kV0] = kFail;
        return;
    }
    int fd = -1;
    // Descriptors are handed out from 2 upward, so 0 and 1 are never given to a card file.
    for (int i = 2; i < kFiles; ++i) {
        if (!files[i].used) {
            fd = i;
            break;
        }
    }
    if (fd < 0) {
        error_code = kErrNoDescriptor;
        c.r[kV0] = kFail;
        return;
    }
    if (flags & kOpenCreate) {
        // The block count is flags >> 16; for example, flags 0x00030202 ask for 3 blocks. A
        // nonzero CardImage code becomes error_code unchanged.
        const int result = image.create(path.name, flags >> 16);
        if (result != 0) {
            error_code = static_cast<uint32_t>(result);
            c.r[kV0] = kFail;
            return;
        }
        note_card_written(path.slot);
    } else if (!image.find(path.name)) {
        error_code = kErrNoFile;
        c.r[kV0] = kFail;
        return;
    }
    files[fd] = OpenFile{true, static_cast<uint32_t>(path.slot), path.name, 0, flags};
    error_code = 0;
    c.r[kV0] = static_cast<uint32_t>(fd);
    // v0 already holds the descriptor; an async open also posts a done completion.
    if (flags & kOpenAsync) queue_card_completion(kCardDone, false);
}

void Bios::card_seek(RecompContext& c) {
    const uint32_t fd = c.r[kA0];
    if (fd >= kFiles || !files[fd].used) {
        error_code = kErrBadDescriptor;
        c.r[kV0] = kFail;
        return;
    }
    OpenFile& file = files[fd];
    // The file is looked up again by name, so a descriptor whose file has been removed fails here
    // with kErrNoFile.
    const std::optional<CardImage::FileInfo> info = CardImage(card_image(static_cast<int>(file.slot))).find(file.name);
    if (!info) {
        error_code = kErrNoFile;
        c.r[kV0] = kFail;
        return;
    }
    int64_t base;
    // a2 picks the base: 0 for the start, 1 for the current position, 2 for the file size.
    switch (c.r[kA2]) {
    case 0: base = 0; break;
    case 1: base = file.position; break;
    case 2: base = info->size; break;
    default: base = 0xFFFFFFFFll; break;
    }
    // a1 is a signed offset. Example: position 100, a1 0xFFFFFF9C and a2 1 give 100 - 100 = 0.
    // Targets below 0 or past info->size fail with kErrInvalid and keep the position.
    const int64_t target = base + static_cast<int32_t>(c.r[kA1]);
    if (target < 0 || target > static_cast<int64_t>(info->size)) {
        error_code = kErrInvalid;
        c.r[kV0] = kFail;
        return;
    }
    file.position = static_cast<uint32_t>(target);
    c.r[kV0] = file.position;
}

void Bios::card_transfer(RecompContext& c, bool write) {
    const uint32_t fd = c.r[kA0];
    const uint32_t buffer = c.r[kA1];
    const uint32_t length = c.r[kA2];
    if (fd >= kFiles || !files[fd].used) {
        error_code = kErrBadDescriptor;
        c.r[kV0] = kFail;
        return;
    }
    OpenFile& file = files[fd];
    const bool async = (file.flags & kOpenAsync) != 0;
    const bool allowed = async || (file.flags & (write ? kOpenWrite : kOpenRead)) != 0;
    // Lengths must be whole 128-byte sectors; a length of 0 passes and moves nothing.
    if (!allowed || length % 128 != 0) {
        error_code = kErrInvalid;
        c.r[kV0] = kFail;
        return;
    }
    const int slot = static_cast<int>(file.slot);
    CardImage image(card_image(slot));
    const std::optional<CardImage::FileInfo> info = image.find(file.name);
    if (!info) {
        error_code = kErrNoFile;
        c.r[kV0] = kFail;
        return;
    }
    // The length is cut to what the file holds before guest memory is
    // touched, so a huge length never becomes a huge buffer.
    const uint32_t capacity = CardImage::capacity(*info);
    // Room is measured against capacity, the smaller of the block space and the stored size.
    // Example: capacity 8192, position 8064 and length 256 give room 128, so 128 bytes move and
    // the position ends at 8192.
    const uint32_t room = file.position < capacity ? capacity - file.position : 0;
    const uint32_t count = std::min(length, room);
    std::vector<uint8_t> bytes(count);
    uint32_t moved;
    if (write) {
        for (uint32_t i = 0; i < count; ++i) bytes[i] = guest_read8(buffer + i);
        moved = image.write(*info, file.position, bytes);
        // The card is marked changed only when some bytes were written.
        if (moved != 0) note_card_written(slot);
    } else {
        moved = image.read(*info, file.position, bytes);
        // Only the bytes actually read are copied to guest memory.
        for (uint32_t i = 0; i < moved; ++i) guest_write8(buffer + i, bytes[i]);
    }
    file.position += moved;
    error_code = 0;
    // An async descriptor returns 0 and reports through a software completion; a blocking one
    // returns the byte count.
    if (async) {
        queue_card_completion(kCardDone, true);
        c.r[kV0] = 0;
    } else {
        c.r[kV0] = moved;
    }
}

void Bios::card_close(RecompContext& c) {
    const uint32_t fd = c.r[kA0];
    if (fd >= kFiles || !files[fd].used) {
        error_code = kErrBadDescriptor;
        c.r[kV0] = kFail;
        return;
    }
    close_record(files[fd]);
    // Success returns the closed descriptor number.
    c.r[kV0] = fd;
}

void Bios::card_path_call(RecompContext& c, uint32_t function) {
    const CardPath path = parse_card_path(read_guest_string(c.r[kA0]));
    // These calls report failure as 0 in v0 and success as 1, unlike the descriptor calls.
    if (!path.ok || !card_present(path.slot)) {
        error_code = kErrNoDevice;
        c.r[kV0] = 0;
        return;
    }
    CardImage image(card_image(path.slot));
    if (function == 0x45) {
        // Records open on the removed file stay open; their next seek or transfer fails with
        // kErrNoFile, because both look the name up again.
        const int result = image.remove(path.name);
        if (result != 0) {
            error_code = static_cast<uint32_t>(result);
            c.r[kV0] = 0;
            return;
        }
    } else if (function == 0x41) {
        image.format();
        // Formatting drops every open record on that slot and ends any directory search.
        for (OpenFile& file : files)
            if (file.used && file.slot == static_cast<uint32_t>(path.slot)) close_record(file);
        dir_search.active = false;
    } else {
        const CardPath target = parse_card_path(read_guest_string(c.r[kA1]));
        // The new path must name the same slot; a rename across cards is refused with
        // kErrNoDevice.
        if (!target.ok || target.slot != path.slot) {
            error_code = kErrNoDevice;
            c.r[kV0] = 0;
            return;
        }
        const int result = image.rename(path.name, target.name);
        if (result != 0) {
            error_code = static_cast<uint32_t>(result);
            c.r[kV0] = 0;
            return;
        }
        // Records open on the old name follow the rename, so their later lookups still find the
        // file.
        for (OpenFile& file : files)
            if (file.used && file.slot == static_cast<uint32_t>(path.slot) && file.name == path.name)
                file.name = target.name;
    }
    error_code = 0;
    // All three operations mark the card as written, format included.
    note_card_written(path.slot);
    c.r[kV0] = 1;
}

// ---------------------------------------------------------------------------
// Directory search

void Bios::first_file(RecompContext& c) {
    const uint32_t address = c.r[kA0];
    const std::string text = read_guest_string(address);
    const size_t colon = text.find(':');
    // The device name runs up to the first digit or colon. Example: "bu10:*" gives device "bu",
    // digit index 2 and colon 4, and since 3 < 4 the port is 1 * 16 = 0x10. For "bu:*" the digit
    // and colon coincide, so the port is 0.
    const size_t digit = text.find_first_of("0123456789:");
    if (text.empty() || colon == std::string::npos || digit == std::string::npos) {
        error_code = kErrNoDevice;
        c.r[kV0] = 0;
        return;
    }
    const std::string device = text.substr(0, digit);
    const std::optional<uint32_t> block = find_device(device);
    if (!block) {
        error_code = kErrNoDevice;
        c.r[kV0] = 0;
        return;
    }
    const uint32_t port = digit + 1 < colon ? static_cast<uint32_t>(text[digit] - '0') * 16 : 0;
    // The port goes into the file-control area, which is passed as a0 to the device function;
    // card_first_file reads it back from a0 + 4.
    guest_write32(kFileControl + 4, port);
    dir_search.device = device;
    const uint32_t entry = c.r[kA1];
    const uint32_t result =
        call_guest(guest_read32(*block + 0x34), kFileControl, address + static_cast<uint32_t>(colon) + 1, entry);
    c.r[kV0] = result;
}

void Bios::next_file(RecompContext& c) {
    const std::optional<uint32_t> block =
        dir_search.device.empty() ? std::nullopt : find_device(dir_search.device);
    if (!block) {
        error_code = kErrNoDevice;
        c.r[kV0] = 0;
        return;
    }
    const uint32_t entry = c.r[kA0];
    // The entry buffer travels as a1 here, which is where card_next_file reads it.
    const uint32_t result = call_guest(guest_read32(*block + 0x38), kFileControl, entry, 0);
    c.r[kV0] = result;
}

void Bios::card_first_file(RecompContext& c) {
    // Arguments arrive from first_file through the trap: a0 is the file-control area with the port
    // at offset 4, a1 the pattern and a2 the entry buffer.
    const int slot = card_slot_of_port(guest_read32(c.r[kA0] + 4));
    std::string pattern = read_guest_string(c.r[kA1]);
    const uint32_t entry = c.r[kA2];
    // Any earlier search ends first, so a failure below leaves no search active.
    dir_search.active = false;
    if (!card_present(slot)) {
        queue_card_completion(kCardNone, false);
        error_code = kErrNoDevice;
        c.r[kV0] = 0;
        return;
    }
    const std::span<uint8_t> image = card_image(slot);
    if (image.size() != CardImage::kSize || !CardImage(image).is_valid()) {
        queue_card_completion(kCardError, false);
        error_code = kErrNoDevice;
        c.r[kV0] = 0;
        return;
    }
    // An empty pattern means every file.
    if (pattern.empty()) pattern.push_back('*');
    // The search restarts with last at 0, so the next step returns the first matching file by
    // block number.
    dir_search = DirSearch{true, static_cast<uint32_t>(slot), 0, std::move(pattern), "bu"};
    c.r[kV0] = search_step(entry);
    // The completion is kCardDone even when no file matched, in which case v0 is 0.
    queue_card_completion(kCardDone, false);
}

void Bios::card_next_file(RecompContext& c) {
    const uint32_t entry = c.r[kA1];
    uint32_t result = kCardNone;
    // Without an active search or a card present, v0 is 0 and the completion reports kCardNone.
    if (dir_search.active && card_present(static_cast<int>(dir_search.slot))) {
        c.r[kV0] = search_step(entry);
        result = kCardDone;
    } else {
        c.r[kV0] = 0;
    }
    queue_card_completion(result, false);
}

uint32_t Bios::search_step(uint32_t entry) {
    if (!dir_search.active || !card_present(static_cast<int>(dir_search.slot))) return 0;
    const CardImage image(card_image(static_cast<int>(dir_search.slot)));
    // list yields files in ascending first-block order, so taking the first one above last walks
    // the card in that order. Example: matches at blocks 2 and 5 return block 2, then block 5,
    // then 0 with the search ended.
    for (const CardImage::FileInfo& file : image.list()) {
        const uint32_t first = file.blocks.front();
        if (first <= dir_search.last || !wildcard_match(dir_search.pattern, file.name)) continue;
        dir_search.last = first;
        // The ten words cleared cover the 40-byte entry, so a short name is followed by zeros.
        for (uint32_t i = 0; i < 10; ++i) guest_write32(entry + 4 * i, 0);
        for (size_t i = 0; i < file.name.size() && i < CardImage::kNameLength; ++i)
            guest_write8(entry + static_cast<uint32_t>(i), static_cast<uint8_t>(file.name[i]));
        guest_write32(entry + 20, 0x50);
        guest_write32(entry + 24, file.size);
        guest_write32(entry + 32, first * 64);
        error_code = 0;
        return entry;
    }
    // Running out of matches ends the search, so later next-file calls return 0 until a new
    // first-file call.
    dir_search.active = false;
    error_code = kErrNoFile;
    return 0;
}

}  // namespace zr4
