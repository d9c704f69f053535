// The high-level BIOS: a kernel in host code that serves the game's BIOS calls,
// syscalls and hardware interrupts against the guest's registers and memory,
// loads and starts the boot executable, and carries the device table and the
// memory-card file calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/scheduler.h"
#include "zr4/recomp.h"

namespace zr4 {

class Machine;
class StateIo;

// Thrown by B0:17 (return from exception) and caught by the interrupt entry,
// which then restores the interrupted registers.
struct ReturnFromException {};

// A parsed card path "buXY:name".
struct CardPath {
    bool ok = false;
    int slot = 0;
    std::string name;
};
CardPath parse_card_path(std::string_view path);
// 0x00 is slot 0, 0x10 slot 1, anything else -1.
int card_slot_of_port(uint32_t port);
// Whole-name match, case-sensitive; '*' any run, '?' one character.
bool wildcard_match(std::string_view pattern, std::string_view name);

class Bios {
public:
    // Event slot states and modes.
    static constexpr uint32_t kEventFree = 0x0000;
    static constexpr uint32_t kEventDisabled = 0x1000;
    static constexpr uint32_t kEventEnabled = 0x2000;
    static constexpr uint32_t kEventReady = 0x4000;
    static constexpr uint32_t kModeCall = 0x1000;
    static constexpr uint32_t kModeMark = 0x2000;
    static constexpr uint32_t kHandleBase = 0xF1000000;

    // Event classes the kernel delivers, and card results.
    static constexpr uint32_t kClassCounter = 0xF2000000;  // | counter 0-3 (3 = vblank)
    static constexpr uint32_t kClassCardSoftware = 0xF4000001;
    static constexpr uint32_t kClassCard = 0xF0000011;
    static constexpr uint32_t kCardDone = 0x0004;
    static constexpr uint32_t kCardNone = 0x0100;
    static constexpr uint32_t kCardNew = 0x2000;
    static constexpr uint32_t kCardError = 0x8000;
    static constexpr int64_t kCardDelay = 20000;

    // Kernel memory of the device layer.
    static constexpr uint32_t kFileControl = 0x1140;
    static constexpr uint32_t kDeviceTable = 0x1040;
    static constexpr uint32_t kTrapGeneric = 0x1200;
    static constexpr uint32_t kTrapFirstFile = 0x1204;
    static constexpr uint32_t kTrapNextFile = 0x1208;
    static constexpr uint32_t kCardDescription = 0x1130;  // "MEMORY CARD"

    static constexpr size_t kConsoleChunk = 4096;
    static constexpr int kFiles = 16;

    struct PadPort {
        bool connected = true;
        uint16_t buttons = 0xFFFF;  // wire sense: 1 = released
    };
    struct EventSlot {
        uint32_t event_class = 0;
        uint32_t spec = 0;
        uint32_t mode = 0;
        uint32_t func = 0;
        uint32_t status = 0;
    };
    struct PendingCard {
        uint32_t spec = 0;
        bool software = false;
        uint64_t event = 0;
    };
    struct OpenFile {
        bool used = false;
        uint32_t slot = 0;
        std::string name;
        uint32_t position = 0;
        uint32_t flags = 0;
    };
    struct DirSearch {
        bool active = false;
        uint32_t slot = 0;
        uint32_t last = 0;
        std::string pattern;
        std::string device;
    };

    explicit Bios(Machine& machine);
    Bios(const Bios&) = delete;
    Bios& operator=(const Bios&) = delete;

    // Loads a "PS-X EXE" into main memory and prepares the registers;
    // returns the entry address. Bad files end the run through the fatal path.
    uint32_t load_exe(std::span<const uint8_t> exe, uint32_t initial_sp);
    // Calls the guest entry with ra = 0 and returns when it returns.
    void start(uint32_t entry);

    void call(RecompContext& ctx, uint32_t vector, uint32_t function);
    void syscall(RecompContext& ctx, uint32_t pc);
    void interrupt(RecompContext& ctx);
    // The "BIOS" section.
    void io(StateIo& io);

