#include "trix/shell.hpp"

#include <stdexcept>

namespace trix
{

std::string shell_quote(std::string_view s)
{
    // The characters no POSIX shell gives a meaning to, wherever they stand
    // in a word ('=' and ':' too: a word here is never a command's first).
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./:=@%+,") == std::string_view::npos) {
        return std::string(s);
    }
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

namespace
{

// The column of byte `at`, counted in UTF-8 characters from 1, as an editor
// shows it.
size_t column(std::string_view line, size_t at)
{
    size_t col = 1;
    for (size_t i = 0; i < at && i < line.size(); ++i) {
        col += (static_cast<unsigned char>(line[i]) & 0xc0) != 0x80;
    }
    return col;
}

// Blanks between words. A carriage return too: a file written on Windows
// read as it always was.
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::vector<std::string> shell_split(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false; // an empty quoted word ('' or "") is a word
    size_t i = 0;
    auto fail = [&](const std::string &what, size_t at, const std::string &then) {
        throw std::invalid_argument(what + " at column " + std::to_string(column(line, at)) + " " +
                                    then);
    };
    while (i < line.size()) {
        const char c = line[i];
        if (blank(c)) {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\\') {
            if (i + 1 == line.size()) {
                fail("the backslash", i, "ends the line (a case is one line; \\\\ is a backslash)");
            }
            word += line[i + 1];
            in_word = true;
            i += 2;
        } else if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) {
                fail("the quote '", i, "is not closed on its line");
            }
            word.append(line.substr(i + 1, end - i - 1));
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < line.size() &&
                    std::string_view("$`\"\\").find(line[j + 1]) != std::string_view::npos) {
                    ++j;
                }
                word += line[j];
            }
            if (j == line.size()) {
                fail("the quote \"", i, "is not closed on its line");
            }
            in_word = true;
            i = j + 1;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

} // namespace trix
