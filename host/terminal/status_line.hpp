#pragma once
// Output that fits the terminal it goes to.
//
// A live status line is a list of fields, each with an importance; it is drawn with CR and erase-line,
// and the least important fields go first until the rest fits the terminal's width (TIOCGWINSZ, asked
// again on every draw and after SIGWINCH), so it never wraps. A line is kept one column short of the
// width: some terminals wrap when the last column is written. Messages and the summary written to a
// terminal are folded at spaces to the same width; into a pipe or a file they stay whole lines.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace rig::terminal {

struct StatusField {
    std::string text;
    int rank = 0;  // 0 is kept longest; among equal ranks the later field goes first
};

// The fields joined by two spaces, dropping the highest rank (then the later) until the result is
// shorter than `columns`; the most important field alone is cut to fit. columns 0: no limit.
std::string fit_fields(const std::vector<StatusField>& fields, std::size_t columns);

// `text` broken at spaces into lines shorter than `columns` (a word longer than that is cut), the
// continuation lines indented by two spaces. columns 0: text unchanged.
std::vector<std::string> fold(const std::string& text, std::size_t columns);

// The width of the terminal on fd, or 0 when fd is not a terminal (or does not say).
std::size_t terminal_columns(int fd);

// True once after each SIGWINCH since the last call (the handler is installed by watch_resize()).
void watch_resize();
bool resized();

// A live line on a terminal stream (stderr or stdout); every call is a no-op on a stream that is not a
// terminal.
class StatusLine {
  public:
    explicit StatusLine(std::FILE* stream);
    bool active() const { return columns_fd_ >= 0; }
    void draw(const std::vector<StatusField>& fields);
    // Erases the drawn line so that a message can take its place.
    void clear();
    // Ends the drawn line with a newline so that it stays on the screen.
    void keep();

  private:
    std::FILE* stream_;
    int columns_fd_ = -1;
    bool drawn_ = false;
};

// A duration for a progress line: "m:ss", "h:mm:ss" from an hour on, "--:--" when unknown (negative,
// not a number, or 100 hours and more).
std::string clock_text(double seconds);

// Writes text and a newline to stream, folded to the terminal's width when stream is a terminal.
void print_fitted(std::FILE* stream, const std::string& text);

}  // namespace rig::terminal
