// Benchmark of the emulated board on the real firmware image: boot wall time, the cost of emulating
// (pinned to one core, the median of several runs: CPU seconds per virtual second and the real-time
// factor, next to a work figure that does not depend on the machine's load, block starts per control
// cycle) while the host polls as fast as the line allows and at 25 Hz, where the firmware mostly
// idles, the cycle cost of one control cycle by phase, the
// I2C bus verdict for typical and worst-case sensor timing and bus RC, and the slowdown from 0 to 1
// and 2 flash wait states on the firmware's own arithmetic next to published figures.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/board/board.hpp"

namespace {

using WallClock = std::chrono::steady_clock;
double since(WallClock::time_point t0) {
    return std::chrono::duration<double>(WallClock::now() - t0).count();
}

// Cycles spent inside one function per call: entered when a block starts at its address, left when a
// block starts at the return address taken from LR at entry.
struct Phase {
    const char* name;
    const char* symbol;
    std::uint32_t entry = 0;
    std::uint32_t ret = 0;
    sim::Cycles entered_at = 0;
    bool inside = false;
    sim::Cycles total = 0;
    std::uint64_t calls = 0;
    std::set<std::uint32_t> ret_watched{};
};

struct PollRun {
    double boot_s = 0, boot_wall = 0, poll_virtual = 0, poll_wall = 0;
    std::uint64_t lines = 0;
    sim::Cycles cycle_total = 0, tx_total = 0;
    std::vector<Phase> phases;
    sim::Cycles float_text_send = 0;  // inside uart_Float2Char, spent in uart_sendData
    sim::CpuStats boot_stats{}, stats{};
    sim::timing::FlashTiming flash{};
    sim::I2cTimingMonitor monitor;
    double hz = 72e6;
    sim::Cycles per_call(std::size_t i) const {
        return phases[i].calls ? phases[i].total / phases[i].calls : 0;
    }
};

// Watches the entry of `p` and its return (to the LR at entry); `on_exit` runs with the call's cycles.
void watch_phase(sim::Board& board, Phase& p, std::function<void(sim::Cycles)> on_exit = {}) {
    p.entry = board.symbol(p.symbol);
    board.cpu().add_watch(p.entry, [&board, &p, on_exit](std::uint32_t, sim::Cycles t) {
        if (p.inside) return;
        p.inside = true;
        p.entered_at = t;
        p.ret = board.cpu().reg(sim::Reg::LR) & ~1u;
        if (!p.ret_watched.insert(p.ret).second) return;
        board.cpu().add_watch(p.ret, [&p, on_exit](std::uint32_t a, sim::Cycles t2) {
            if (!p.inside || a != p.ret) return;
            p.inside = false;
            p.total += t2 - p.entered_at;
            ++p.calls;
            if (on_exit) on_exit(t2 - p.entered_at);
        });
    });
}

// Boots the image and polls "$" as fast as the line allows for `seconds` of virtual time.
PollRun poll(const sim::BoardOptions& opt, double seconds) {
    PollRun r;
    auto t0 = WallClock::now();
    sim::Board board(opt);
    r.boot_s = board.boot();
    r.boot_wall = since(t0);
    r.boot_stats = board.cpu().stats();

    r.phases = {{"sensor", "MPU6050_getStructData"},
                {"estimator", "IMU_Comput"},
                {"controller", "pid_SingleAxis"},
                {"float text", "uart_Float2Char"},
                {"send", "uart_sendData"}};
    for (std::size_t i = 0; i < 4; ++i) watch_phase(board, r.phases[i]);
    const Phase& float_text = r.phases[3];
    watch_phase(board, r.phases[4], [&r, &float_text](sim::Cycles c) {
        if (float_text.inside) r.float_text_send += c;
    });

    // The next "$" when the CR of the line arrives.
    sim::Cycles dollar_end = 0, first_tx = 0;
    bool have_first = false;
    board.on_receive = [&](const sim::ReceivedByte& b) {
        if (!have_first) {
            have_first = true;
            first_tx = b.end - board.usart1().bit_cycles() * 10;
        }
        if (b.byte == '\r') {
            ++r.lines;
            r.cycle_total += b.end - dollar_end;
            r.tx_total += b.end - first_tx;
            have_first = false;
            dollar_end = board.send('$');
        }
    };
    board.clear_received();
    board.i2c_monitor().reset();  // the control cycles' bus, not the boot's
    const double v0 = board.seconds();
    dollar_end = board.send('$');
    auto t1 = WallClock::now();
    board.run_for_seconds(seconds);
    r.poll_wall = since(t1);
    r.poll_virtual = board.seconds() - v0;
    r.stats = board.cpu().stats();
    r.flash = board.cpu().flash_timing();
    r.monitor = board.i2c_monitor();
    r.hz = board.clock().hclk_hz();
    return r;
}

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs on one processor from here on (RIG_BENCH_CPU, else the one it is on now), so that a run's times
// do not depend on where the scheduler moves it. Returns that processor, or -1 when it cannot pin.
int pin_to_one_cpu() {
    const char* chosen = std::getenv("RIG_BENCH_CPU");
    const int cpu = chosen ? std::atoi(chosen) : sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return cpu >= 0 && sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

// What emulating costs after the boot: `seconds` of virtual time with a "$" on each line's CR
// (rate_hz 0) or every 1/rate_hz seconds, each measure the median of `repeats` runs.
struct Throughput {
    double cpu_per_virtual_s = 0, realtime_factor = 0;
    double blocks_per_line = 0, bus_per_line = 0, blocks_per_virtual_s = 0;
    std::uint64_t lines = 0;
};

Throughput throughput(const sim::BoardOptions& opt, double seconds, double rate_hz, int repeats) {
    Throughput r;
    std::vector<double> cpu, factor;
    for (int k = 0; k < repeats; ++k) {
        sim::Board board(opt);
        board.boot();
        const sim::CpuStats before = board.cpu().stats();
        std::uint64_t lines = 0;
        board.on_receive = [&](const sim::ReceivedByte& b) {
            if (b.byte != '\r') return;
            ++lines;
            if (rate_hz == 0) board.send('$');
        };
        const double v0 = board.seconds(), c0 = thread_cpu_s();
        const auto w0 = WallClock::now();
        if (rate_hz == 0) {
            board.send('$');
            board.run_for_seconds(seconds);
        } else {
            const sim::Cycles start = board.now(), period = board.cycles_for(1.0 / rate_hz);
            const sim::Cycles end = start + board.cycles_for(seconds);
            for (sim::Cycles t = start; t < end; t += period) {
                board.run_until(t);
                board.send('$');
            }
            board.run_until(end);
        }
        const double wall = since(w0), used = thread_cpu_s() - c0, virt = board.seconds() - v0;
        cpu.push_back(used / virt);
        factor.push_back(virt / wall);
        const sim::CpuStats& after = board.cpu().stats();
        r.lines = lines;
        r.blocks_per_line = lines ? static_cast<double>(after.blocks - before.blocks) / lines : 0;
        r.bus_per_line = lines ? static_cast<double>(after.bus_accesses - before.bus_accesses) / lines : 0;
        r.blocks_per_virtual_s = static_cast<double>(after.blocks - before.blocks) / virt;
    }
    r.cpu_per_virtual_s = median(cpu);
    r.realtime_factor = median(factor);
    return r;
}

// Published slowdowns from one flash setting to another (state the source of every number).
struct Published {
    const char* what;
    const char* source;
    double ratio;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string image = argc > 1 ? argv[1] : KEL_ELF;
    const double poll_seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    constexpr double kShortRun = 0.3;  // virtual seconds of the comparison runs
    constexpr double kRate = 25, kRateSeconds = 4;

    const int cpu = pin_to_one_cpu();

    sim::BoardOptions opt;
    opt.image = image;
    const PollRun run = poll(opt, poll_seconds);
    const auto& st = run.stats;
    const double cycle_us = run.lines ? static_cast<double>(run.cycle_total) / run.lines / run.hz * 1e6 : 0;
    const sim::Cycles tx_cycles = run.lines ? run.tx_total / run.lines : 0;

    std::printf("%-28s %14s\n", "measure", "value");
    std::printf("%-28s %14.3f\n", "boot virtual s", run.boot_s);
    std::printf("%-28s %14.3f\n", "boot wall s", run.boot_wall);
    std::printf("%-28s %14llu\n", "boot blocks", (unsigned long long)run.boot_stats.blocks);
    std::printf("%-28s %14llu\n", "boot polls skipped", (unsigned long long)run.boot_stats.polls_skipped);
    std::printf("%-28s %14u\n", "flash wait states", run.flash.wait_states);
    std::printf("%-28s %14s\n", "flash prefetch", run.flash.prefetch ? "on" : "off");
    std::printf("%-28s %14.3f\n", "poll virtual s", run.poll_virtual);

    // The cost of emulating, pinned, median of `repeats`.
    const Throughput max_rate = throughput(opt, poll_seconds, 0, repeats);
    const Throughput low_rate = throughput(opt, kRateSeconds, kRate, repeats);
    std::printf("\n%-28s %8s %12s %14s %14s %14s\n", "throughput (median of N)", "lines", "cpu_s/virt_s",
                "realtime x", "blocks/line", "bus/line");
    for (const auto* t : {&max_rate, &low_rate})
        std::printf("%-28s %8llu %12.4f %14.2f %14.0f %14.0f\n", t == &max_rate ? "max rate" : "--rate 25",
                    (unsigned long long)t->lines, t->cpu_per_virtual_s, t->realtime_factor,
                    t->blocks_per_line, t->bus_per_line);
    std::printf("%-28s %14d\n%-28s %14d\n\n", "pinned to cpu", cpu, "repeats", repeats);
    std::printf("%-28s %14.3f\n", "poll wall s", run.poll_wall);
    std::printf("%-28s %14llu\n", "lines", (unsigned long long)run.lines);
    std::printf("%-28s %14llu\n", "bus accesses", (unsigned long long)st.bus_accesses);
    std::printf("%-28s %14llu\n", "unmatched accesses", (unsigned long long)st.unmatched_accesses);
    std::printf("%-28s %14llu\n", "exceptions", (unsigned long long)st.exceptions);
    std::printf("%-28s %14llu\n", "run slices", (unsigned long long)st.slices);
    std::printf("%-28s %14llu\n", "polls skipped", (unsigned long long)st.polls_skipped);
    std::printf("%-28s %14llu\n", "leaf calls skipped", (unsigned long long)st.leaf_calls_skipped);
    for (std::size_t i = 0; i < 3; ++i)
        std::printf("%-28s %14llu\n", (std::string(run.phases[i].name) + " cycles/call").c_str(),
                    (unsigned long long)run.per_call(i));
    std::printf("%-28s %14llu\n", "tx cycles/line", (unsigned long long)tx_cycles);
    const auto& rc = run.monitor.bus_rc();
    std::printf("bus RC: %.1f kOhm, %.0f pF (tau %.0f ns); sensor t_VD %.0f ns\n", rc.pull_up_ohm / 1e3,
                rc.capacitance_pf, rc.tau_ns(), run.monitor.limits().t_vd_ns);
    std::printf("%s\n", run.monitor.report().c_str());
    std::printf("%-28s %14.1f\n", "read SCL low min ns", run.monitor.read_low().min_ns);
    std::printf("%-28s %14.1f\n", "repeated-START low min ns", run.monitor.restart_low().min_ns);

    // The verdict for typical and worst-case sensor timing and bus RC (short runs of the same image).
    struct BusCase {
        const char* name;
        double t_vd_ns;
        sim::I2cBusRc rc;
    };
    const BusCase bus_cases[] = {
        {"typical sensor, default RC", sim::kMpu6050TvdTypicalNs, {}},
        {"worst sensor, default RC", sim::kMpu6050TvdMaxNs, {}},
        {"worst sensor, 100 pF", sim::kMpu6050TvdMaxNs, {4700, 100}},
    };
    std::string verdict_fields;
    std::printf("\n%-28s %8s %12s %12s  %s\n", "bus case", "verdict", "read_low_ns", "restart_ns", "detail");
    for (const auto& c : bus_cases) {
        sim::BoardOptions o = opt;
        o.mpu_bus.t_vd_ns = c.t_vd_ns;
        o.i2c_rc = c.rc;
        const PollRun r = c.t_vd_ns == opt.mpu_bus.t_vd_ns && c.rc.capacitance_pf == opt.i2c_rc.capacitance_pf
                              ? run
                              : poll(o, kShortRun);
        const bool pass = r.monitor.conforms();
        std::string violated = "violated:";
        for (std::size_t i = 0; i < sim::kI2cParamCount; ++i) {
            const auto p = static_cast<sim::I2cParam>(i);
            if (r.monitor.stats(p).violations) violated += std::string(" ") + sim::I2cTimingMonitor::name(p);
        }
        std::printf("%-28s %8s %12.1f %12.1f  %s\n%28s %s\n", c.name, pass ? "PASS" : "FAIL",
                    r.monitor.read_low().min_ns, r.monitor.restart_low().min_ns, pass ? "" : violated.c_str(),
                    "", r.monitor.verdict().c_str());
        if (&c == &bus_cases[0]) verdict_fields += std::string(" bus_typical=") + (pass ? "PASS" : "FAIL");
        if (&c == &bus_cases[1]) verdict_fields += std::string(" bus_worst=") + (pass ? "PASS" : "FAIL");
    }

    // Flash wait states on a CoreMark-like mix: the estimator, the controller and the number-to-text
    // arithmetic (uart_Float2Char without the time it waits in uart_sendData), all soft-float code.
    std::printf("\n%-10s %14s %14s %14s %10s %10s\n", "flash", "estimator", "controller", "float text", "mix",
                "vs 0 WS");
    double mix0 = 0, mix1 = 0, mix2 = 0;
    for (unsigned ws = 0; ws <= 2; ++ws) {
        sim::BoardOptions o = opt;
        o.flash_timing = sim::timing::FlashTiming{ws, true};
        const PollRun r = poll(o, kShortRun);
        const double text = r.phases[3].calls ? static_cast<double>(r.phases[3].total - r.float_text_send) /
                                                    static_cast<double>(r.phases[3].calls)
                                              : 0;
        const double mix = static_cast<double>(r.per_call(1) + r.per_call(2)) + 3 * text;
        (ws == 0 ? mix0 : ws == 1 ? mix1 : mix2) = mix;
        std::printf("%u WS       %14llu %14llu %14.0f %10.0f %10.3f\n", ws, (unsigned long long)r.per_call(1),
                    (unsigned long long)r.per_call(2), text, mix, mix0 > 0 ? mix / mix0 : 0);
    }
    // Sources. hacklabos/CoremarkPlatform, MCUs/STM32F103C8/README.md on GitHub: the same CoreMark build
    // on an STM32F103C8 gave 75.09 iterations/s at 48 MHz (pull request #9: "the old results were for
    // 48MHz") and 95.93 at 72 MHz; the reference manual's rule puts 48 MHz at 1 wait state and 72 MHz
    // at 2: 1.564 and 1.332 per MHz, 1 -> 2 WS x1.174. No published 0 WS figure for the same build
    // was found: the x1.36 (1.56 / 1.15 per MHz) of an earlier note reads 48 MHz as 0 WS and a 128 MHz
    // overclock as 2 WS, so it is not a wait-state comparison and is left out.
    const Published published[] = {
        {"CoreMark, STM32F103C8, 1 -> 2 WS", "hacklabos/CoremarkPlatform (48 vs 72 MHz)", 1.564 / 1.332},
    };
    std::printf("%-36s %10s  %s\n", "slowdown", "ratio", "source");
    std::printf("%-36s %10.3f  %s\n", "board mix, 0 -> 2 WS", mix0 > 0 ? mix2 / mix0 : 0, "this benchmark");
    std::printf("%-36s %10.3f  %s\n", "board mix, 1 -> 2 WS", mix1 > 0 ? mix2 / mix1 : 0, "this benchmark");
    for (const auto& p : published) std::printf("%-36s %10.3f  %s\n", p.what, p.ratio, p.source);
    std::printf("\nwait_states: mix_1_to_2=%.3f mix_0_to_2=%.3f coremark_stm32f103_1_to_2=%.3f\n",
                mix1 > 0 ? mix2 / mix1 : 0, mix0 > 0 ? mix2 / mix0 : 0, published[0].ratio);

    std::printf(
        "\nbench: boot_wall_s=%.3f realtime_factor=%.3f cycle_us=%.1f polls_per_s=%.1f sensor_cycles=%llu "
        "estimator_cycles=%llu controller_cycles=%llu tx_cycles=%llu wait_states=%u read_low_min_ns=%.1f "
        "restart_low_min_ns=%.1f%s blocks_per_cycle=%.0f bus_accesses_per_cycle=%.0f "
        "cpu_s_per_virtual_s=%.4f "
        "rate25_cpu_s_per_virtual_s=%.4f rate25_blocks_per_virtual_s=%.0f\n",
        run.boot_wall, max_rate.realtime_factor, cycle_us,
        run.poll_virtual > 0 ? run.lines / run.poll_virtual : 0, (unsigned long long)run.per_call(0),
        (unsigned long long)run.per_call(1), (unsigned long long)run.per_call(2),
        (unsigned long long)tx_cycles, run.flash.wait_states, run.monitor.read_low().min_ns,
        run.monitor.restart_low().min_ns, verdict_fields.c_str(), max_rate.blocks_per_line,
        max_rate.bus_per_line, max_rate.cpu_per_virtual_s, low_rate.cpu_per_virtual_s,
        low_rate.blocks_per_virtual_s);
    return 0;
}
