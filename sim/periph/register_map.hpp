#pragma once
// A model's registers declared once: each register's offset, reset value, writable and modelled bits,
// access widths, where its value lives in the model and the hooks that give it side effects. From that
// one table the map makes reset, the access-width check, the unmodelled-bit check, plain stores and
// plain reads generic; a model only writes the hooks of the registers that do more than hold bits.
//
// A write of a register stores (old & ~writable) | (value & writable) into its field, then calls its
// write hook with the value as written and the old value. A write that sets a writable bit the model
// does not implement (outside `modelled`) throws UnmodelledRegister before anything changes. A read
// calls the read hook when there is one, else returns the field (0 for a register without one, such as
// a write-only register). While the model is unclocked (Peripheral::clocked), reads give 0 and writes
// are ignored, hooks included, after the offset and width checks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/periph/access.hpp"

namespace sim {

template <class Model>
struct RegisterSpec {
    using Field = std::uint32_t Model::*;
    using ReadHook = std::uint32_t (Model::*)(std::uint32_t offset);
    using WriteHook = void (Model::*)(std::uint32_t offset, std::uint32_t value, std::uint32_t old);

    std::uint32_t offset = 0;
    std::uint32_t reset = 0;       // the field's value after reset
    std::uint32_t writable = 0;    // bits a write stores
    std::uint32_t modelled = ~0u;  // writable bits whose function the model implements (all unless named)
    unsigned widths = 0;           // access sizes in bytes it takes, as a set (0: the block's)
    Field field = nullptr;         // where the value lives (nullptr: none)
    ReadHook read = nullptr;
    WriteHook write = nullptr;
    const char* unmodelled_what = "bit not modelled";  // the fault text for a bit outside `modelled`
};

// The registers of one model, at offsets that are multiples of 4 below `Span`.
template <class Model, std::size_t N, std::uint32_t Span>
class RegisterMap {
  public:
    using Spec = RegisterSpec<Model>;

    // `widths`: the access sizes of every register that names none.
    constexpr RegisterMap(unsigned widths, const std::array<Spec, N>& specs) : specs_(specs) {
        index_.fill(kNone);
        for (std::size_t i = 0; i < N; ++i) {
            if (specs_[i].widths == 0) specs_[i].widths = widths;
            index_[specs_[i].offset / 4] = static_cast<std::uint8_t>(i);
            block_widths_ |= specs_[i].widths;
        }
    }

    // The register at `offset`, nullptr when there is none there.
    constexpr const Spec* find(std::uint32_t offset) const {
        if (offset % 4 != 0 || offset >= Span) return nullptr;
        const std::uint8_t i = index_[offset / 4];
        return i == kNone ? nullptr : &specs_[i];
    }

    // Every field to its reset value.
    void reset(Model& m) const {
        for (const Spec& s : specs_)
            if (s.field) m.*s.field = s.reset;
    }

    // The register an access reaches, after the width check; throws for an offset with no register.
    const Spec& access(std::string_view block, std::uint32_t offset, unsigned size) const {
        const Spec* s = find(offset);
        if (!s) {
            // An offset between registers: name the width when no register would take it either.
            periph_detail::require_access(block, offset, size, block_widths_, 4);
            periph_detail::unmodelled(block, "register not modelled", offset, size);
        }
        periph_detail::require_access(block, offset, size, s->widths, 4);
        return *s;
    }

    std::uint32_t read(Model& m, const Spec& s) const {
        if (!m.clocked()) [[unlikely]] {
            m.count_unclocked_access();
            return 0;
        }
        if (s.read) return (m.*s.read)(s.offset);
        return s.field ? m.*s.field : 0;
    }

    void write(Model& m, std::string_view block, const Spec& s, unsigned size, std::uint32_t value) const {
        if (!m.clocked()) [[unlikely]] {
            m.count_unclocked_access();
            return;
        }
        if (value & s.writable & ~s.modelled)
            periph_detail::unmodelled(block, s.unmodelled_what, s.offset, size);
        std::uint32_t old = 0;
        if (s.field) {
            old = m.*s.field;
            m.*s.field = (old & ~s.writable) | (value & s.writable);
        }
        if (s.write) (m.*s.write)(s.offset, value, old);
    }

    const std::array<Spec, N>& specs() const { return specs_; }

  private:
    static constexpr std::uint8_t kNone = 0xFF;
    std::array<Spec, N> specs_;
    std::array<std::uint8_t, Span / 4> index_{};
    unsigned block_widths_ = 0;  // every width some register takes
};

}  // namespace sim
