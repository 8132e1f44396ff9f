// What the simulated handle does with each command it hears (handle_behaviour.hpp).

#include "sim/handle_behaviour.hpp"

#include <algorithm>
#include <utility>

namespace kp2::sim {

namespace {

constexpr std::uint8_t OP_SET_CLOCK = 0x00;
constexpr std::uint8_t OP_PING = 0x01;
constexpr std::uint8_t OP_WRITE = 0x02;
constexpr std::uint8_t OP_READ = 0x03;
constexpr std::uint8_t OP_INFO = 0x11;
constexpr std::uint8_t OP_SET_TEXT = 0x82;
constexpr std::uint8_t OP_GET_TEXT = 0x83;

constexpr std::size_t HEADER_SIZE = 4;
constexpr std::size_t TEXT_SIZE = 64;
constexpr std::size_t CLOCK_SIZE = 7;
constexpr std::uint8_t PING_REPLY = 0x06;
constexpr std::uint8_t ACK = 0x06;

// Commands whose header is followed by `length` data bytes.
bool carries_data(std::uint8_t op) { return op == OP_SET_CLOCK || op == OP_WRITE || op == OP_SET_TEXT; }

// Size of the first command in `rx` once all of it has arrived, else 0.
std::size_t complete_command_size(const Bytes& rx) {
    // The fourth header byte is the length, but it adds to the size only when data follows: a
    // 48-byte write is complete at 52 bytes, while a read of 64 is complete at 4.
    if (rx.size() < HEADER_SIZE) return 0;
    std::size_t size = HEADER_SIZE + (carries_data(rx[0]) ? rx[3] : 0);
    return rx.size() >= size ? size : 0;
}

// Cuts or pads with erased bytes. The memory and the custom text pass through here whenever they
// are replaced, so indexing up to MEMORY_SIZE stays in bounds.
Bytes fitted(Bytes bytes, std::size_t size) {
    bytes.resize(size, ERASED_BYTE);
    return bytes;
}

}  // namespace

// Moves the texts, memory, callback and faults out of `options`, so the caller must not rely on
// those fields afterwards.
HandleBehaviour::HandleBehaviour(SimOptions& options)
    : info_text_(std::move(options.info_text)),
      answers_writes_(options.answers_writes),
      on_command_(std::move(options.on_command)),
      memory_(fitted(std::move(options.memory), MEMORY_SIZE)),
      programming_mode_(options.programming_mode),
      custom_text_(fitted(std::move(options.custom_text), TEXT_SIZE)) {
    install_faults(std::move(options.faults));
}

// Takes no lock itself: set_faults calls it with mutex_ held, and the constructor before the
// object is shared. The new epoch exempts commands taken earlier from the new faults. The `left`
// lists run parallel to the fault lists by index, so they must be rebuilt together.
void HandleBehaviour::install_faults(SimFaults faults) {
    faults_ = std::move(faults);
    ++epoch_;
    commands_seen_ = 0;
    commands_answered_ = 0;
    short_reads_left_.clear();
    for (const auto& s : faults_.short_reads) short_reads_left_.push_back(s.attempts);
    late_commands_left_.clear();
    for (const auto& l : faults_.late_commands) late_commands_left_.push_back(l.times);
    dropped_writes_left_.clear();
    for (const auto& d : faults_.dropped_writes) dropped_writes_left_.push_back(d.times);
}

// Cuts the complete commands off the front of `received` and leaves an unfinished one there for
// the next call. Each gets its number and epoch here, which respond and answered later use to
// decide whether faults apply.
std::vector<HandleBehaviour::Command> HandleBehaviour::take_commands(Bytes& received, Clock::time_point now) {
    std::vector<Command> taken;
    while (std::size_t size = complete_command_size(received)) {
        Command c;
        c.bytes.assign(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(size));
        c.arrived = now;
        received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(size));
        {
            std::lock_guard<std::mutex> guard(mutex_);
            commands_.push_back(c.bytes);
            // Numbers start at 0 after each change of faults, so a fault on command 0 hits the
            // first one taken after it.
            c.number = commands_seen_++;
            c.epoch = epoch_;
        }
        // Called with mutex_ released, because the mutex is not recursive and a callback that used
        // memory() or set_faults() would otherwise deadlock.
        if (on_command_) on_command_(c.bytes);
        taken.push_back(std::move(c));
    }
    return taken;
}

