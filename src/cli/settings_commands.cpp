// What is set on the handle: its settings and administrator PIN, its clock
// and its custom text.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>

#include "cli/command_help.hpp"
#include "cli/commands.hpp"
#include "cli/session.hpp"
#include "cli/setting_values.hpp"
#include "core/operations.hpp"
#include "data/clock.hpp"
#include "data/settings.hpp"
#include "device/commands.hpp"

namespace kp2::cli {

using nlohmann::json;

namespace {

// Filled by the parser and read later by the chosen action. value serves three commands in turn:
// the new value of settings set, the time of clock set and the text of text set. Only settings set
// uses name.
struct SettingsArgs {
    std::string name;
    std::string value;
};

}  // namespace

// Parsing only chooses what to do: each callback stores a closure in action, and the work starts
// when action is called. The callbacks hold options and action by reference, so both must outlive
// the parser, and options must outlive action too.
void add_settings_commands(CLI::App& app, Options& options, Action& action) {
    // The options write into this object during parsing, after this function has returned, and
    // they hold no ownership of it. The copies of the pointer captured by the callbacks and
    // actions keep it alive until the run has read it.
    auto args = std::make_shared<SettingsArgs>();
    auto* settings = command(app, "settings", "Show the handle's settings, or change one",
                             "Shows each setting's name (for 'settings set'), caption and value.",
                             "  kp2ctl settings\n"
                             "  kp2ctl settings --json\n"
                             "  kp2ctl settings set access-mode \"PIN и UID\"\n");
    settings->callback([&options, &action] {
        // The parent's callback fires for "settings set" as well. The test keeps it from replacing
        // the action that set has stored, while set's own callback assigns without a test, so set
        // wins in either order.
        if (!action) action = [&options] { return run_settings(options, std::cout, std::cerr); };
    });
    // The option numbers in this help are plain text, while setting_code takes numbers from the
    // lists of setting_options(). A change to those lists has to be repeated here, or the help
    // will name the wrong option for a number.
    auto* set = command(*settings, "set", "Change one setting on the handle",
                        "VALUE is the option's text as the window shows it, or its number in the list:\n"
                        "  operating-mode  0 Считыватель, 1 Автономный контроллер\n"
                        "  keypad-format   0 Wiegand6, 1 Wiegand26(hex), 2 Wiegand26(dec), 3 OFF\n"
                        "  reader-format   0 Wiegand26, 1 Wiegand34, 2 OFF\n"
                        "  access-mode     0 PIN или UID, 1 PIN, 2 UID, 3 PIN и UID\n"
                        "  admin-pin       the administrator PIN, exactly 6 digits\n"
                        "The other settings and the users stay as the handle holds them.\n" +
                            std::string(WRITE_DETAILS),
                        "  kp2ctl settings set operating-mode \"Автономный контроллер\"\n"
                        "  kp2ctl settings set reader-format Wiegand34\n"
                        "  kp2ctl settings set access-mode 3\n"
                        "  kp2ctl settings set admin-pin 246810\n");
    set->add_option("NAME", args->name, "operating-mode, keypad-format, reader-format, access-mode or admin-pin")
        ->required();
    set->add_option("VALUE", args->value, "New value")->required();
    write_options(set, options);
    set->callback([&options, &action, args] {
        action = [&options, args] { return run_settings_set(options, args->name, args->value, std::cout, std::cerr); };
    });

    auto* clock = command(app, "clock", "Set the handle's clock", "",
                          "  kp2ctl clock sync\n"
                          "  kp2ctl clock set \"14:05:09 25.08.2025\"\n");
    // clock alone has nothing to show, so the parser demands sync or set. settings and text carry
    // no such rule because they have a run of their own without a subcommand.
    clock->require_subcommand(1);
    auto* sync = command(*clock, "sync", "Set the handle's clock to this computer's local time", "",
                         "  kp2ctl clock sync\n");
    sync->callback([&options, &action] {
        // No time means this computer's time, which run_clock takes when it is about to send it,
        // not while the command line is parsed.
        action = [&options] { return run_clock(options, std::nullopt, std::cout, std::cerr); };
    });
    auto* clock_set = command(*clock, "set", "Set the handle's clock to a given local time",
                              "TIME is HH:MM:SS DD.MM.YYYY (24-hour clock, years 2000 to 2099).",
                              "  kp2ctl clock set \"14:05:09 25.08.2025\"\n");
    clock_set->add_option("TIME", args->value, "HH:MM:SS DD.MM.YYYY")->required();
    clock_set->callback([&options, &action, args] {
        action = [&options, args] { return run_clock(options, args->value, std::cout, std::cerr); };
    });

    auto* text = command(app, "text", "Show the handle's custom text, or store a new one", "",
                         "  kp2ctl text\n"
                         "  kp2ctl text set \"Door 3, plant room\"\n");
    text->callback([&options, &action] {
        // Same guard as for settings: "text set" must keep the action it has stored.
        if (!action) action = [&options] { return run_text(options, std::cout, std::cerr); };
    });
    auto* text_set = command(*text, "set", "Store a new custom text on the handle",
                             "TEXT is at most 64 bytes; an empty text clears it. The handle gives back only\n"
                             "ASCII characters. The text is checked by reading it back.",
                             "  kp2ctl text set \"Door 3, plant room\"\n"
                             "  kp2ctl text set \"\"\n");
    text_set->add_option("TEXT", args->value, "The new custom text")->required();
    text_set->callback([&options, &action, args] {
        action = [&options, args] { return run_text_set(options, args->value, std::cout, std::cerr); };
    });
}

// Reads the settings area once and prints from that image. Bytes 0 to 3 hold the option codes in
// the order of SETTING_NAMES, so a setting's number is also its offset; admin_pin_text gets the
// PIN out of the same image.
int run_settings(const Options& options, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    if (!session.connect()) return EXIT_FAILED;
    auto image = session.read_area();
    if (!image) return session.status();
    const SettingOptions lists = setting_options();
    const std::string pin = admin_pin_text(*image);  // empty: erased, never set
    const std::string pin_caption = "PIN Администратора";
    if (options.json) {
        json j = json::object();
        for (std::size_t i = 0; i < ADMIN_PIN_SETTING; ++i) {
            // Erased memory: the setting was never set.
            json value = nullptr;
            // Never set and unknown stay apart in JSON: an erased byte gives plain null, while
            // another code outside the list gives an object with the code and a null text.
            if ((*image)[i] != ERASED_BYTE) {
                value = setting_code_json(i, (*image)[i]);
                value["caption"] = lists.captions[i];
            }
            j[SETTING_KEYS[i]] = value;
        }
        j[SETTING_KEYS[ADMIN_PIN_SETTING]] = pin.empty() ? json(nullptr) : pin_json(pin, options.show_pins);
        session.answer(j);
        return EXIT_OK;
    }
    // Measured with text_columns, not size(), because the captions hold Cyrillic: this one is 18
    // characters wide but 32 bytes long in UTF-8.
    std::size_t width = text_columns(pin_caption);
    for (const auto& caption : lists.captions) width = std::max(width, text_columns(caption));
    for (std::size_t i = 0; i < ADMIN_PIN_SETTING; ++i) {
        const std::uint8_t code = (*image)[i];
        // The range test comes first, so the list is indexed only with a code it has. Other codes
        // are shown by number, as in "(code 7, not an option)", unless the byte is erased.
        const std::string shown = code < lists.lists[i].size() ? lists.lists[i][code]
                                  : code == ERASED_BYTE       ? "(not set)"
                                                              : "(code " + std::to_string(code) + ", not an option)";
        // The column of 15 fits the longest name, operating-mode, with its 14 characters.
        out << padded(SETTING_NAMES[i], 15) << "  " << padded(lists.captions[i], width) << "  " << shown << "\n";
    }
    out << padded(SETTING_NAMES[ADMIN_PIN_SETTING], 15) << "  " << padded(pin_caption, width) << "  "
        << (pin.empty() ? "(not set)" : shown_pin(pin, options.show_pins)) << "\n";
    return EXIT_OK;
}

// Changes one setting by reading the whole area, replacing that setting's bytes in a copy and
// handing both images to session.write. Refusals of the name or value come back through
// session.usage before any connection is made.
int run_settings_set(const Options& options, const std::string& name, const std::string& value, std::ostream& out,
                     std::ostream& err) {
    Session session(options, out, err);
    const auto which = setting_index(name);
    if (!which) {
        std::string names;
        for (const char* n : SETTING_NAMES) names += std::string(" ") + n;
        return session.usage("unknown setting \"" + name + "\"; the settings are" + names);
    }

    // The bytes to store, checked before the handle is touched.
    std::size_t offset = 0;
    Bytes bytes;
    std::string shown;
    // Each number below ADMIN_PIN_SETTING is one byte at the offset of the same number:
    // "access-mode 3" becomes offset 3 and the single byte 3.
    if (*which < ADMIN_PIN_SETTING) {
        const auto code = setting_code(*which, value);
        if (!code) {
            return session.usage(not_an_option_text(value, *which));
        }
        offset = *which;
        bytes = {*code};
        // Taken from the list and not from the typed value, so a typed "3" is reported by the
        // option's text.
        shown = setting_options().lists[*which][*code];
    } else {
        // The strict check runs first, so normalize_admin_pin is given exactly six digits and a
        // shorter or longer PIN is refused instead of being adjusted.
        if (!is_admin_pin_value(value)) return session.usage("the administrator PIN must be exactly 6 digits");
        const auto digits = admin_pin_digits(normalize_admin_pin(value));
        offset = HandleSettings::ADMIN_PIN_OFFSET;
        bytes.assign(digits.begin(), digits.end());
        shown = shown_pin(value, options.show_pins);
    }

    if (!session.connect()) return EXIT_FAILED;
    auto held = session.read_area();
    if (!held) return session.status();
    // Starting from what the handle holds is what keeps the other settings and the users: bytes
    // not overwritten below go back as they were read.
    Bytes wanted = *held;
    // The copy overwrites and does not grow the image, so the area has to reach at least to offset
    // plus the number of new bytes.
    std::copy(bytes.begin(), bytes.end(), wanted.begin() + static_cast<std::ptrdiff_t>(offset));
    return session.write(*held, wanted, name + " " + shown);
}

// A typed time is checked before connecting, so a mistake is a usage error and needs no handle.
// Without one the time is computed after connecting; both then pass through the same parse and
// set_clock.
int run_clock(const Options& options, const std::optional<std::string>& time, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    std::string text;
    if (time) {
        if (auto parsed = parse_clock_text(*time); !parsed) {
            return session.usage("cannot set the clock to \"" + *time + "\": " + clock_refusal_text(parsed.error()));
        }
        text = *time;
    }
    if (!session.connect()) return EXIT_FAILED;
    // Taken after connect(), since the time spent connecting would otherwise leave the handle's
    // clock behind by that much.
    if (!time) text = core::format_local_time(std::chrono::system_clock::now(), core::CLOCK_TEXT_FORMAT);
    const auto parsed = parse_clock_text(text);
    // For a typed time this repeats a check already passed; for the computer's own time it is the
    // only one, and a wrong computer clock can fail it.
    if (!parsed) return session.fail("cannot set the clock: " + clock_refusal_text(parsed.error()));
    // The result has two layers: an error when the exchange failed, otherwise a bool that says
    // whether the handle confirmed.
    const auto answered = set_clock(session.link(), *parsed);
    if (!answered) {
        return session.fail("setting the clock failed: " + failure_text(on_port(answered.error(), session.port())));
    }
    // A handle that keeps silent may have set it all the same; it did not say so.
    if (options.json) session.answer({{"port", session.port()}, {"clock", text}, {"confirmed", *answered}});
    else if (*answered) out << "Clock of the handle on " << session.port() << " set to " << text << "\n";
    else out << "Clock of the handle on " << session.port() << " sent " << text << "; the handle did not confirm it\n";
    // An unconfirmed time also ends in EXIT_OK, so a script has to look at "confirmed" in the JSON
    // answer to tell the two apart.
    return EXIT_OK;
}

// No answer is a failure, but an empty text is a valid answer and prints as an empty line.
int run_text(const Options& options, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    if (!session.connect()) return EXIT_FAILED;
    const auto text = get_text(session.link());
    if (!text) return session.fail("the handle on " + session.port() + " did not give its custom text");
    if (options.json) session.answer({{"port", session.port()}, {"text", text_json(text)}});
    else out << *text << "\n";
    return EXIT_OK;
}

int run_text_set(const Options& options, const std::string& text, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    // The limit counts bytes, not letters: at 64 bytes, 33 Cyrillic letters are too many, as they
    // take 66 in UTF-8.
    if (text.size() > CUSTOM_TEXT_SIZE) {
        return session.usage("the text is " + std::to_string(text.size()) + " bytes long; the handle keeps at most " +
                             std::to_string(CUSTOM_TEXT_SIZE));
    }
    const CustomTextBytes bytes = core::custom_text_bytes(text);
    // The text read back is compared with this filtered form, not with the typed one; bytes that
    // the filter drops would otherwise make a successful store look like a failure.
    const std::string expected = utf8_filter(bytes);
    // A changed length shows that the filter altered the text. This is only a note, and the bytes
    // are still sent unfiltered.
    if (expected.size() != text.size()) {
        err << "kp2ctl: note: the handle gives back only valid UTF-8; the other bytes are stored but not shown\n";
    }
    if (!session.connect()) return EXIT_FAILED;
    set_text(session.link(), bytes);
    // The text command reports nothing, so the text is read back.
    const auto stored = get_text(session.link());
    // Silence and a different text both count as not confirmed. The test for an answer has to come
    // before the comparison, which reads the value.
    if (!stored || *stored != expected) {
        return session.fail("the text was not confirmed: the handle on " + session.port() + " gives back " +
                            (stored ? "\"" + *stored + "\"" : std::string("nothing")));
    }
    if (options.json) session.answer({{"port", session.port()}, {"text", text_json(expected)}});
    else out << "Custom text of the handle on " << session.port() << " set to \"" << expected << "\"\n";
    return EXIT_OK;
}

}  // namespace kp2::cli
