/*
 * Compares captured console text with what a test expects and words the mismatch. Raw text is
 * either searched as it is or first cut into normalised lines, which are then matched whole
 * against '*' patterns. The two ordered checks walk forward with a position that never goes back,
 * and return an empty string for success. All functions work on their arguments alone and keep no
 * state between calls.
 */
#include "console_match.h"

namespace console_match {

size_t count(const std::string &text, const std::string &needle) {
    if (needle.empty()) return 0;
    size_t n = 0;
    // Resumes after the whole match, so "aa" occurs twice in "aaaa", not three times.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

std::string visible(const std::string &text) {
    std::string out;
    for (char c : text) {
        // Only '\n' also keeps its real line break after the visible mark, so the message stays
        // laid out in lines.
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

std::string normalised(const std::string &raw) {
    std::string s;
    // '\r' goes first, so blanks standing before it are trimmed as well: "ok \r" becomes "ok".
    for (char c : raw)
        if (c != '\r') s.push_back(c);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            // Text ending in '\n' adds no empty last line: "a\nb\n" gives two lines, while
            // "a\n\nb" gives three.
            if (start < text.size()) out.push_back(normalised(text.substr(start)));
            return out;
        }
        out.push_back(normalised(text.substr(start, nl - start)));
        start = nl + 1;
    }
}

bool line_matches(const std::string &pattern, const std::string &line) {
    // Iterative glob with '*' only: remember the last star and retry from there.
    size_t p = 0, l = 0, star = std::string::npos, mark = 0;
    while (l < line.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for nothing; mark is where its run ends in the line.
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == line[l]) {
            ++p;
            ++l;
        } else if (star != std::string::npos) {
            // On a mismatch the star takes one more character and the rest of the pattern starts
            // over. For "a*c" and "abcbc" the first 'c' matches too early, so the run grows until
            // the last 'c' ends the line.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string missing_in_order(const std::string &text, const std::vector<std::string> &pieces) {
    size_t at = 0;
    for (const auto &piece : pieces) {
        const size_t p = text.find(piece, at);
        if (p == std::string::npos) return "\"" + visible(piece) + "\" not found after offset " + std::to_string(at);
        // Continues after the match, so equal pieces need separate occurrences.
        at = p + piece.size();
    }
    return "";
}

std::string missing_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &patterns) {
    size_t at = 0;
    for (const auto &pattern : patterns) {
        // Kept for the message, which counts lines from 1 and names where the search began, not
        // where it ended.
        const size_t from = at;
        while (at < lines.size() && !line_matches(pattern, lines[at])) ++at;
        if (at == lines.size())
            return "\"" + visible(pattern) + "\" not found from line " + std::to_string(from + 1) + " of " +
                   std::to_string(lines.size());
        // One line can satisfy only one pattern.
        ++at;
    }
    return "";
}

}  // namespace console_match
