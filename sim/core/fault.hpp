#pragma once
// A fault of the emulated board: an access outside the modelled map, an unmodelled register, a write to
// read-only memory, entry into the firmware's default handler. Never ignored: the run stops with it.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim {

class Fault : public std::runtime_error {
  public:
    Fault(const std::string& what, std::uint32_t address, std::uint32_t pc)
        : std::runtime_error(format(what, address, pc)), address_(address), pc_(pc) {}
    std::uint32_t address() const { return address_; }
    std::uint32_t pc() const { return pc_; }

  private:
    static std::string format(const std::string& what, std::uint32_t address, std::uint32_t pc) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " at address 0x%08X, PC 0x%08X", address, pc);
        return what + buf;
    }
    std::uint32_t address_, pc_;
};

// Thrown by a peripheral model for an offset it does not model; the bus adds address and PC.
class UnmodelledRegister : public std::runtime_error {
  public:
    explicit UnmodelledRegister(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace sim
