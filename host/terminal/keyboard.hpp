#pragma once
// Keys from a terminal on stdin, one at a time and without echo, for as long as a KeyboardInput lives
// (the terminal's settings are put back when it goes). On a stdin that is not a terminal it reads
// nothing, so a monitor run from a script or a pipe never waits for a key.
#include <termios.h>

namespace rig::terminal {

class KeyboardInput {
  public:
    KeyboardInput();
    ~KeyboardInput();
    KeyboardInput(const KeyboardInput&) = delete;
    KeyboardInput& operator=(const KeyboardInput&) = delete;

    bool active() const { return active_; }
    // The next key pressed, or 0 when none is waiting; never blocks.
    char next() const;

  private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace rig::terminal
