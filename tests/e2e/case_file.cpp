/*
 * Reads end-to-end test cases from a text file split into sections by marker lines. read_cases
 * works in passes: it gathers the raw sections, trims their trailing blank lines, collects the
 * snippets, then turns case sections into Case records and attaches each stdout or stderr text to
 * the case above it. Wire fields go through split_words and become bytes, while expected output
 * has its include and line-end markers resolved. fill_in is a separate step that read_cases does
 * not call, so placeholders such as {name} are still in the returned texts.
 */
#include "case_file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

// The trailing space is part of the mark: a line starting "%%case" is ordinary text.
const std::string MARK = "%% ";

bool starts_with(const std::string &text, const std::string &prefix) {
    // compare clamps to the length of text, so a line shorter than the prefix simply compares
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Each word is a hex byte with an optional decimal repeat count: "0A FF*3" gives 0A FF FF FF.
// Empty text gives no bytes.
std::vector<unsigned char> parse_wire(const std::string &text, const std::string &where) {
    std::vector<unsigned char> bytes;
    for (const std::string &word : split_words(text)) {
        size_t star = word.find('*');
        int count = 1;
        if (star != std::string::npos) {
            count = std::stoi(word.substr(star + 1));
        }
        size_t used = 0;
        // Without a star, substr(0, npos) is the whole word. stoul stops quietly at the first
        // non-hex character, so used is compared with the length to reject a word like "1G".
        unsigned long value = std::stoul(word.substr(0, star), &used, 16);
        if (value > 0xFF || used != word.substr(0, star).size()) {
            throw std::runtime_error(where + ": bad wire byte " + word);
        }
        bytes.insert(bytes.end(), static_cast<size_t>(count), static_cast<unsigned char>(value));
    }
    return bytes;
}

std::string expand(const std::string &text, const std::map<std::string, std::string> &snippets,
                   const std::string &where) {
    std::string result = text;
    size_t at;
    // The search restarts from the beginning after each replacement, so includes inside a snippet
    // are expanded too.
    while ((at = result.find("{include:")) != std::string::npos) {
        size_t end = result.find('}', at);
        // 9 is the length of "{include:".
        std::string name = result.substr(at + 9, end - at - 9);
        auto found = snippets.find(name);
        if (found == snippets.end()) {
            throw std::runtime_error(where + ": no snippet " + name);
        }
        // An include stands on a line of its own: the snippet brings its own
        // line ends.
        size_t erase_end = end + 1;
        if (erase_end < result.size() && result[erase_end] == '\n') {
            erase_end++;
        }
        result.replace(at, erase_end - at, found->second);
    }
    // Erasing the marker together with its line end leaves the text before it unterminated:
    // "abc{nolf}\n" becomes "abc".
    const std::string no_line_end = "{nolf}\n";
    while ((at = result.find(no_line_end)) != std::string::npos) {
        result.erase(at, no_line_end.size());
    }
    // Only the marker goes and its line end stays, which leaves a truly empty line. This has to
    // happen after read_cases trims blank lines, as the marker is what protects that line.
    const std::string empty_line = "{empty}";
    while ((at = result.find(empty_line)) != std::string::npos) {
        result.erase(at, empty_line.size());
    }
    return result;
}

} // namespace

// Splits on spaces outside double quotes and drops the quotes: a"b c"d is the single word ab cd.
// Tabs do not separate words.
std::vector<std::string> split_words(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            // Set on the quote itself so that "" yields an empty word instead of nothing.
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) {
                words.push_back(word);
            }
            word.clear();
            in_word = false;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

// Names are handled in map order, so an inserted value that holds the placeholder of a later name
// is filled in as well.
std::string fill_in(std::string text, const std::map<std::string, std::string> &values) {
    for (const auto &[name, value] : values) {
        std::string key = "{" + name + "}";
        size_t at = 0;
        while ((at = text.find(key, at)) != std::string::npos) {
            text.replace(at, key.size(), value);
            // Skipping past the inserted value keeps the loop finite when a value contains its own
            // placeholder.
            at += value.size();
        }
    }
    return text;
}

