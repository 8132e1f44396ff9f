/*
 * Builds the demo's content from one table of people and one of doors: a memory image for each
 * simulated handle, and a site that matches them. demo_door_options writes settings, users and a
 * generated journal into an image, start_demo_handle serves it, and create_demo_site enters the
 * same doors and people into a site. DemoOffer ties these together at run time: it starts the
 * handles once, adds their ports to a port lister and makes sites in temporary folders. One mutex
 * guards its handles, ports and folders, because the lister runs on the link's thread.
 */
#include "ui/demo.hpp"

#include <QDir>

#include <algorithm>
#include <cstring>

#include "core/operations.hpp"
#include "data/users.hpp"
#include "site/site.hpp"

namespace kp2::ui {

namespace {

// The doors by their bit in DemoPerson's masks.
constexpr unsigned OFFICE = 1, SERVER_ROOM = 2, WAREHOUSE = 4;

// A person of the demo: card (hexadecimal, may be empty) and PIN (may be
// empty), the doors they may open, and the demo handles that hold them
// already. Listed in the order the handles hold them.
struct DemoPerson {
    const char* name;
    const char* uid;
    const char* pin;
    // Used only for the site, as the list of doors the person may open; not read when all_doors is
    // set.
    unsigned access;
    // Decides which handles get an entry for the person. A bit set here but not in access would
    // put a user on a handle whom the site does not let in, unless all_doors is set.
    unsigned held;
    bool all_doors = false;
};

// The held bits give the office 8 people, the server room 3 and the warehouse 5. The office count
// has to match DEMO_USERS, or the default demo_options would leave people out or add made-up ones.
constexpr DemoPerson DEMO_PEOPLE[] = {
    {"Иванов Иван", "04a1b2c3d4", "1234", OFFICE | WAREHOUSE, OFFICE | WAREHOUSE},
    {"Петрова Анна", "04d5e6f7a8", "2580", OFFICE, OFFICE},
    {"Сидоров Пётр", "0455aa21c9", "7391", OFFICE | SERVER_ROOM, OFFICE | SERVER_ROOM},
    {"Охрана, пост 1", "0412ab34cd", "9000", OFFICE | SERVER_ROOM | WAREHOUSE, OFFICE | SERVER_ROOM | WAREHOUSE, true},
    {"Смирнова Ольга", "04778899aa", "", OFFICE, OFFICE},
    {"Волкова Мария", "", "4826", OFFICE, OFFICE},
    {"Морозов Сергей", "04c3d2e1f0", "1597", OFFICE | WAREHOUSE, OFFICE | WAREHOUSE},
    {"Попова Татьяна", "0490817263", "3571", OFFICE, OFFICE},
    {"Козлов Дмитрий", "04aabbccdd", "8642", SERVER_ROOM, SERVER_ROOM},
    {"Кузнецов Алексей", "0433221144", "1470", WAREHOUSE, WAREHOUSE},
    {"Лебедев Игорь", "04fedcba98", "3690", WAREHOUSE, WAREHOUSE},
    // New at the office: the site lets her in, the handle does not know her yet.
    {"Новикова Елена", "0466554433", "2468", OFFICE, 0},
};

// Doors 0, 1 and 2 give 1, 2 and 4, so the order of DEMO_DOORS must follow OFFICE, SERVER_ROOM,
// WAREHOUSE.
unsigned door_bit(std::size_t door) { return 1u << door; }

// A fixed-seed generator, so the demo is the same on every run.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() {
        // Unsigned overflow wraps modulo 2^32, which the generator relies on. next() drops the low
        // 8 bits, since the low bits of such a generator repeat in short cycles.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    // Gives 0 to n - 1. n must be above zero, as it is the divisor.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

// Working days from 1 September 2025: events between 07:40 and 19:00,
// Monday to Friday.
struct Clock {
    int year = 2025, month = 9, day = 1, hour = 7, minute = 40, second = 0;
    int weekday = 1;

