#include "host/terminal/keyboard.hpp"

#include <unistd.h>

namespace rig::terminal {

KeyboardInput::KeyboardInput() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;  // a read returns at once, with or without a key
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

KeyboardInput::~KeyboardInput() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

char KeyboardInput::next() const {
    char c = 0;
    return active_ && ::read(STDIN_FILENO, &c, 1) == 1 ? c : 0;
}

}  // namespace rig::terminal
