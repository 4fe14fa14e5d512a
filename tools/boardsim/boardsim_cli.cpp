/*
 * Turns the command-line words into the options for one board or a shift of boards, and writes the
 * help text. Presets and options are tables that pair a name with a small function changing an
 * options object. The parser first matches the words after the board's kind to option rules and
 * keeps each rule with its value. It then checks which options may stand together, and last builds
 * each board by running its preset and then the kept rules on a copy of the defaults. Errors come
 * back as text in the result. The tables are built on first use and only read afterwards.
 */
#include "boardsim_cli.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

namespace boardsim {

namespace {

// The function changes just the fields its fault is about, so the others keep the values the
// command starts with. The second text is the description that the help prints beside the name.
struct AdapterPreset {
    const char *name;
    const char *what;
    std::function<void(AdapterOptions &)> apply;
};

// The same shape as the adapter's preset, but a type of its own because the function takes the
// loopback options. The templates further down let both tables share one lookup.
struct LoopbackPreset {
    const char *name;
    const char *what;
    std::function<void(LoopbackOptions &)> apply;
};

// The order here is the order in the help and in the list of known names after an unknown board.
// Names are padded to 16 columns in the help, so a new one must not be longer than that.
const std::vector<AdapterPreset> &adapter_presets() {
    static const std::vector<AdapterPreset> presets = {
        {"good", "a working adapter and board (register 0x0D holds 0x1D)", [](AdapterOptions &) {}},
        {"no-chip", "no accelerometer fitted: the data line reads 0xFF",
         [](AdapterOptions &o) { o.chip_present = false; }},
        {"wrong-id", "register 0x0D holds 0x1C", [](AdapterOptions &o) { o.who_am_i = 0x1C; }},
        {"id-9d", "register 0x0D holds 0x9D (top bit set)",
         [](AdapterOptions &o) { o.who_am_i = 0x9D; }},
        {"short-reply", "a transfer is answered with 2 bytes only",
         [](AdapterOptions &o) { o.transfer_reply_limit = 2; }},
        {"no-reply", "a transfer is not answered at all",
         [](AdapterOptions &o) { o.transfer_reply_limit = 0; }},
        {"no-ack", "power, pin and chip-select commands get no answer",
         [](AdapterOptions &o) { o.command_ack = -1; }},
        {"nak", "power, pin and chip-select commands are answered 0x80",
         [](AdapterOptions &o) { o.command_ack = 0x80; }},
        {"silent", "the adapter never answers", [](AdapterOptions &o) { o.silent = true; }},
        {"wrong-bbio", "binary mode answers BBIO2", [](AdapterOptions &o) { o.wrong_bbio = true; }},
        {"bad-spi", "SPI mode answers SPI2", [](AdapterOptions &o) { o.spi_reply = "SPI2"; }},
        {"slow", "every answer byte comes 20 ms after the one before",
         [](AdapterOptions &o) { o.gap_ms = 20; }},
    };
    return presets;
}

// The two byte counts include one probe byte: 1 + 100 * 4 = 401 for the echo that stops, and 1 +
// 50 * 4 = 201 for the board that is pulled out. With --plug, the 201 still counts when it comes
// before the pull that the traffic setting gives.
const std::vector<LoopbackPreset> &loopback_presets() {
    static const std::vector<LoopbackPreset> presets = {
        {"good", "the jumper is fitted: every byte comes back", [](LoopbackOptions &) {}},
        {"no-jumper", "nothing comes back", [](LoopbackOptions &o) { o.jumper = false; }},
        {"bad-line", "each 'T' comes back as 0x74", [](LoopbackOptions &o) { o.t_becomes = 0x74; }},
        {"bad-line-high", "each 'T' comes back as 0xD4",
         [](LoopbackOptions &o) { o.t_becomes = 0xD4; }},
        {"stops", "the echo stops after the probe and 100 \"TEST\" groups (401 bytes)",
         [](LoopbackOptions &o) { o.echo_limit = 401; }},
        {"slow", "each byte comes back 50 ms late", [](LoopbackOptions &o) { o.delay_ms = 50; }},
        {"unplug", "pulled out after the probe and 50 \"TEST\" groups (201 bytes)",
         [](LoopbackOptions &o) { o.unplug_after = 201; }},
    };
    return presets;
}

// A whole word in decimal, or in hexadecimal after 0x; a leading zero does
// not mean octal here, since byte values are typed both ways.
std::optional<long> parse_number(const std::string &text, long min, long max) {
    // strtol would skip a leading space and accept a sign, so these are turned away first. An
    // empty text has no first character to look at and is refused here too.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return std::nullopt;
    }
    int base = 10;
    const char *digits = text.c_str();
    // The size test wants at least one character after the prefix. A bare "0x" therefore stays
    // decimal, strtol stops at the 'x', and the word is refused below. "0x1D" is read from "1D" in
    // base 16 and gives 29, while "010" gives 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits += 2;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error left there
    // would make a good number look bad.
    errno = 0;
    const long value = std::strtol(digits, &end, base);
    // The end pointer must have moved, or there were no digits, and must stand at the end of the
    // text, or something follows the number: "12ms" stops at the 'm' and is refused. The range
    // includes both limits.
    if (errno != 0 || end == digits || *end != '\0' || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// The wording for the error text of a number option. LONG_MAX as the upper limit stands for no
// limit and is not printed: 0 and 255 give "a whole number from 0 to 255", 0 and LONG_MAX give "a
// whole number of 0 or more".
std::string range_text(long min, long max) {
    std::ostringstream text;
    if (max == LONG_MAX) {
        text << "a whole number of " << min << " or more";
    } else {
        text << "a whole number from " << min << " to " << max;
    }
    return text.str();
}

// Bits, so that one AND tells whether an option fits the chosen board: to_both is 1 | 2, and an
// option only for the loopback gives 2 & 1 = 0 for an adapter.
enum Applies { to_adapter = 1, to_loopback = 2, to_both = 3 };

// One command-line option: its name, whether a value follows, which boards
// know it, and how it changes the options (an error text when it cannot).
struct OptionRule {
    const char *name;
    bool takes_value;
    int applies;
    // An empty text means success. The function itself is null for --board and --boards, which the
    // parser handles, so a caller must test for null first: calling an empty std::function throws.
    std::function<std::string(CliOptions &, const std::string &)> apply;
};

// An option with a number, stored through the setter when it is in range.
OptionRule number_option(const char *name, int applies, long min, long max,
                         std::function<void(CliOptions &, long)> store) {
    // The lambda outlives this call inside the rule table, so it captures by value. The name is
    // kept as a bare pointer, which means it has to be a string literal or something else that
    // lasts as long as the table.
    return {name, true, applies,
            [name, min, max, store](CliOptions &options, const std::string &value) {
                const auto number = parse_number(value, min, max);
                if (!number) {
                    return std::string(name) + " wants " + range_text(min, max) + ", not '" +
                           value + "'";
                }
                store(options, *number);
                return std::string();
            }};
}

// The value is ignored here because parse_cli has already refused one for an option that takes
// none, so "--trace=1" never gets this far.
OptionRule flag_option(const char *name, int applies, std::function<void(CliOptions &)> store) {
    return {name, false, applies, [store](CliOptions &options, const std::string &) {
                store(options);
                return std::string();
            }};
}

// The order of the table does not decide the order of effects: rules run in the order of the
// command line. Each name must appear once, as the lookup stops at the first match. A new option
// also needs its line in the help, which is written by hand.
const std::vector<OptionRule> &option_rules() {
    static const std::vector<OptionRule> rules = {
        // Preset and general options.
        {"--board", true, to_both, nullptr},  // handled before the others
        {"--boards", true, to_both, nullptr}, // so is the shift
        {"--link", true, to_both,
         [](CliOptions &o, const std::string &value) {
             // An empty path means elsewhere that no link was asked for, so accepting one would
             // quietly drop the option.
             if (value.empty()) {
                 return std::string("--link wants a path");
             }
             o.link_path = value;
             return std::string();
         }},
        flag_option("--trace", to_both, [](CliOptions &o) { o.trace = true; }),
        number_option("--unplug-after", to_both, 0, LONG_MAX,
                      [](CliOptions &o, long n) {
                          // The rule is not told which kind of board was chosen, so it sets both;
                          // only the one of the chosen kind is used.
                          o.adapter.unplug_after = n;
                          o.loopback.unplug_after = n;
                      }),
        // Adapter.
        number_option("--zeros", to_adapter, 1, 1000,
                      [](CliOptions &o, long n) { o.adapter.zeros_to_binary = int(n); }),
        flag_option("--silent", to_adapter, [](CliOptions &o) { o.adapter.silent = true; }),
        flag_option("--wrong-bbio", to_adapter, [](CliOptions &o) { o.adapter.wrong_bbio = true; }),
        {"--spi-reply", true, to_adapter,
         [](CliOptions &o, const std::string &value) {
             if (value.size() > 16) {
                 return std::string("--spi-reply wants at most 16 characters");
             }
             o.adapter.spi_reply = value;
             return std::string();
         }},
        flag_option("--no-chip", to_adapter, [](CliOptions &o) { o.adapter.chip_present = false; }),
        number_option("--who-am-i", to_adapter, 0, 255,
                      [](CliOptions &o, long n) { o.adapter.who_am_i = uint8_t(n); }),
        number_option("--transfer-reply", to_adapter, 0, 1000000,
                      [](CliOptions &o, long n) { o.adapter.transfer_reply_limit = int(n); }),
        {"--command-ack", true, to_adapter,
         [](CliOptions &o, const std::string &value) {
             // -1 lies outside the byte range and is the same value the no-ack preset stores for
             // no answer. parse_number refuses a minus sign, so the word is the one way to ask for
             // it here.
             if (value == "none") {
                 o.adapter.command_ack = -1;
                 return std::string();
             }
             const auto number = parse_number(value, 0, 255);
             if (!number) {
                 return "--command-ack wants a byte value (0 to 255, or 0x00 to 0xFF) or 'none', "
                        "not '" +
                        value + "'";
             }
             o.adapter.command_ack = int(*number);
             return std::string();
         }},
        number_option("--gap-ms", to_adapter, 0, 10000,
                      [](CliOptions &o, long n) { o.adapter.gap_ms = int(n); }),
        // Loopback.
        flag_option("--no-jumper", to_loopback, [](CliOptions &o) { o.loopback.jumper = false; }),
        number_option("--t-becomes", to_loopback, 0, 255,
                      [](CliOptions &o, long n) { o.loopback.t_becomes = int(n); }),
        number_option("--echo-limit", to_loopback, 0, LONG_MAX,
                      [](CliOptions &o, long n) { o.loopback.echo_limit = n; }),
        number_option("--delay-ms", to_loopback, 0, 10000,
                      [](CliOptions &o, long n) { o.loopback.delay_ms = int(n); }),
        flag_option("--plug", to_loopback, [](CliOptions &o) { o.plug = true; }),
        number_option("--plug-traffic", to_loopback, 0, LONG_MAX,
                      [](CliOptions &o, long n) { o.plug_traffic = n; }),
        number_option("--plug-gap-ms", to_loopback, 0, 600000,
                      [](CliOptions &o, long n) { o.plug_gap_ms = int(n); }),
    };
    return rules;
}

// Matches the whole name, dashes included, with no abbreviations. The pointer leads into the
// static table, so it stays valid for the rest of the run; null means that no option has this
// name.
const OptionRule *find_option(const std::string &name) {
    for (const OptionRule &rule : option_rules()) {
        if (name == rule.name) {
            return &rule;
        }
    }
    return nullptr;
}

// Gives the same words that the command line accepts as its first word, since they go into
// messages the user reads.
const char *kind_name(BoardKind kind) {
    return kind == BoardKind::adapter ? "adapter" : "loopback";
}

// A template because the two preset tables hold different types; all it needs is a name in each
// entry. The result reads like "good, no-chip, wrong-id".
template <typename Presets>
std::string preset_names(const Presets &presets) {
    std::string names;
    for (const auto &preset : presets) {
        names += names.empty() ? "" : ", ";
        names += preset.name;
    }
    return names;
}

// Changes the options in place on the first match and returns true. For an unknown name it returns
// false with the options untouched, and the caller makes the error text.
template <typename Presets, typename Options>
bool apply_preset(const Presets &presets, const std::string &name, Options &options) {
    for (const auto &preset : presets) {
        if (name == preset.name) {
            preset.apply(options);
            return true;
        }
    }
    return false;
}

CliParse failure(std::string text) {
    CliParse result;
    result.outcome = CliParse::Outcome::error;
    result.error = std::move(text);
    return result;
}

} // namespace

// The checks run in a fixed order and the first failure is returned, so a line with several
// mistakes reports one of them. Option values are looked at last, when the rules run: an unknown
// preset is reported before a number out of range.
CliParse parse_cli(const std::vector<std::string> &words) {
    // Help wins over everything else on the line, errors included, so this runs before the first
    // word is examined.
    for (const std::string &word : words) {
        if (word == "--help" || word == "-h") {
            CliParse result;
            result.outcome = CliParse::Outcome::help;
            return result;
        }
    }
    if (words.empty()) {
        return failure("no board given: say 'adapter' or 'loopback'");
    }
    CliOptions options;
    if (words[0] == "adapter") {
        options.kind = BoardKind::adapter;
    } else if (words[0] == "loopback") {
        options.kind = BoardKind::loopback;
    } else {
        return failure("unknown board '" + words[0] + "': say 'adapter' or 'loopback'");
    }
    const int kind_bit = options.kind == BoardKind::adapter ? to_adapter : to_loopback;

    // First pass: names and values, so that the preset goes in before the rest.
    std::vector<std::pair<const OptionRule *, std::string>> given;
    for (size_t i = 1; i < words.size(); ++i) {
        std::string name = words[i];
        std::optional<std::string> value;
        const size_t equals = name.find('=');
        // Splits "--name=value" at the first '=', so a value may hold more of them:
        // "--link=/tmp/a=b" gives the path "/tmp/a=b". Words without the two dashes are not split.
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const OptionRule *rule = find_option(name);
        if (rule == nullptr) {
            if (name.rfind("-", 0) != 0) {
                return failure("unexpected word '" + name + "'");
            }
            return failure("unknown option '" + name + "'");
        }
        if ((rule->applies & kind_bit) == 0) {
            return failure(name + " is not an option of the " + kind_name(options.kind) + " board");
        }
        // The optional tells no value from an empty one. "--spi-reply=" carries an empty text and
        // does not take the next word, and "--trace=" counts as a value and is refused.
        if (rule->takes_value && !value) {
            if (i + 1 >= words.size()) {
                return failure(name + " needs a value");
            }
            // The increment uses up the value's word, so that the loop does not go on to read it
            // as an option.
            value = words[++i];
        } else if (!rule->takes_value && value) {
            return failure(name + " takes no value");
        }
        given.emplace_back(rule, value.value_or(""));
    }

    std::string preset;
    std::optional<std::string> shift;
    bool given_named[4] = {}; // --unplug-after, --plug, --plug-traffic, --plug-gap-ms
    for (const auto &[rule, value] : given) {
        const std::string name = rule->name;
        // The flags are gathered with |= because each turn of the loop looks at one option: a
        // plain assignment would let a later option clear what an earlier one set.
        given_named[0] |= name == "--unplug-after";
        given_named[1] |= name == "--plug";
        given_named[2] |= name == "--plug-traffic";
        given_named[3] |= name == "--plug-gap-ms";
        if (name == "--board") {
            if (!preset.empty()) {
                return failure("--board given twice");
            }
            preset = value;
        } else if (name == "--boards") {
            // Tests whether the optional is set rather than its text, so an empty shift still
            // counts as given and gets its own error below.
            if (shift) {
                return failure("--boards given twice");
            }
            shift = value;
        }
    }
    if (!preset.empty() && shift) {
        return failure("--board and --boards: give one board or a shift, not both");
    }
    std::vector<std::string> names;
    if (shift) {
        // The added comma closes the last name, so each name ends in one and the loop needs no
        // special case. "good,nak" becomes "good,nak," and yields "good", then "nak", and leaves
        // nothing. "good,,nak" or an empty list yields an empty name and is refused.
        std::string rest = *shift + ",";
        for (size_t comma; (comma = rest.find(',')) != std::string::npos;
             rest.erase(0, comma + 1)) {
            names.push_back(rest.substr(0, comma));
            if (names.back().empty()) {
                return failure("--boards wants board names apart by commas, not '" + *shift + "'");
            }
        }
    } else {
        // Without a shift there is still one board to build. Its name is empty when no preset was
        // given, and the building loop then skips the preset.
        names.push_back(preset);
    }
    if (given_named[1]) {
        bool link = false;
        for (const auto &entry : given) {
            // The list of given options is searched because no rule has run yet: the link path in
            // the options is still empty at this point.
            link |= std::string(entry.first->name) == "--link";
        }
        if (!link) {
            return failure("--plug needs --link: the name that comes and goes with each board");
        }
    }
    // With --plug the pull-out count is worked out further down from the traffic, so a count given
    // by hand would compete with it.
    if (given_named[1] && given_named[0]) {
        return failure("--plug pulls each board out itself: leave out --unplug-after");
    }
    // These two settings are used for plugged boards alone, so without --plug they would do
    // nothing. When both are given, the message names --plug-traffic.
    if (!given_named[1] && (given_named[2] || given_named[3])) {
        return failure(std::string(given_named[2] ? "--plug-traffic" : "--plug-gap-ms") +
                       " needs --plug");
    }

    // Each board: its preset, then every other option in the order given.
    std::vector<CliOptions> boards;
    for (const std::string &name : names) {
        // Each board starts from a fresh copy of the defaults, so that one preset's faults do not
        // carry over to the next board of the shift.
        CliOptions board = options;
        if (!name.empty()) {
            const bool known = options.kind == BoardKind::adapter
                                   ? apply_preset(adapter_presets(), name, board.adapter)
                                   : apply_preset(loopback_presets(), name, board.loopback);
            if (!known) {
                return failure("unknown " + std::string(kind_name(options.kind)) + " board '" +
                               name + "' (known: " +
                               (options.kind == BoardKind::adapter
                                    ? preset_names(adapter_presets())
                                    : preset_names(loopback_presets())) +
                               ")");
            }
        }
        // Running after the preset lets an option override it: "--who-am-i 0x1D --board wrong-id"
        // ends with 0x1D. If an option is given twice, the later one wins. The same list runs
        // again for each board.
        for (const auto &[rule, value] : given) {
            if (rule->apply == nullptr) {
                continue;
            }
            const std::string error = rule->apply(board, value);
            if (!error.empty()) {
                return failure(error);
            }
        }
        if (board.plug) {
            // Pulled out once the probe and the traffic have come, or at its
            // own preset's earlier moment.
            const long pull = board.plug_traffic + 1;
            long &after = board.loopback.unplug_after;
            // The added 1 is the probe byte, so the default traffic of 400 pulls the board after
            // 401 bytes. A negative count means none was set and takes that value. The unplug
            // preset keeps its 201, but with --plug-traffic 40 it is lowered to 41.
            after = after < 0 || after > pull ? pull : after;
        }
        boards.push_back(board);
    }
    // There is at least one name by now, so the list is not empty. Settings outside the board,
    // such as the link and the trace, are the same in each copy, as the same rules set them. The
    // preset name is stored after this assignment, which would otherwise overwrite it.
    options = boards.front();
    options.preset = preset;
    if (shift) {
        options.boards = names;
        // Both lists are filled whatever the kind, so each has one entry for each name, in the
        // same order, and an index into the names fits either list.
        for (const CliOptions &board : boards) {
            options.adapter_boards.push_back(board.adapter);
            options.loopback_boards.push_back(board.loopback);
        }
    }

    CliParse result;
    result.outcome = CliParse::Outcome::run;
    result.options = options;
    return result;
}

// The defaults and limits in the text are typed by hand, such as 400 bytes and 500 ms for --plug,
// and must be changed together with the fields they describe. The preset lists at the end come
// from the tables and follow them by themselves.
std::string cli_help() {
    std::ostringstream text;
    text << "Usage: boardsim adapter [options]\n"
            "       boardsim loopback [options]\n"
            "\n"
            "Plays a board, or a shift of boards, on a pseudo-terminal: prints the port's\n"
            "path (with --plug the link's) on a line of its own, then serves until SIGINT\n"
            "or SIGTERM. Numbers are decimal or 0x-hexadecimal.\n"
            "\n"
            "Both boards:\n"
            "  --board NAME         start from a preset (below); later options change it\n"
            "  --boards NAME,...    a shift: these presets one after another on the one\n"
            "                       port, each changed by the other options (see below)\n"
            "  --link PATH          make PATH a symlink to the port (replaced, removed on exit)\n"
            "  --trace              print each byte on standard error: '<- 00' received,\n"
            "                       \"-> 42 'B'\" sent\n"
            "  --unplug-after N     pull the board out after N received bytes; the simulator\n"
            "                       goes on running with the port gone\n"
            "\n"
            "Adapter (Quarlin adapter with an accelerometer board on its SPI side):\n"
            "  --zeros N            the Nth zero in a row enters binary mode (default 20, as\n"
            "                       a real adapter; 1 answers the first at once)\n"
            "  --silent             never answer\n"
            "  --wrong-bbio         answer BBIO2 in binary mode\n"
            "  --spi-reply TEXT     answer to SPI mode entry (default SPI1)\n"
            "  --no-chip            no accelerometer: the data line reads 0xFF\n"
            "  --who-am-i BYTE      content of register 0x0D (default 0x1D)\n"
            "  --transfer-reply N   at most N answer bytes per transfer, ack included\n"
            "  --command-ack BYTE|none  answer to power, pin and chip-select commands\n"
            "                       (default 0x01)\n"
            "  --gap-ms N           pause N ms before each answer byte\n"
            "\n"
            "Loopback (USB-to-UART board with TX joined to RX):\n"
            "  --no-jumper          nothing comes back\n"
            "  --t-becomes BYTE     each 'T' comes back as BYTE\n"
            "  --echo-limit N       stop echoing after N bytes\n"
            "  --delay-ms N         each byte comes back N ms after it arrived\n"
            "  --plug               with --link: each board of the shift is plugged in (a\n"
            "                       fresh pseudo-terminal, PATH made to point at it),\n"
            "                       pulled out after its probe and its traffic (the port\n"
            "                       and PATH gone), and the next plugged in after a pause\n"
            "  --plug-traffic N     bytes of traffic after the probe before a board is\n"
            "                       pulled out (default 400, a hundred \"TEST\" groups)\n"
            "  --plug-gap-ms N      from one board's pull to the next one's plug\n"
            "                       (default 500)\n"
            "\n"
            "A shift (--boards): the next board takes the last one's place between two\n"
            "of the tester's cycles, as an operator changes boards at the next-board\n"
            "prompt. The adapter's cycle ends with the tester's reset (0x0F in binary\n"
            "mode, tiltcheck's last byte of a cycle), so the board after it meets the\n"
            "next cycle. A loopback board's bytes do not tell one cycle from the next:\n"
            "a tester opens and sets up the port for every cycle, and the simulator\n"
            "marks the line's rate as 50 bit/s after a cycle's first byte, so a set-up\n"
            "(any other rate) before the next byte starts the next board (a tester run\n"
            "at -s 50 sees one board). After the last board that board stays, except\n"
            "with --plug, which pulls it out too and plugs no other. A board that is\n"
            "pulled out (--unplug-after, the unplug preset) without --plug ends the\n"
            "shift: its port is gone. Each change is told on standard error.\n"
            "\n"
            "Adapter presets (--board):\n";
    for (const AdapterPreset &preset : adapter_presets()) {
        // Pads the name to a 16-character column. The subtraction is unsigned, so a longer name
        // would wrap to a huge count and make the string constructor throw.
        text << "  " << preset.name << std::string(16 - std::string(preset.name).size(), ' ')
             << preset.what << "\n";
    }
    text << "\nLoopback presets (--board):\n";
    for (const LoopbackPreset &preset : loopback_presets()) {
        text << "  " << preset.name << std::string(16 - std::string(preset.name).size(), ' ')
             << preset.what << "\n";
    }
    // These numbers are returned by main() and play_plugged(), so a new exit status there has to
    // be added here.
    text << "\nExit status: 0 after a signal, 2 for a bad command line, 1 when no port or link\n"
            "can be made.\n";
    return text.str();
}

} // namespace boardsim