    // Kernel internals (also used by the tests).
    uint32_t open_event(uint32_t event_class, uint32_t spec, uint32_t mode, uint32_t func);
    int find_event(uint32_t handle) const;
    void deliver_event(uint32_t event_class, uint32_t spec);
    void wait_event(RecompContext& ctx, const std::function<bool()>& predicate);
    void update_pads();
    void run_interrupt_chains(RecompContext& ctx);
    uint32_t guest_read32(uint32_t address);
    void guest_write32(uint32_t address, uint32_t value);
    uint8_t guest_read8(uint32_t address);
    void guest_write8(uint32_t address, uint8_t value);
    [[noreturn]] void unimplemented(uint32_t vector, uint32_t function);

    // Device layer and memory-card file calls (bios_devices.cpp).
    void write_devices();
    bool card_file_call(RecompContext& ctx, uint32_t vector, uint32_t function);
    void device_trap(RecompContext& ctx, uint32_t function);
    Scheduler::Callback card_completion(PendingCard* entry);
    void queue_card_completion(uint32_t spec, bool software);
    void note_card_written(int slot);
    std::string read_guest_string(uint32_t address, size_t limit = 128);
    // Address of the device block with that name, or nothing.
    std::optional<uint32_t> find_device(std::string_view name);
    uint32_t call_guest(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2);

    std::array<PadPort, 2> pad_ports{};
    std::function<void(const std::string&)> trace_sink;
    std::function<void(const std::string&)> tty_sink;
    std::function<void(int)> card_written;
    Machine& machine;
    std::array<EventSlot, 16> events{};
    std::array<uint32_t, 4> chains{};
    uint32_t entry_hook = 0;
    std::array<uint32_t, 2> pad_buffer{};
    std::array<uint32_t, 2> pad_size{};
    uint32_t pad_word_dest = 0;
    bool pads_started = false;
    bool clear_pad_irq = true;
    std::array<bool, 4> clear_counter_irq{true, true, true, true};
    bool in_interrupt = false;
    std::array<OpenFile, kFiles> files{};
    DirSearch dir_search;
    uint32_t error_code = 0;
    std::string tty_line;
    uint64_t irqs = 0;
    uint64_t bios_calls = 0;
    uint32_t kernel_depth = 0;
    std::list<PendingCard> pending_cards;

private:
    // One kernel frame: counted while it lives, on every way out.
    class Frame {
    public:
        explicit Frame(Bios& bios) : bios_(bios) { ++bios_.kernel_depth; }
        ~Frame();
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

    private:
        Bios& bios_;
    };

    struct Registers {
        std::array<uint32_t, 32> r{};
        uint32_t hi = 0;
        uint32_t lo = 0;
    };
    Registers save_registers() const;
    void restore_registers(const Registers& saved);
    void call_function(uint32_t address);
    RecompContext& ctx();

    bool kernel_call(RecompContext& ctx, uint32_t vector, uint32_t function);
    void console_write(uint32_t buffer, uint32_t length);
    void unlink_chain(uint32_t priority, uint32_t entry);

    // Card slots as the serial port holds them.
    std::span<uint8_t> card_image(int slot);
    bool card_present(int slot);
    void card_open(RecompContext& ctx);
    void card_seek(RecompContext& ctx);
    void card_transfer(RecompContext& ctx, bool write);
    void card_close(RecompContext& ctx);
    void card_path_call(RecompContext& ctx, uint32_t function);
    void card_status(RecompContext& ctx, bool check);
    void card_sector(RecompContext& ctx, bool write);
    void first_file(RecompContext& ctx);
    void next_file(RecompContext& ctx);
    void card_first_file(RecompContext& ctx);
    void card_next_file(RecompContext& ctx);
    uint32_t search_step(uint32_t entry);
    void close_record(OpenFile& file);
};

}  // namespace zr4