std::vector<Case> read_cases(const std::string &path) {
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::map<std::string, std::string> snippets;
    std::vector<Case> cases;
    struct Section {
        std::string kind; // case, stdout, stderr, snippet
        std::string name;
        std::string text;
        int line = 0;
    };
    std::vector<Section> sections;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        number++;
        if (starts_with(line, MARK)) {
            std::istringstream words(line.substr(MARK.size()));
            Section section;
            words >> section.kind;
            // The name is the rest of the line, so it may contain spaces.
            std::getline(words >> std::ws, section.name);
            section.line = number;
            sections.push_back(section);
        } else if (!sections.empty()) {
            sections.back().text += line + "\n";
        }
    }
    // Blank lines after a text only separate it from the next section; a text
    // that really ends in an empty line says so with {empty}.
    for (Section &section : sections) {
        // "a\n\n\n" shrinks to "a\n", keeping the line end of the last real line.
        while (section.text.size() >= 2 &&
               section.text.compare(section.text.size() - 2, 2, "\n\n") == 0) {
            section.text.pop_back();
        }
        if (section.text == "\n") {
            section.text.clear();
        }
    }
    // Snippets are collected before any text is expanded, so a section may include one defined
    // further down. A repeated name keeps the last text.
    for (const Section &section : sections) {
        if (section.kind == "snippet") {
            snippets[section.name] = section.text;
        }
    }
    for (const Section &section : sections) {
        // Errors point at the section's marker line, not at the offending line inside it.
        std::string where = path + ":" + std::to_string(section.line);
        if (section.kind == "case") {
            Case c;
            c.name = section.name;
            c.source = where;
            std::istringstream lines(section.text);
            std::string field;
            while (std::getline(lines, field)) {
                // Blank and # lines are skipped only in case sections; in expected output they
                // count as text.
                if (field.empty() || field[0] == '#') {
                    continue;
                }
                // Only the first colon splits, so a value may contain more of them.
                size_t colon = field.find(':');
                if (colon == std::string::npos) {
                    throw std::runtime_error(where + ": no field in '" + field + "'");
                }
                std::string key = field.substr(0, colon);
                std::string value = field.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                if (key == "program") {
                    c.program = value;
                } else if (key == "board") {
                    c.board = value;
                } else if (key == "args") {
                    c.args = value;
                } else if (key == "keys") {
                    c.keys = value;
                } else if (key == "status") {
                    c.status = std::stoi(value);
                } else if (key == "wire") {
                    // The flag is set even if the value is empty, which tells "expect no bytes"
                    // apart from a missing field.
                    c.check_wire = true;
                    c.wire = parse_wire(value, where);
                } else if (key == "wire-prefix") {
                    c.check_wire_prefix = true;
                    c.wire_prefix = parse_wire(value, where);
                } else if (key == "wire-min") {
                    c.wire_min = std::stol(value);
                } else if (key == "collapse-repeats") {
                    if (value != "stderr") {
                        throw std::runtime_error(where + ": collapse-repeats takes stderr");
                    }
                    c.collapse_err = true;
                } else if (key == "skip-on") {
                    // The first word is the key and the remainder its text. The field may be
                    // repeated with different first words.
                    size_t blank = value.find(' ');
                    c.skip_on[value.substr(0, blank)] =
                        blank == std::string::npos ? "" : value.substr(blank + 1);
                } else {
                    throw std::runtime_error(where + ": unknown field " + key);
                }
            }
            cases.push_back(c);
        } else if (section.kind == "stdout" || section.kind == "stderr") {
            if (cases.empty()) {
                throw std::runtime_error(where + ": text before any case");
            }
            std::string text = expand(section.text, snippets, where);
            (section.kind == "stdout" ? cases.back().expected_out : cases.back().expected_err) =
                text;
        } else if (section.kind != "snippet") {
            throw std::runtime_error(where + ": unknown section " + section.kind);
        }
    }
    return cases;
}

} // namespace e2e