// Carries out one command under the lock and builds its reply. State changes come first and the
// reply faults last, so a lost or late reply does not undo what the command did.
HandleBehaviour::Outcome HandleBehaviour::respond(const Command& command) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Bytes& c = command.bytes;
    const std::uint8_t op = c[0];
    // The address comes high byte first: 0x10 and 0x40 give 0x1040, which is 4160.
    const std::size_t address = static_cast<std::size_t>(c[1]) << 8 | c[2];
    const std::size_t length = c[3];
    // Faults apply to the commands counted since they were set.
    const bool current = command.epoch == epoch_;
    Outcome out;
    // With `dead_after` at 3, commands 0 to 2 work as usual; from 3 on nothing is answered and
    // nothing is changed.
    if (current && faults_.dead_after && command.number >= *faults_.dead_after) return out;

    switch (op) {
    case OP_PING:
        out.reply = {PING_REPLY};
        break;
    case OP_READ:
        // Outside programming mode the reply stays empty, so reads and writes both meet silence.
        if (programming_mode_) read_reply(address, length, current, out);
        break;
    case OP_WRITE:
        if (!programming_mode_) break;
        out.reply = {ACK};
        // The acknowledgement is already set, so a dropped write looks successful and only reading
        // the memory back reveals it.
        if (current && dropped(address)) break;
        // Bytes that would land past the end of memory are ignored, while the write is still
        // acknowledged.
        for (std::size_t i = 0; i < length && address + i < MEMORY_SIZE; ++i) memory_[address + i] = c[HEADER_SIZE + i];
        break;
    case OP_SET_CLOCK: {
        std::array<std::uint8_t, CLOCK_SIZE> bytes;
        // A clock command with fewer than seven data bytes leaves the rest erased; extra bytes are
        // cut off.
        bytes.fill(ERASED_BYTE);
        std::copy_n(c.begin() + HEADER_SIZE, std::min(length, CLOCK_SIZE), bytes.begin());
        clock_ = bytes;
        out.reply = {ACK};
        break;
    }
    case OP_INFO:
        out.reply.assign(info_text_.begin(), info_text_.end());
        out.whole = true;
        break;
    case OP_SET_TEXT:
        custom_text_ = fitted(Bytes(c.begin() + HEADER_SIZE, c.end()), TEXT_SIZE);
        out.reply = {ACK};
        break;
    case OP_GET_TEXT:
        out.reply = custom_text_;
        out.whole = true;
        break;
    default:
        break;  // unknown commands go unanswered
    }

    // The command has already taken effect; only its answer is withheld. This covers the clock and
    // text commands as well as memory writes.
    if (!answers_writes_ && carries_data(op)) out.reply.clear();
    if (current) fault_reply(command, out);
    return out;
}