    void next_day() {
        static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        do {
            // Monday is 1. From Friday, 5, the loop steps over 6 and 7 and stops at 7 % 7 + 1 = 1,
            // with the date moved on by three days.
            weekday = weekday % 7 + 1;
            if (++day > days[month - 1]) {
                day = 1;
                if (++month > 12) {
                    month = 1;
                    ++year;
                }
            }
        } while (weekday > 5);
    }
    // Carries seconds into minutes and minutes into hours: 07:59:50 plus 75 seconds gives
    // 08:01:05. A time that reaches 19:00 is replaced by one between 07:40 and 07:54 on the next
    // working day.
    void advance(int seconds, Lcg& rng) {
        second += seconds;
        minute += second / 60;
        second %= 60;
        hour += minute / 60;
        minute %= 60;
        if (hour >= 19) {
            next_day();
            hour = 7;
            minute = 40 + rng.below(15);
            second = rng.below(60);
        }
    }
};

constexpr std::uint8_t CODE_POWER = 0, CODE_USER = 1, CODE_UNKNOWN_CARD = 2, CODE_UNKNOWN_PIN = 3,
                       CODE_RELEASED = 6, CODE_FORCED = 7, CODE_LOCKED = 8, CODE_WRONG_ADMIN_PIN = 10;

// The journal of a door whose handle holds `users` users: people coming and
// going (each opening followed by the handle released and locked again), a
// stranger's card or PIN now and then, rarely a wrong administrator PIN or
// the lock forced.
void write_journal(MemoryImage& memory, std::size_t door, std::size_t users, std::size_t count) {
    // Caps the journal at the whole records that fit between JOURNAL_OFFSET and the end of the
    // memory.
    count = std::min(count, (MEMORY_SIZE - JOURNAL_OFFSET) / ENTRY_SIZE);
    Lcg rng{0x4b503221u + static_cast<std::uint32_t>(door) * 7919u};
    Clock clock;
    clock.minute += static_cast<int>(door) * 7;
    std::size_t written = 0;
    const auto put = [&](std::uint8_t code, std::uint8_t payload, const Bytes& more = {}) {
        // Once the journal is full, further calls do nothing, so a group of three records may be
        // cut short at the end but never runs past the cap.
        if (written == count) return;
        Bytes record = sim::journal_record(clock.year, clock.month, clock.day, clock.hour, clock.minute,
                                           clock.second, code, payload);
        // The call above gets no weekday, so byte 4 is set from the clock, 1 for Monday to 5 for
        // Friday.
        record[4] = static_cast<std::uint8_t>(clock.weekday);
        std::copy_n(more.begin(), std::min<std::size_t>(more.size(), ENTRY_SIZE - 9), record.begin() + 9);
        std::copy(record.begin(), record.end(),
                  memory.begin() + static_cast<std::ptrdiff_t>(JOURNAL_OFFSET + written * ENTRY_SIZE));
        ++written;
    };
    put(CODE_POWER, ERASED_BYTE);
    while (written < count) {
        clock.advance(180 + rng.below(door == 0 ? 1500 : 4000), rng);
        const int roll = rng.below(100);
        // The check on users keeps below() from dividing by zero. Without users, every roll under
        // 89 becomes a stranger's card.
        if (roll < 80 && users > 0) {
            put(CODE_USER, static_cast<std::uint8_t>(1 + rng.below(static_cast<int>(users))));
            clock.advance(1, rng);
            put(CODE_RELEASED, ERASED_BYTE);
            clock.advance(4 + rng.below(8), rng);
            put(CODE_LOCKED, ERASED_BYTE);
        } else if (roll < 89) {
            Bytes uid;
            // below(0xFF) gives 0 to 254, so no byte of the card is FF. The first byte goes out as
            // the payload, the other three from byte 9 of the record.
            for (int i = 0; i < 4; ++i) uid.push_back(static_cast<std::uint8_t>(rng.below(0xFF)));
            put(CODE_UNKNOWN_CARD, uid[0], Bytes(uid.begin() + 1, uid.end()));
        } else if (roll < 95) {
            Bytes digits;
            for (int i = 0; i < 4; ++i) digits.push_back(static_cast<std::uint8_t>(rng.below(10)));
            put(CODE_UNKNOWN_PIN, digits[0], Bytes(digits.begin() + 1, digits.end()));
        } else if (roll < 98) {
            put(CODE_WRONG_ADMIN_PIN, ERASED_BYTE);
        } else {
            put(CODE_FORCED, ERASED_BYTE);
            clock.advance(30 + rng.below(60), rng);
            put(CODE_LOCKED, ERASED_BYTE);
        }
    }
}

}  // namespace

sim::SimOptions demo_door_options(std::size_t door, std::size_t users, std::size_t journal_records) {
    sim::SimOptions options;
    MemoryImage& memory = options.memory;
    memory.assign(MEMORY_SIZE, ERASED_BYTE);
    // Autonomous controller, keypad Wiegand26(hex), reader Wiegand26, PIN or
    // UID; administrator PIN 123456.
    const Bytes settings = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    std::copy(settings.begin(), settings.end(), memory.begin());
    std::size_t held = 0;
    for (const auto& person : DEMO_PEOPLE) {
        // Stops taking people once `users` entries are filled, so a smaller number keeps those
        // listed first.
        if (held == users || !(person.held & door_bit(door))) continue;
        apply_user_edit(memory, held, UserField::Card, person.uid);
        apply_user_edit(memory, held, UserField::Pin, person.pin);
        ++held;
    }
    // More users than the door's people (a full table, for trying large
    // reads and writes): cards of 4 to 7 bytes and PINs of 4 to 6 digits
    // nobody of the demo site holds.
    Lcg rng{0x55aa0000u + static_cast<std::uint32_t>(door)};
    // Continues after the last person's entry; the cap keeps the entries within the user table.
    for (users = std::min(users, USER_ENTRY_COUNT); held < users; ++held) {
        std::string uid = "e0";
        // Length follows the entry index: entry 8 gets a 4-byte card, 8 + 8 % 4 not being
        // involved, and a PIN of 4 + 8 % 3 = 6 digits.
        const int bytes = 4 + static_cast<int>(held % 4);
        while (static_cast<int>(uid.size()) < 2 * bytes) {
            static constexpr char HEX[] = "0123456789abcdef";
            uid += HEX[rng.below(16)];
            uid += HEX[rng.below(15)];  // never a last byte FF
        }
        std::string pin;
        for (std::size_t i = 0; i < 4 + held % 3; ++i) pin += static_cast<char>('0' + rng.below(10));
        apply_user_edit(memory, held, UserField::Card, uid);
        apply_user_edit(memory, held, UserField::Pin, pin);
    }
    // Comes after the user table is filled, because the opening records name users by number, from
    // 1 to held.
    write_journal(memory, door, held, journal_records);
    options.info_text = DEMO_INFO_TEXT;
    // at() throws std::out_of_range for a door index beyond DEMO_DOORS.
    const auto text = core::custom_text_bytes(std::string(DEMO_DOORS.at(door).text));
    options.custom_text = Bytes(text.begin(), text.end());
    return options;
}

// Asks for exactly as many users as the table holds for this door, so no made-up users are added.
sim::SimOptions demo_door_options(std::size_t door) {
    const auto people = std::count_if(std::begin(DEMO_PEOPLE), std::end(DEMO_PEOPLE),
                                      [door](const DemoPerson& p) { return (p.held & door_bit(door)) != 0; });
    return demo_door_options(door, static_cast<std::size_t>(people), DEMO_DOORS.at(door).journal_records);
}

sim::SimOptions demo_options(std::size_t users, std::size_t journal_records) {
    return demo_door_options(0, users, journal_records);
}

Expected<std::unique_ptr<sim::HandleSim>, std::string> start_demo_handle(sim::SimOptions options) {
    return sim::HandleSim::start(std::move(options));
}

// The lister owns its copy of the path and returns it on each call without checking that the port
// exists.
HandleLink::PortLister only_port(std::string path) {
    return [path = std::move(path)]() -> PortList { return std::vector<std::string>{path}; };
}

// Adds the doors before the people, whose access lists refer to doors by name. The first failure
// ends the work and returns its detail; what was made by then is not removed here.
Status create_demo_site(const std::string& path) {
    auto created = site::Site::create(path);
    if (!created) return unexpected(created.error().detail);
    for (const auto& door : DEMO_DOORS) {
        auto added = created->add_door(door.name, std::string(door.text));
        if (!added) return unexpected(added.error().detail);
    }
    for (const auto& p : DEMO_PEOPLE) {
        site::Person person;
        person.name = p.name;
        person.uid = p.uid;
        person.pin = p.pin;
        person.all_doors = p.all_doors;
        if (!p.all_doors) {
            for (std::size_t d = 0; d < DEMO_DOORS.size(); ++d)
                if (p.access & door_bit(d)) person.doors.emplace_back(DEMO_DOORS[d].name);
        }
        auto added = created->add_person(person);
        if (!added) return unexpected(added.error().detail);
    }
    return {};
}

// Holds the lock throughout, so two calls cannot both start handles. New handles gather in local
// vectors first: if one fails, those already started are destroyed, the members stay empty, and a
// later call can try again.
Expected<app::DemoStarted, std::string> DemoOffer::start() {
    std::vector<std::string> doors;
    for (const DemoDoor& door : DEMO_DOORS) doors.emplace_back(door.name);
    std::lock_guard lock(mutex_);
    if (!handles_.empty()) return app::DemoStarted{ports_, doors};
    std::vector<std::unique_ptr<sim::HandleSim>> started;
    std::vector<std::string> ports;
    for (std::size_t door = 0; door < DEMO_DOORS.size(); ++door) {
        auto handle = start_demo_handle(demo_door_options(door));
        if (!handle) return unexpected(handle.error());
        ports.push_back((*handle)->port_path());
        started.push_back(std::move(*handle));
    }
    handles_ = std::move(started);
    ports_ = std::move(ports);
    return app::DemoStarted{ports_, doors};
}

// The returned lister keeps a pointer to this object and reads ports_ on each call, so ports
// started later appear without a new lister.
HandleLink::PortLister DemoOffer::with_demo_ports(HandleLink::PortLister system) {
    return [this, system = std::move(system)]() -> PortList {
        // Runs before the lock is taken, so a slow system listing does not hold up start().
        PortList listed = system();
        std::vector<std::string> demo;
        {
            std::lock_guard lock(mutex_);
            demo = ports_;
        }
        if (demo.empty()) return listed;
        // Once demo ports exist, a failed system listing counts as an empty one, so its error does
        // not hide them. Before that, the result is passed on unchanged, error included.
        std::vector<std::string> ports = listed ? *listed : std::vector<std::string>{};
        for (const auto& port : demo)
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        return ports;
    };
}

// Each call makes its own folder. QTemporaryDir deletes its folder when destroyed, so a failed
// attempt cleans up on return.
Expected<std::string, std::string> DemoOffer::make_site() {
    auto folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kp2-demo-XXXXXX"));
    if (!folder->isValid()) return unexpected("no temporary folder: " + folder->errorString().toStdString());
    const std::string path =
        core::shown_path(QDir(folder->path()).filePath(QString::fromUtf8(DEMO_SITE_FILE)).toStdString());
    if (auto made = create_demo_site(path); !made) return unexpected(made.error());
    std::lock_guard lock(mutex_);
    // Keeping the object keeps the folder: without this, the site's file would vanish on return.
    site_folders_.push_back(std::move(folder));
    return path;
}

}  // namespace kp2::ui
