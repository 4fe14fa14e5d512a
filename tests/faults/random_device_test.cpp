// Hundreds of runs against devices that answer with random bytes at random
// times (random_device.h), each from its own seed. Every run must end by
// itself with exit status 0 or 255, within what the link's time-outs allow
// for the cycles it ran, print nothing but the programs' own texts, give a
// verdict that matches the byte it printed, and never crash.
//
//   FAULTS_SEED=N         runs that one scenario only and prints its output
//   FAULTS_BASE_SEED=N    the first seed of the run (else one is drawn)
//   FAULTS_SCENARIOS=N    how many scenarios (default 300)
#include "faults_support.h"
#include "random_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;
using faults::Program;
using testsupport::Clock;

namespace {

// ---- The texts a program can print -----------------------------------------

std::string escaped(const std::string &text) {
    // The result is regular expression source that matches the text literally, so a port name or a
    // "(" in a message can't act as syntax.
    std::string result;
    for (char c : text) {
        // strchr also finds the terminating zero of its list, so a zero character would count as
        // special without the second test.
        if (strchr(".^$|()[]{}*+?\\", c) != nullptr && c != '\0') {
            result += '\\';
        }
        result += c;
    }
    return result;
}

// A text with placeholders: {int} a signed decimal, {hex} lower-case and
// {HEX} upper-case hexadecimal, {byte} a byte as "0X%02X" prints it after
// widening a signed char (two digits, or FFFFFF and two).
std::regex text_pattern(const std::string &text) {
    // {byte} has no form for a bare 80 to FF: the byte 0x1D prints as 1D, but 0x9C widens to a
    // negative int and prints as FFFFFF9C. A plain "9C" is therefore reported as unknown text.
    static const std::vector<std::pair<std::string, std::string>> holes = {
        {"{int}", "-?[0-9]+"},
        {"{hex}", "[0-9a-f]+"},
        {"{HEX}", "[0-9A-F]+"},
        {"{byte}", "([0-7][0-9A-F]|FFFFFF[89A-F][0-9A-F])"},
    };
    std::string pattern;
    size_t at = 0;
    // At each position the text holds either a placeholder, replaced by its expression, or one
    // ordinary character, which is escaped. Braces that form none of the four names are matched
    // literally.
    while (at < text.size()) {
        bool hole = false;
        for (const auto &[name, regex] : holes) {
            if (text.compare(at, name.size(), name) == 0) {
                pattern += regex;
                at += name.size();
                hole = true;
                break;
            }
        }
        if (!hole) {
            pattern += escaped(std::string(1, text[at++]));
        }
    }
    return std::regex(pattern);
}

// The two streams are kept apart so that a known text on the wrong one still counts as unknown.
struct Texts {
    std::vector<std::regex> out;
    std::vector<std::regex> err;
};

// Every text the program can print, with the run's port name and speed
// filled in; the output of a run must be a sequence of these.
Texts program_texts(const Program &program, const std::string &port, const std::string &speed) {
    // The order within the lists has no meaning: unknown_output accepts the texts in any sequence
    // and any number of times. What a run says last is checked separately in run_scenario.
    std::vector<std::string> out = {
        faults::banner(program),
        faults::first_prompt(program, port, speed),
        " Press any key to continue...\n",
        faults::BYE,
    };
    std::vector<std::string> err = {
        faults::OPEN_ERROR,
        " Error configuring serial port at " + speed + "bps\n",
    };
    // The two kinds of program get separate lists, so a loopback tester that printed one of
    // tiltcheck's texts would be caught, and the other way round.
    if (program.tilt) {
        out.insert(out.end(), {
                                  faults::cycle_start(program, port, speed),
                                  " Opening Quarlin on " + port + " at " + speed + "bps...\n",
                                  " Configuring Quarlin ....\n",
                                  " Going into Binary Bitbang mode..",
                                  "\n Entering binary mode...",
                                  "\n Modem Responded = {int}\n",
                                  " Quarlin:Too many tries in serial read! -exiting \n - chip "
                                  "not detected, or not readable/writable\n",
                                  " \nQuarlin cannot switch to binary bitbang mode :( \n",
                                  " ..ok\n",
                                  " Going into SPI mode..",
                                  "\n Switching to SPI mode..",
                                  " Quarlin cannot switch to SPI mode :( \n",
                                  " ..ok\n Power on...\n",
                                  " Enabling  power, normal pin outputs..\n",
                                  " CS High : 0x03....\n",
                                  " CS Low : 0x02....\n",
                                  " ERROR: Quarlin replied with 0x{hex} instead of 0x01 \n",
                                  " Sending  0x1A....\n",
                                  " FAIL! Got No Reply\n",
                                  " Got reply:  0X{byte}  \n\n",
                                  " Self test status with MMA7455L breakout board: **** PASS! "
                                  "*****\n\n",
                                  " Self test status with MMA7455L breakout board: !!!! FAILED! "
                                  "!!!! \n\n",
                                  " Exiting SPI mode/reseting Quarlin..\n",
                                  "\n Connect another MMA7455L breakout board to the quarlin \n "
                                  " and press any key to start the self-test again \n Or hit "
                                  "ESC key to stop and end the test.\n",
                                  "\n--------------------- Starting a new "
                                  "Test-------------------------\n",
                              });
        err.insert(err.end(),
                   {"Error sending data", " Quarlin did not respond correctly :( {int} \n"});
    } else {
        out.insert(out.end(), {
                                  faults::cycle_start(program, port, speed),
                                  " Opening " + port + " at " + speed + "bps...\n",
                                  " Starting self-test...\n",
                                  program.pass + "\n",
                                  "\n Connect another and press any key to start the self-test "
                                  "again \n Or hit ESC key to stop and end the test.\n",
                                  "\n--------------------- Starting a new Self "
                                  "Test-------------------------\n" +
                                      program.connect + "\n",
                              });
        err.insert(err.end(),
                   {" Error: bad reply ({hex}), failed self test\n ", " Error sending data\n"});
    }
    Texts texts;
    for (const std::string &text : out) {
        texts.out.push_back(text_pattern(text));
    }
    for (const std::string &text : err) {
        texts.err.push_back(text_pattern(text));
    }
    return texts;
}

// "" when the output is a sequence of the texts, else where it is not.
std::string unknown_output(const std::string &output, const std::vector<std::regex> &texts) {
    // Walks the output from the front and takes the longest text that fits at each position,
    // without going back. The longest matters because some texts begin others: for " ..ok\n Power
    // on...\n", taking the shorter " ..ok\n" would leave " Power on...\n" to be matched by itself.
    size_t at = 0;
    while (at < output.size()) {
        size_t longest = 0;
        for (const std::regex &text : texts) {
            std::smatch match;
            // match_continuous ties the match to the current position. Without it the search would
            // skip ahead to a later known text and pass over the unknown one in between.
            if (std::regex_search(output.begin() + static_cast<long>(at), output.end(), match, text,
                                  std::regex_constants::match_continuous) &&
                static_cast<size_t>(match.length(0)) > longest) {
                longest = static_cast<size_t>(match.length(0));
            }
        }
        // Also keeps the loop from standing still, since a match of length zero would not advance
        // the position.
        if (longest == 0) {
            return "unknown text at byte " + std::to_string(at) + ": '" + output.substr(at, 80) +
                   "'";
        }
        at += longest;
    }
    return "";
}

// The verdict must follow from the byte shown: 0X1D passes, any other byte
// and no reply fail.
std::string misleading_verdict(const std::string &out) {
    // Group 2 holds the digits of the reply and stays unmatched after "Got No Reply"; group 3 is
    // the verdict. The reply line must stand directly before the status line for the pair to
    // match.
    static const std::regex verdict(
        " (Got reply:  0X([0-9A-F]+)  \\n\\n|FAIL! Got No Reply\\n) Self test status with "
        "MMA7455L breakout board: (\\*\\*\\*\\* PASS! \\*\\*\\*\\*\\*|!!!! FAILED! !!!! )\\n");
    size_t verdicts = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), verdict);
         it != std::sregex_iterator(); ++it) {
        verdicts++;
        // The verdict's first character is enough to tell them apart: "*" opens PASS and "!" opens
        // FAILED. With 0X1D and "!!!! FAILED" the two flags are false and true, so the pair is
        // reported.
        bool passed = (*it)[3].str()[0] == '*';
        bool good_byte = (*it)[2].matched && (*it)[2].str() == "1D";
        if (passed != good_byte) {
            return "verdict does not match the reply: " + it->str();
        }
    }
    // The expression above misses a status line that has no reply line before it. Counting the
    // status lines by plain search exposes that: two lines but one matched pair means one verdict
    // came without its reply.
    size_t lines = 0;
    for (size_t at = out.find(" Self test status"); at != std::string::npos;
         at = out.find(" Self test status", at + 1)) {
        lines++;
    }
    return lines == verdicts ? "" : "a verdict without its reply line";
}