// The bytes of a memory read: the block asked for, cut short by a fault, or
// (a fault) the whole memory from the address on, over and over.
void HandleBehaviour::read_reply(std::size_t address, std::size_t length, bool current, Outcome& out) {
    // The requested length is ignored. The reply runs from the address to the end and then from 0
    // back to the address, so repeating it reads as one unbroken circle through memory.
    if (current && faults_.endless_reply) {
        const auto split = memory_.begin() + static_cast<std::ptrdiff_t>(std::min(address, MEMORY_SIZE));
        out.reply.assign(split, memory_.end());
        out.reply.insert(out.reply.end(), memory_.begin(), split);
        out.repeat = true;
        return;
    }
    // A read that crosses the end of memory comes back short, and one that starts at or past it
    // comes back empty.
    const std::size_t end = std::min(address + length, MEMORY_SIZE);
    if (address < end) {
        out.reply.assign(memory_.begin() + static_cast<std::ptrdiff_t>(address),
                         memory_.begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (!current) return;
    for (std::size_t i = 0; i < faults_.short_reads.size(); ++i) {
        const auto& s = faults_.short_reads[i];
        // Entries for the same address are used up in list order: with 2 and 1 attempts, the first
        // two reads follow the first entry and the third follows the second.
        if (s.address != address || short_reads_left_[i] <= 0) continue;
        --short_reads_left_[i];
        out.reply.resize(std::min(s.length, out.reply.size()));
        break;
    }
}

// The faults on the reply of a command counted since they were set: a
// silent handle, a reply that comes late.
void HandleBehaviour::fault_reply(const Command& command, Outcome& out) {
    // Clearing `repeat` as well stops an endless reply from going on when both faults are set.
    if (faults_.silent) {
        out.reply.clear();
        out.repeat = false;
    }
    // If several entries name this command number, the last one wins. A match in `late_commands`
    // below, which compares the whole command, overrides it.
    for (const auto& late : faults_.late_replies)
        if (late.command == command.number) out.late_ms = late.delay_ms;
    for (std::size_t i = 0; i < faults_.late_commands.size(); ++i) {
        if (faults_.late_commands[i].command != command.bytes || late_commands_left_[i] <= 0) continue;
        --late_commands_left_[i];
        out.late_ms = faults_.late_commands[i].delay_ms;
        break;
    }
}

// Whether a write at `address` is to be dropped this time.
bool HandleBehaviour::dropped(std::size_t address) {
    for (std::size_t i = 0; i < faults_.dropped_writes.size(); ++i) {
        const auto& d = faults_.dropped_writes[i];
        if (d.address != address) continue;
        // A permanent drop is decided before the counter is looked at, so its `times` does not
        // matter.
        if (d.always) return true;
        if (dropped_writes_left_[i] <= 0) continue;
        --dropped_writes_left_[i];
        return true;
    }
    return false;
}

// Counts a command as answered and returns the noise due after it, timed from `done`. Commands of
// an earlier epoch neither count towards `vanish_after` nor bring noise.
std::vector<HandleBehaviour::Noise> HandleBehaviour::answered(const Command& command, Clock::time_point done) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Noise> noise;
    if (command.epoch != epoch_) return noise;
    ++commands_answered_;
    for (const auto& n : faults_.noise) {
        if (n.command != command.number || n.bytes.empty()) continue;
        noise.push_back({n.bytes, done + std::chrono::milliseconds(n.delay_ms)});
    }
    return noise;
}

bool HandleBehaviour::vanish_due() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Commands are counted by answered, not by respond, so the limit is reached only once that
    // call has been made. A limit of 0 is due at once.
    return faults_.vanish_after && commands_answered_ >= *faults_.vanish_after;
}

std::optional<std::size_t> HandleBehaviour::vanish_after() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return faults_.vanish_after;
}

bool HandleBehaviour::endless_on() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return faults_.endless_reply;
}

void HandleBehaviour::set_faults(SimFaults faults) {
    std::lock_guard<std::mutex> guard(mutex_);
    install_faults(std::move(faults));
}

// Returns a copy made under the lock, so commands handled later do not alter what the caller
// holds.
MemoryImage HandleBehaviour::memory() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return memory_;
}

void HandleBehaviour::set_memory(MemoryImage memory) {
    std::lock_guard<std::mutex> guard(mutex_);
    memory_ = fitted(std::move(memory), MEMORY_SIZE);
}

void HandleBehaviour::set_programming_mode(bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    programming_mode_ = on;
}

Bytes HandleBehaviour::custom_text() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return custom_text_;
}

// Empty until a clock command has been carried out.
std::optional<std::array<std::uint8_t, 7>> HandleBehaviour::clock() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clock_;
}

std::vector<Bytes> HandleBehaviour::commands() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return commands_;
}

// Empties only the record of commands; the numbering that faults refer to goes on.
void HandleBehaviour::clear_commands() {
    std::lock_guard<std::mutex> guard(mutex_);
    commands_.clear();
}

}  // namespace kp2::sim
