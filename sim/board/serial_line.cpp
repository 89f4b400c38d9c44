#include "sim/board/serial_line.hpp"

#include <algorithm>
#include <stdexcept>

#include "sim/devices/rom_bootloader.hpp"
#include "sim/periph/usart.hpp"

namespace sim {

SerialLine::SerialLine(const Clock& clock, Usart& usart, RomBootloader& rom, unsigned host_baud)
    : clock_(clock), usart_(usart), rom_(rom), host_baud_(host_baud) {
    usart_.on_tx = [this](std::uint8_t byte, Cycles end) {
        if (usart_tx_routed && !usart_tx_routed()) return;
        if (on_frame) [[unlikely]]
            on_frame(true, byte, end - 10 * usart_.bit_cycles(), usart_.bit_cycles());
        if (to_host) to_host(byte, end);
    };
    rom_.send = [this](std::uint8_t byte) {
        // Each answer byte goes out after the byte that caused it, back to back with earlier answers.
        const Cycles end = std::max(rom_now_, from_rom_free_at_) + host_frame_cycles();
        from_rom_.push_back({byte, end});
        from_rom_free_at_ = end;
        if (on_frame) [[unlikely]]
            on_frame(true, byte, end - host_frame_cycles(), host_frame_cycles() / 10);
    };
}

Cycles SerialLine::host_frame_cycles() const {
    return 10 * std::max<Cycles>(1, clock_.cycles_for(1.0 / host_baud_));
}

void SerialLine::give_to_rom() {
    rom_owns_ = true;
    rom_listening_ = true;
    to_rom_.clear();
    const Cycles now = clock_.now();
    for (const Frame& f : to_usart_)
        if (f.end > now) to_rom_.push_back(f);
    to_usart_.clear();
}

void SerialLine::give_to_usart() {
    rom_owns_ = false;
    rom_listening_ = false;
    to_rom_.clear();
}

Cycles SerialLine::send_at(std::uint8_t byte, Cycles start) {
    if (start < host_free_at_) throw std::logic_error("send_at: frame overlaps the previous host frame");
    Cycles end = 0;
    if (rom_owns_) {
        end = start + host_frame_cycles();
        to_rom_.push_back({byte, end});
    } else if (usart_.bit_cycles() == 0) {
        end = start + host_frame_cycles();  // lost on a receiver that is off
    } else {
        end = usart_.host_send(byte, start);
        const Cycles now = clock_.now();
        while (!to_usart_.empty() && to_usart_.front().end <= now) to_usart_.pop_front();
        to_usart_.push_back({byte, end});
    }
    host_free_at_ = end;
    if (on_frame) [[unlikely]]
        on_frame(false, byte, start, (end - start) / 10);
    return end;
}

Cycles SerialLine::host_free_at() const {
    return std::max({clock_.now(), usart_.host_line_free_at(), host_free_at_});
}

Cycles SerialLine::send(std::uint8_t byte) {
    return send_at(byte, host_free_at());
}

void SerialLine::advance_to(Cycles now) {
    for (;;) {
        const bool rx_open = rom_owns_ && rom_listening_ && !to_rom_.empty();
        const Cycles rx = rx_open ? to_rom_.front().end : kNever;
        const Cycles tx = from_rom_.empty() ? kNever : from_rom_.front().end;
        const Cycles t = std::min(rx, tx);
        if (t == kNever || t > now) return;
        if (tx <= rx) {
            const Frame f = from_rom_.front();
            from_rom_.pop_front();
            if (to_host) to_host(f.byte, f.end);
        } else {
            const Frame f = to_rom_.front();
            to_rom_.pop_front();
            rom_now_ = f.end;
            rom_.on_byte(f.byte);
        }
    }
}

Cycles SerialLine::next_event() const {
    Cycles t = from_rom_.empty() ? kNever : from_rom_.front().end;
    if (rom_owns_ && !to_rom_.empty()) t = std::min(t, to_rom_.front().end);
    return t;
}

}  // namespace sim