// ---- Scenarios -------------------------------------------------------------

struct Scenario {
    uint64_t seed = 0;
    Program program;
    // Holds "{port}" in place of the port name, which isn't known until run_scenario has made the
    // device.
    std::vector<std::string> args;
    std::string speed;
    int cycles = 1;
    bool end_with_eof = false;
    // What to type and how long to wait after the previous entry before typing it. An empty string
    // means closing standard input.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> keys;
};

// Draws everything from one generator in a fixed order, so a seed gives the same scenario each
// time. Adding, removing or moving a draw changes what existing seeds stand for. Taking remainders
// of the raw engine output also keeps the values equal across standard libraries, which the
// library's distributions don't promise.
Scenario make_scenario(uint64_t seed) {
    std::mt19937_64 random(seed);
    Scenario s;
    s.seed = seed;
    const std::vector<Program> &all = faults::programs();
    // Half of the scenarios go to the first program and a quarter to each of the next two, so the
    // list must hold at least three.
    s.program = random() % 2 == 0 ? all[0] : all[1 + random() % 2];
    s.speed = "115200";
    // One scenario in twenty runs at 9600 and one in twenty is given a speed that isn't a number;
    // the rest keep 115200.
    switch (random() % 20) {
    case 0:
        s.speed = "9600";
        break;
    case 1:
        s.speed = "fast";
        break;
    default:
        break;
    }
    s.args = {faults::program_path(s.program), s.program.port_option, "{port}", "-s", s.speed};
    if (s.program.tilt && random() % 10 == 0) {
        // Must stay the last argument, because the summary in run_scenario recognises it by
        // looking at the end of the list.
        s.args.push_back("-m");
    }
    s.cycles = 1 + static_cast<int>(random() % 3);
    s.end_with_eof = random() % 2 == 0;
    // A quarter of the delays are zero, so keys may be typed ahead of the prompt they are meant
    // for; the others are 0 to 299 ms.
    auto delay = [&] { return std::chrono::milliseconds(random() % 4 == 0 ? 0 : random() % 300); };
    s.keys.push_back({delay(), "x"});
    // For three cycles tiltcheck gets x, k, n, n and the ending, a loopback tester x, k, n, k, n,
    // k and the ending. The last cycle has no "n", since the ending answers its next-board prompt.
    for (int cycle = 0; cycle < s.cycles; cycle++) {
        // tiltcheck pauses in its first cycle only; the loopback testers'
        // traffic runs until a key in every cycle.
        if (!s.program.tilt || cycle == 0) {
            s.keys.push_back({delay(), "k"});
        }
        if (cycle + 1 < s.cycles) {
            s.keys.push_back({delay(), "n"});
        }
    }
    s.keys.push_back({delay(), s.end_with_eof ? "" : "\x1b"});
    return s;
}

