// rig-reliability (`make reliability`): the reliability campaign on the real firmware image, through
// the emulated board's API, ending with one line of figures:
//
//   reliability: line_bytes=N faults=0 stray_replies=0 bad_lines=0 ccr_out_of_range=0 ...
//
// Parts, run side by side: random bytes on the serial line with "$" and ">" mixed in; the stack's
// high-water mark against the free RAM and the static figure along the receive interrupt's call graph;
// every float bit pattern through the firmware's number-to-text code (host build, threads); a soak of
// closed-loop cycles; each sensor fault injected mid-run. Exit status 0 when every check held.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench/reliability/board_campaign.hpp"
#include "bench/reliability/hostile_clients.hpp"
#include "bench/reliability/float_text_sweep.hpp"
#include "bench/reliability/stack_static.hpp"

namespace {

struct Args {
    std::string image = KEL_ELF;
    std::string su_dir = KEL_SU_DIR;
    std::uint64_t line_bytes = 1'000'000;
    std::uint64_t soak_cycles = 100'000;
    std::uint64_t float_patterns = 1ull << 32;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::uint64_t seed = 1;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "rig-reliability: %s\nusage: rig-reliability [--image ELF] [--su-dir DIR] [--line-bytes N] "
                 "[--soak-cycles N] [--float-patterns N (at most 4294967296)] [--jobs N] [--seed N]\n",
                 why);
    std::exit(2);
}

std::uint64_t number(const char* opt, const char* text, std::uint64_t lo, std::uint64_t hi) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (!*text || *end || errno || text[0] == '-' || v < lo || v > hi) {
        char b[160];
        std::snprintf(b, sizeof b, "%s '%s': give a whole number from %llu to %llu", opt, text,
                      static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
        usage(b);
    }
    return v;
}

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        if (i + 1 >= argc) usage(("missing value after " + o).c_str());
        const char* v = argv[++i];
        if (o == "--image")
            a.image = v;
        else if (o == "--su-dir")
            a.su_dir = v;
        else if (o == "--line-bytes")
            a.line_bytes = number("--line-bytes", v, 1, 1'000'000'000);
        else if (o == "--soak-cycles")
            a.soak_cycles = number("--soak-cycles", v, 1, 100'000'000);
        else if (o == "--float-patterns")
            a.float_patterns = number("--float-patterns", v, 1, 1ull << 32);
        else if (o == "--jobs")
            a.jobs = static_cast<unsigned>(number("--jobs", v, 1, 1024));
        else if (o == "--seed")
            a.seed = number("--seed", v, 0, UINT64_MAX);
        else
            usage(("unknown option " + o).c_str());
    }
    return a;
}

// One progress line on stderr, rewritten in place on a terminal, every few seconds otherwise.
class ProgressLine {
  public:
    std::atomic<double> line{0}, soak{0}, floats{0};
    std::atomic<unsigned> faults_done{0};
    void show(bool final) {
        char b[160];
        std::snprintf(b, sizeof b,
                      "reliability: line %3.0f%%  soak %3.0f%%  float patterns %3.0f%%  sensor faults %u/4",
                      100 * line.load(), 100 * soak.load(), 100 * floats.load(), faults_done.load());
        if (tty_)
            std::fprintf(stderr, "\r%s%s", b, final ? "\n" : "");
        else
            std::fprintf(stderr, "%s\n", b);
    }
    bool tty_ = isatty(STDERR_FILENO);
};

}  // namespace

