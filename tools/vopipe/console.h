// Standard output shared by the main thread and the library's pool threads,
// and the notes that the tool writes on standard error.
#pragma once

#include <string_view>

namespace vo::tool {

// Writes one line and flushes it, whole: lines printed at once from several
// threads never mix.
void print_line(std::string_view line);

// Writes "vopipe: " and the line on standard error.
void print_note(std::string_view line);

// Shows the line on standard error in place of the last line shown so: a
// carriage return, the line, and spaces over what is left of the last one.
// No newline follows; end_in_place() ends the line.
void show_in_place(std::string_view line);
void end_in_place();

// True when standard error is a terminal, where a line can be shown in place.
bool standard_error_is_terminal();

}  // namespace vo::tool