// The longest a cycle may take by the link's time-outs, every read and
// write running to its limit: a read of n bytes 10 n + 100 ms, a write as
// long, and the 1 ms pauses.
std::chrono::milliseconds cycle_bound(const Program &program) {
    // For example, 150 ms for the 5 bytes of a bitbang try and 2660 ms for the 256 of the drain.
    auto read = [](int n) { return std::chrono::milliseconds(10 * n + 100); };
    auto write = read;
    // Adds up to 11286 ms for a tiltcheck cycle, 6786 of them in the 26 bitbang tries, against 602
    // ms for a loopback cycle.
    if (program.tilt) {
        auto bitbang = 26 * (write(1) + 1ms + read(5));
        auto mode = write(1) + 1ms + read(4);
        auto commands = 5 * (write(1) + 1ms + read(1));
        auto transfer = write(3) + 1ms + read(3);
        auto drain = write(1) + 1ms + read(256);
        return bitbang + mode + commands + transfer + drain + write(1) + 2ms;
    }
    // The echo test, and a traffic pass beyond the key's arrival.
    return write(1) + 100ms + read(1) + write(4) + read(4) + 2ms;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

// For the log: where the run ended and which verdicts it gave.
std::string how_far(const Program &program, const std::string &out, const std::string &err) {
    // The part before "; " names the obstacle that stopped the run, if one is found. The tally at
    // the end of the test cuts the text at that semicolon, so the separator must stay.
    std::string reached;
    if (count_of(err, faults::OPEN_ERROR) > 0) {
        reached = "port gone; ";
    } else if (count_of(out, "cannot switch to binary") > 0) {
        reached = "no bitbang mode; ";
    } else if (count_of(out, "cannot switch to SPI") > 0) {
        reached = "no SPI mode; ";
    }
    if (program.tilt) {
        return reached + std::to_string(count_of(out, "**** PASS!")) + " passed, " +
               std::to_string(count_of(out, "!!!! FAILED!")) + " failed";
    }
    // The loopback testers report a failed board on standard error, whereas tiltcheck prints both
    // verdicts on standard output.
    return reached + std::to_string(count_of(out, program.pass)) + " passed, " +
           std::to_string(count_of(err, " Error: bad reply")) + " failed";
}

struct Outcome {
    uint64_t seed = 0;
    std::string summary;
    std::string ending;  // "exit N" or "signal N"
    std::string reached; // how far the cycles got
    std::string failure; // "" when the run was fine
    std::string out, err;
};

// Plays one scenario from start to end on the calling thread. Faults come back as text in the
// outcome instead of through test assertions, so the workers can run this side by side and the
// main thread does the reporting.
Outcome run_scenario(const Scenario &s) {
    Outcome outcome;
    outcome.seed = s.seed;
    // Declared before the child so that it is destroyed after it: on return the child goes first,
    // then the device whose port it uses.
    std::unique_ptr<faults::RandomDevice> device;
    std::unique_ptr<testsupport::ChildProcess> child;
    std::vector<std::string> args = s.args;
    {
        // The lock covers just the making of the device. It is released before the child is
        // started and the long waits begin, so one run doesn't hold up the others.
        std::lock_guard<std::mutex> hold(faults::spawn_lock());
        // The device's seed is derived from the scenario's, so one number replays both, yet it
        // differs so that the device doesn't repeat the draws made_scenario used. Seed 5 gives
        // 39596; large values wrap, as unsigned arithmetic does.
        device = std::make_unique<faults::RandomDevice>(s.seed * 7919 + 1, s.program.tilt);
    }
    const std::string port = device->port_path();
    std::replace(args.begin(), args.end(), std::string("{port}"), port);
    auto started = Clock::now();
    child = faults::start(args);
    std::chrono::milliseconds key_delays(0);
    // The keys go out by the clock, without waiting for any prompt. The delays are summed because
    // the program may rightly spend that time waiting for a key.
    for (const auto &[delay, key] : s.keys) {
        std::this_thread::sleep_for(delay);
        key_delays += delay;
        if (key.empty()) {
            child->close_stdin();
        } else {
            child->write_keys(key);
        }
    }
    // The cycles the keys allow, the waits for the keys, and room for a
    // busy machine.
    const auto bound = s.cycles * cycle_bound(s.program) + key_delays + 5000ms;
    // Waits 10 s beyond the bound, so a run that is slow but does end is told apart from one that
    // hangs.
    testsupport::ExitStatus status = child->finish(bound + 10000ms);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    outcome.out = child->out();
    outcome.err = child->err();

    std::ostringstream summary;
    summary << "seed " << s.seed << ": " << s.program.deliverable << " -s " << s.speed
            << (s.args.back() == "-m" ? " -m" : "") << ", " << s.cycles << " cycle(s), "
            << (s.end_with_eof ? "end of input" : "Esc") << "; device " << device->describe()
            << "; ";
    outcome.ending = status.exited ? "exit " + std::to_string(status.code)
                                   : "signal " + std::to_string(status.signal);
    summary << outcome.ending << " after " << took.count() << " ms";
    outcome.summary = summary.str();
    outcome.reached = how_far(s.program, outcome.out, outcome.err);

    // Keeps the first reason only. The checks below go on after a fault, so their order decides
    // which one is reported: a run that hangs is not described by the text it left unfinished.
    auto fail = [&](const std::string &why) {
        if (outcome.failure.empty()) {
            outcome.failure = why;
        }
    };
    if (status.timed_out) {
        fail("still running after " + std::to_string(took.count()) + " ms");
    } else if (!status.exited) {
        fail("ended by signal " + std::to_string(status.signal));
    } else if (status.code != 0 && status.code != 255) {
        fail("exit status " + std::to_string(status.code));
    }
    if (took > bound) {
        fail("took " + std::to_string(took.count()) + " ms, more than the time-outs allow (" +
             std::to_string(bound.count()) + " ms)");
    }
    Texts texts = program_texts(s.program, port, s.speed);
    std::string unknown = unknown_output(outcome.out, texts.out);
    if (!unknown.empty()) {
        fail("standard output: " + unknown);
    }
    unknown = unknown_output(outcome.err, texts.err);
    if (!unknown.empty()) {
        fail("standard error: " + unknown);
    }
    // Only tiltcheck prints the reply byte that its verdict can be compared with.
    if (s.program.tilt) {
        std::string verdict = misleading_verdict(outcome.out);
        if (!verdict.empty()) {
            fail(verdict);
        }
    }
    // How the run ended must show in its last words.
    auto ends_with = [](const std::string &text, const std::string &tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    // A run has three accepted endings: the farewell, a port that could not be opened, or an
    // adapter that refused a mode. The comparison is with the end of the stream, so such a text
    // earlier in the output doesn't count.
    bool said_bye = ends_with(outcome.out, faults::BYE);
    bool open_failed = ends_with(outcome.err, faults::OPEN_ERROR);
    bool adapter_refused =
        ends_with(outcome.out, " \nQuarlin cannot switch to binary bitbang mode :( \n") ||
        ends_with(outcome.out, " Quarlin cannot switch to SPI mode :( \n");
    // Status 0 is accepted from tiltcheck alone, and then only with the farewell as its last
    // words; a loopback tester that exits with 0 fails here whatever it printed.
    if (status.exited && status.code == 0 && !(s.program.tilt && said_bye)) {
        fail("exit status 0 without Esc at the next-board prompt");
    }
    if (status.exited && status.code == 255 && !said_bye && !open_failed && !adapter_refused) {
        fail("exit status 255 without its reason");
    }
    return outcome;
}

// An unset or empty variable gives the default. Text that doesn't start with a number reads as 0,
// as strtoull has it.
uint64_t environment_number(const char *name, uint64_t otherwise) {
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

TEST(RandomDevice, EveryRunEndsCleanlyWithItsOwnTexts) {
    // Being set is what selects the single run, so an empty value replays seed 0.
    if (getenv("FAULTS_SEED") != nullptr) {
        Scenario s = make_scenario(environment_number("FAULTS_SEED", 0));
        Outcome outcome = run_scenario(s);
        printf("%s\n--- stdout ---\n%s\n--- stderr ---\n%s\n", outcome.summary.c_str(),
               outcome.out.c_str(), outcome.err.c_str());
        EXPECT_EQ(outcome.failure, "") << outcome.summary;
        return;
    }
    // Scenario i uses seed base + i, so the printed base is enough to repeat the whole series, and
    // a failing scenario can be replayed alone by its own seed.
    const uint64_t base =
        environment_number("FAULTS_BASE_SEED", std::random_device{}() % 1000000000);
    const uint64_t count = environment_number("FAULTS_SCENARIOS", 300);
    // The runs mostly wait on time-outs, so many go at once even on two
    // cores.
    const unsigned workers = std::clamp(2 * std::thread::hardware_concurrency(), 8u, 24u);
    printf("base seed %llu, %llu scenarios, %u at a time\n", (unsigned long long)base,
           (unsigned long long)count, workers);

    // Sized once before the threads start. Each worker writes only the slots whose index it drew,
    // so the vector needs no lock.
    std::vector<Outcome> outcomes(count);
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> pool;
    auto started = Clock::now();
    for (unsigned w = 0; w < workers; w++) {
        pool.emplace_back([&] {
            // The atomic increment hands out each index once, and a worker that finishes early
            // simply draws the next. A worker stops when its draw reaches the count.
            for (uint64_t i = next++; i < count; i = next++) {
                outcomes[i] = run_scenario(make_scenario(base + i));
            }
        });
    }
    // The outcomes may be read only after all workers are joined; the threads also use this
    // function's locals by reference.
    for (std::thread &worker : pool) {
        worker.join();
    }
    auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    std::map<std::string, int> endings;
    for (const Outcome &outcome : outcomes) {
        printf("%s (%s)\n", outcome.summary.c_str(), outcome.reached.c_str());
        // Without a semicolon, find returns npos and the whole text is kept. "port gone; 0 passed,
        // 1 failed" is counted under "exit 255, port gone", while a run without an obstacle is
        // counted by its verdicts.
        endings[outcome.ending + ", " + outcome.reached.substr(0, outcome.reached.find(';'))]++;
        if (!outcome.failure.empty()) {
            // Doesn't end the test, so all failing scenarios are listed. The output is cut to keep
            // the log readable; a replay by seed prints it whole.
            ADD_FAILURE() << outcome.summary << "\n  " << outcome.failure
                          << "\n  replay: FAULTS_SEED=" << outcome.seed << "\n--- stdout ---\n"
                          << outcome.out.substr(0, 4000) << "\n--- stderr ---\n"
                          << outcome.err.substr(0, 2000);
        }
    }
    for (const auto &[ending, runs] : endings) {
        printf("%s: %d runs\n", ending.c_str(), runs);
    }
    printf("%llu scenarios in %lld s\n", (unsigned long long)count, (long long)took.count());
}

} // namespace