int main(int argc, char** argv) {
    const Args a = parse(argc, argv);
    ProgressLine progress;
    // Three threads run the board parts; the float sweep takes the other cores.
    const unsigned float_threads = a.jobs > 4 ? a.jobs - 3 : 1;

    reliability::LineFuzzResult fuzz;
    reliability::SoakResult soak;
    std::vector<reliability::FaultResult> faults;
    reliability::FloatTextResult floats;
    std::string error;
    std::mutex error_mutex;
    auto guarded = [&](auto&& f) {
        return [&, f] {
            try {
                f();
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(error_mutex);
                error += std::string(error.empty() ? "" : "; ") + e.what();
            }
        };
    };
    std::vector<std::thread> parts;
    parts.emplace_back(guarded([&] {
        fuzz = reliability::fuzz_line(a.image, a.line_bytes, a.seed, [&](double d) { progress.line = d; });
        progress.line = 1;
    }));
    parts.emplace_back(guarded([&] {
        soak = reliability::soak(a.image, a.soak_cycles, [&](double d) { progress.soak = d; });
        progress.soak = 1;
    }));
    parts.emplace_back(guarded([&] {
        for (const char* f : {"absent", "nack", "stuck_ff", "sda_low"}) {
            faults.push_back(reliability::inject_sensor_fault(a.image, f));
            ++progress.faults_done;
        }
    }));
    std::atomic<bool> all_done{false};
    std::thread shower([&] {
        const unsigned every_s = progress.tty_ ? 1 : 10;
        for (unsigned t = 0; !all_done; ++t) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (t % every_s == 0 && !all_done) progress.show(false);
        }
    });
    floats = reliability::sweep_float_text(a.float_patterns, float_threads,
                                           [&](double d) { progress.floats = d; });
    progress.floats = 1;
    for (auto& t : parts) t.join();
    all_done = true;
    shower.join();
    progress.show(true);
    const auto stack = reliability::static_stack(a.image, a.su_dir, "USART1_IRQHandler");
    reliability::HostileHttpResult http;
    reliability::OutputFailureResult outputs;
    guarded([&] {
        std::fprintf(stderr, "reliability: hostile HTTP clients, failing outputs\n");
        http = reliability::hostile_http();
        outputs = reliability::output_failures(RIG_TOOL, a.image);
    })();

    // Details, then the line.
    std::printf(
        "line: %llu bytes, %llu \"$\" (%llu during the boot, dropped by design), %llu \">\"; %llu lines "
        "(%llu \"$\" lost to overrun while a cycle ran), %llu banners, %llu bootloader entries, %llu boots\n",
        (unsigned long long)fuzz.line_bytes, (unsigned long long)fuzz.dollars,
        (unsigned long long)fuzz.dollars_in_boot, (unsigned long long)fuzz.bootloader_cmds,
        (unsigned long long)fuzz.lines, (unsigned long long)fuzz.dollars_lost,
        (unsigned long long)fuzz.banners, (unsigned long long)fuzz.bootloader_entries,
        (unsigned long long)fuzz.boots);
    for (const auto& m : fuzz.fault_messages) std::printf("  fault: %s\n", m.c_str());
    std::printf(
        "stack: high-water %u of %u bytes of free RAM; static along USART1_IRQHandler %u bytes + %u of "
        "exception frame (%u frames from .su, %u from prologues%s%s)\n",
        fuzz.stack_used_bytes, fuzz.ram_free_bytes, stack.bytes, stack.exception_frame, stack.from_su,
        stack.from_prologue, stack.indirect_calls ? ", indirect calls: a lower bound" : "",
        stack.recursion ? ", recursion" : "");
    if (!stack.error.empty()) std::printf("  static stack: %s\n", stack.error.c_str());
    std::printf("  deepest path:");
    for (const auto& f : stack.path) std::printf(" %s", f.c_str());
    std::printf("\n");
    std::printf(
        "float text: %llu patterns in %.1f s on %u threads, %llu longer than 10 bytes, %llu malformed%s\n",
        (unsigned long long)floats.patterns, floats.wall_s, float_threads,
        (unsigned long long)floats.overflows, (unsigned long long)floats.malformed,
        floats.malformed ? " (see first_bad_bits)" : "");
    std::printf(
        "soak: %llu cycles, %.1f s of virtual time, %llu bad lines, %llu non-finite checks; error integrals "
        "end %.4g %.4g %.4g (max |.| %.4g %.4g %.4g); PID integral max |.| %.4g; | |q|-1 | max %.3g\n",
        (unsigned long long)soak.cycles, soak.virtual_s, (unsigned long long)soak.lines_bad,
        (unsigned long long)soak.non_finite, soak.error_integral_end[0], soak.error_integral_end[1],
        soak.error_integral_end[2], soak.error_integral_max_abs[0], soak.error_integral_max_abs[1],
        soak.error_integral_max_abs[2], soak.pid_integral_max_abs, soak.quaternion_norm_error_max);
    unsigned tool_not_ended = 0;
    for (const auto& f : faults) {
        std::printf(
            "sensor fault %s: lines before %llu, during 3 s %llu (missing %llu, malformed %llu), after "
            "healing "
            "2 s %llu; PD2 %s; reported roll at the end %.2f deg, true %.2f deg (%.2f deg 2 s after "
            "healing); CH2 %d..%d\n"
            "  from power-on: %s, PD2 %s\n  rig sim's session: %s\n",
            f.name.c_str(), (unsigned long long)f.lines_before, (unsigned long long)f.lines_during,
            (unsigned long long)f.lines_missing, (unsigned long long)f.lines_malformed,
            (unsigned long long)f.lines_after_heal, f.pd2_set ? "set" : "clear", f.reported_roll_end_deg,
            f.true_roll_end_deg, f.true_roll_after_heal_deg, f.ch2_min, f.ch2_max,
            f.boots_with_fault ? "boots" : "the boot never ends (sensor set-up retried)",
            f.pd2_set_at_boot ? "set" : "clear", f.tool_result.c_str());
        if (!f.tool_ended) ++tool_not_ended;
    }
    std::printf(
        "http: %u hostile requests, %u refused with the server still answering; memory grew %.1f MB at "
        "most\n",
        http.sent, http.survived, http.rss_growth_max_mb);
    for (const auto& f : http.failures) std::printf("  http FAILED: %s\n", f.c_str());
    std::printf("outputs: %u runs with a failing output, %u kept their CSV and named the failure\n",
                outputs.runs, outputs.kept);
    for (const auto& n : outputs.notes) std::printf("  %s\n", n.c_str());
    if (!error.empty()) std::printf("error: %s\n", error.c_str());

    const bool ok = error.empty() && fuzz.faults == 0 && fuzz.stray_replies == 0 && fuzz.bad_lines == 0 &&
                    fuzz.ccr_out_of_range == 0 && floats.overflows == 0 && floats.malformed == 0 &&
                    soak.non_finite == 0 && soak.lines_bad == 0 && stack.error.empty() &&
                    faults.size() == 4 && tool_not_ended == 0 &&
                    fuzz.stack_used_bytes < fuzz.ram_free_bytes && http.sent > 0 &&
                    http.survived == http.sent && outputs.runs > 0 && outputs.kept == outputs.runs;
    std::printf(
        "reliability: line_bytes=%llu faults=%llu stray_replies=%llu bad_lines=%llu ccr_out_of_range=%llu "
        "stack_used_bytes=%u stack_free_min_bytes=%u stack_static_bytes=%u float_patterns=%llu "
        "float_overflows=%llu float_malformed=%llu soak_cycles=%llu soak_non_finite=%llu "
        "error_integral_max=%.4g sensor_faults=%zu http_hostile=%u http_survived=%u http_rss_growth_mb=%.1f "
        "output_failures=%u outputs_kept=%u result=%s\n",
        (unsigned long long)fuzz.line_bytes, (unsigned long long)fuzz.faults,
        (unsigned long long)fuzz.stray_replies, (unsigned long long)fuzz.bad_lines,
        (unsigned long long)fuzz.ccr_out_of_range, fuzz.stack_used_bytes,
        fuzz.ram_free_bytes - std::min(fuzz.stack_used_bytes, fuzz.ram_free_bytes),
        stack.bytes + stack.exception_frame, (unsigned long long)floats.patterns,
        (unsigned long long)floats.overflows, (unsigned long long)floats.malformed,
        (unsigned long long)soak.cycles, (unsigned long long)soak.non_finite,
        std::max(
            {soak.error_integral_max_abs[0], soak.error_integral_max_abs[1], soak.error_integral_max_abs[2]}),
        faults.size(), http.sent, http.survived, http.rss_growth_max_mb, outputs.runs, outputs.kept,
        ok ? "pass" : "FAIL");
    return ok ? 0 : 1;
}
