// Words as a POSIX shell reads and writes them, with nothing expanded and
// nothing run: the lines of a matrix's cases file, and the commands printed
// for a person to copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trix
{

// `s` as one word a POSIX shell reads back as `s`: as it is when it holds
// only characters no shell treats specially, else in single quotes (a ' in
// it as '\'').
std::string shell_quote(std::string_view s);

// One line split into words as a POSIX shell splits a command's words:
// blanks (space, tab) separate them; '...' keeps every character as it is;
// "..." too, except that a backslash there keeps the next $ ` " or \ for
// itself; a backslash outside quotes keeps the next character; '#' starts a
// comment at the start of a word only. Only the quoting: $VAR, ~, * and `...`
// are those characters, and ; | & < > ( ) are ordinary ones. A quote or a
// word may not go on past the line. Throws std::invalid_argument, saying
// what and at which column (in characters, from 1), for a quote not closed
// on the line or a backslash that ends it.
std::vector<std::string> shell_split(std::string_view line);

} // namespace trix
