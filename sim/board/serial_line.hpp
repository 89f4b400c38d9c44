#pragma once
// USART1's line (PA9/PA10) between the host and the chip, and who owns the chip's end of it.
//
// Until the core reaches the ROM bootloader's entry, the USART1 model does: host frames shift into it at
// the port's bit time, and the bytes it transmits reach the host. From the entry to the ROM's Go or
// reset, the ROM bootloader model does: each host byte reaches it when its stop bit ends, at the host's
// own rate (8N1 frames), and each answer byte ends one 10-bit frame after the byte that caused it or
// after the previous answer. Host frames still on the wire when the ROM takes over go to the ROM, not
// to the USART model it has taken over. A frame sent while the USART has no bit rate (held in reset,
// never set up, a locked-up core) passes a receiver that is off and is lost.
#include <cstdint>
#include <deque>
#include <functional>

#include "sim/core/clock.hpp"

namespace sim {

class Usart;
class RomBootloader;

class SerialLine {
  public:
    // Sets `usart.on_tx` and `rom.send`: every byte either of them sends goes to `to_host`.
    SerialLine(const Clock& clock, Usart& usart, RomBootloader& rom, unsigned host_baud);

    // A byte the host receives, with the cycle at which its stop bit ended.
    std::function<void(std::uint8_t byte, Cycles end)> to_host;
    // Whether the USART's TX pin carries its frames now (an alternate-function output); unset: always.
    // A frame the USART sends while it does not never reaches the line.
    std::function<bool()> usart_tx_routed;
    // Every frame on the wire, as a logic analyser sees it: from the chip (TX, the USART or the ROM) or
    // from the host (RX), its start bit's start and the bit time. Optional.
    std::function<void(bool from_chip, std::uint8_t byte, Cycles start, Cycles bit)> on_frame;

    // Host side. send() starts the frame at the next free instant of the line, not before now;
    // send_at() at `start` (std::logic_error when that overlaps the previous host frame). Both return
    // the cycle at which the frame's stop bit ends.
    Cycles send(std::uint8_t byte);
    Cycles send_at(std::uint8_t byte, Cycles start);
    // When the next host frame can start: the end of the last one sent (or of the one the USART is
    // still shifting in). A host that sends only once this is near keeps nothing queued on the line.
    Cycles host_free_at() const;

    // The ROM takes the line (its entry), gives it back (a reset or its Go: host bytes that had not
    // reached it are dropped; its answers already on the wire still arrive), or stops taking bytes
    // until then (it asked for a Go or a reset the board has not made yet).
    void give_to_rom();
    void give_to_usart();
    void hold_rom_input() { rom_listening_ = false; }
    bool rom_owns() const { return rom_owns_; }

    // Delivers the ROM's bytes in both directions up to `now`, in time order.
    void advance_to(Cycles now);
    // The end of the next frame to or from the ROM, kNever when none is on the wire.
    Cycles next_event() const;

  private:
    struct Frame {
        std::uint8_t byte;
        Cycles end;  // its stop bit ends
    };
    Cycles host_frame_cycles() const;  // one 10-bit frame at the host's rate

    const Clock& clock_;
    Usart& usart_;
    RomBootloader& rom_;
    unsigned host_baud_;
    bool rom_owns_ = false, rom_listening_ = false;
    std::deque<Frame> to_rom_, from_rom_;
    std::deque<Frame> to_usart_;   // recent frames given to the USART, rerouted if the ROM takes over
    Cycles host_free_at_ = 0;      // end of the host's last frame, whichever way it went
    Cycles from_rom_free_at_ = 0;  // end of the ROM's last answer byte
    Cycles rom_now_ = 0;           // end of the byte the ROM is answering
};

}  // namespace sim
