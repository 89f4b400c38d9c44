/*
 * Fits text to a terminal's width, either as one live line redrawn in place or as messages folded
 * over several lines. StatusLine asks for the width on each draw, lets fit_fields drop what does
 * not fit, and remembers whether a line is on screen, so that clear and keep act only after a
 * draw. The resize flag is set by a signal handler and polled through resized, once watch_resize
 * has been called.
 */
#include "host/terminal/status_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace rig::terminal {
namespace {

volatile std::sig_atomic_t g_resized = 0;
void on_winch(int) {
    g_resized = 1;
}

std::string join(const std::vector<StatusField>& fields, const std::vector<bool>& keep) {
    std::string s;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!keep[i]) continue;
        if (!s.empty()) s += "  ";
        s += fields[i].text;
    }
    return s;
}

}  // namespace

std::string fit_fields(const std::vector<StatusField>& fields, std::size_t columns) {
    std::vector<bool> keep(fields.size(), true);
    std::string s = join(fields, keep);
    if (columns == 0) return s;
    const std::size_t room = columns - 1;
    std::size_t left = fields.size();
    while (s.size() > room && left > 1) {
        std::size_t drop = fields.size();
        // The >= lets a later field win a tie: with ranks 0, 2, 2 the third field goes first, then
        // the second, and the loop stops at one field.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (keep[i] && (drop == fields.size() || fields[i].rank >= fields[drop].rank)) drop = i;
        keep[drop] = false;
        --left;
        s = join(fields, keep);
    }
    if (s.size() > room) s.resize(room);
    return s;
}

std::vector<std::string> fold(const std::string& text, std::size_t columns) {
    // Text that already fits is returned untouched, an empty one as a single empty line; only
    // folded text loses its repeated spaces.
    if (columns == 0 || text.size() < columns) return {text};
    const std::size_t room = columns - 1;
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find(' ', pos), text.size());
        std::string word = text.substr(pos, end - pos);
        pos = end + 1;
        // A word that does not fit ends the current line and is tried again on an empty one. With
        // 8 columns, "aaa bbb ccc" gives "aaa bbb" (7 characters, the limit), then "  ccc".
        while (!word.empty()) {
            const std::string indent = lines.empty() ? "" : "  ";
            const std::size_t need =
                line.empty() ? indent.size() + word.size() : line.size() + 1 + word.size();
            if (need <= room) {
                line += line.empty() ? indent + word : " " + word;
                word.clear();
            } else if (!line.empty()) {
                lines.push_back(line);
                line.clear();
            } else {  // a word wider than the terminal: cut it
                // Taking at least one character keeps the loop advancing when the indent alone
                // fills the room.
                const std::size_t take = room > indent.size() ? room - indent.size() : 1;
                lines.push_back(indent + word.substr(0, take));
                word.erase(0, take);
            }
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::size_t terminal_columns(int fd) {
    if (!::isatty(fd)) return 0;
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;  // a tty that does not say
    return ws.ws_col;
}

void watch_resize() {
    struct sigaction sa {};
    sa.sa_handler = on_winch;  // no SA_RESTART: a blocked read returns, and the caller redraws
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGWINCH, &sa, nullptr);
}

bool resized() {
    if (!g_resized) return false;
    // Several signals before this call count as one resize.
    g_resized = 0;
    return true;
}

StatusLine::StatusLine(std::FILE* stream) : stream_(stream) {
    const int fd = ::fileno(stream);
    if (fd >= 0 && ::isatty(fd)) columns_fd_ = fd;
}

void StatusLine::draw(const std::vector<StatusField>& fields) {
    if (!active()) return;
    const std::string s = fit_fields(fields, terminal_columns(columns_fd_));
    std::fprintf(stream_, "\r\033[K%s", s.c_str());
    std::fflush(stream_);
    drawn_ = true;
}

void StatusLine::clear() {
    if (!active() || !drawn_) return;
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
    drawn_ = false;
}

void StatusLine::keep() {
    if (!active() || !drawn_) return;
    std::fputc('\n', stream_);
    std::fflush(stream_);
    drawn_ = false;
}

void print_fitted(std::FILE* stream, const std::string& text) {
    const int fd = ::fileno(stream);
    const std::size_t columns = fd >= 0 ? terminal_columns(fd) : 0;
    // The <= gives empty text one newline, and text ending in a newline an extra blank line.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        for (const auto& line : fold(text.substr(start, end - start), columns))
            std::fprintf(stream, "%s\n", line.c_str());
        start = end + 1;
    }
    std::fflush(stream);
}

std::string clock_text(double s) {
    // Written as a negation so that NaN, which fails every comparison, lands here too.
    if (!(s >= 0) || s > 359999) return "--:--";
    // Rounding comes before the split into units, so 59.6 shows as 1:00 and not 0:60.
    const long t = static_cast<long>(s + 0.5);
    char b[32];
    if (t >= 3600)
        std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(b, sizeof b, "%ld:%02ld", t / 60, t % 60);
    return b;
}

}  // namespace rig::terminal
