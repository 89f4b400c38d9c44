#pragma once
// What `rig sim` writes of a closed-loop run: its telemetry.csv, its summary line, summary.txt, and the
// run folder.
//
// Nothing of a run is mistaken for another's: before a run boots, prepare_run_folder() checks that the
// folder takes files and removes the files an earlier run left there (telemetry.csv, roll.png, roll.gp,
// roll.dat, summary.txt). A file is written beside its final name (NAME.part) and renamed over it when
// complete, so a reader never sees half a file under a run's name; a run killed outright leaves only .part
// files. A failed output takes no other with it (RunOutputs).
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/session/closed_loop.hpp"

namespace rig::report {

// The files of a run in its folder.
inline constexpr const char* kCsvName = "telemetry.csv";
inline constexpr const char* kPlotName = "roll.png";
inline constexpr const char* kPlotScriptName = "roll.gp";
inline constexpr const char* kPlotDataName = "roll.dat";
inline constexpr const char* kSummaryName = "summary.txt";
inline constexpr const char* kPartSuffix = ".part";

// Creates `dir` if needed, proves that a file can be created and written there, and removes an earlier
// run's files (and their .part leftovers). Throws std::runtime_error naming the folder and the reason.
void prepare_run_folder(const std::string& dir);

// Writes `path` as it goes: rows go to PATH.part in whole rows, written out when the buffer fills, on
// flush() and at commit(), which renames it to `path`. The first write that fails (a full disk) is
// kept: the file is cut back to its last whole row, later rows are dropped, and failure() says so, so
// the caller can stop the run there and still commit what was written. A writer destroyed without
// commit() leaves its .part file (a run that ended in an error keeps what it wrote, beside the name).
class TelemetryCsvWriter {
  public:
    explicit TelemetryCsvWriter(std::string path);  // throws std::runtime_error when it cannot create it
    ~TelemetryCsvWriter();
    TelemetryCsvWriter(const TelemetryCsvWriter&) = delete;
    TelemetryCsvWriter& operator=(const TelemetryCsvWriter&) = delete;

    // Rows' times count from the release of the beam (board seconds), as everywhere in a run's output.
    void set_release_s(double release_s) { release_s_ = release_s; }
    void add(const sim::TelemetryRow& row);
    // A row of only a time (board seconds) and an event, where no line marks it: a pty session's reset,
    // bootloader entry or change of an ESC's state, which may come while no client polls.
    void add_event(double time_s, const std::string& event);
    std::size_t event_rows() const { return event_rows_; }
    void flush();
    // Writes what is left and renames the file; throws std::runtime_error naming the file when it
    // cannot be closed or renamed. A failed write does not stop the commit of the rows before it.
    void commit();
    // Rows in the file (those after a failed write are not).
    std::size_t rows() const { return lines_landed_ > 0 ? lines_landed_ - 1 : 0; }
    const std::string& path() const { return path_; }
    // The first failed write: the system's errno (0: none) and a sentence naming the file.
    int error() const { return error_; }
    std::string failure() const;

  private:
    void write_out();

    std::string path_, part_;
    int fd_ = -1;
    std::string pending_;           // whole rows not yet written
    std::uint64_t landed_ = 0;      // bytes in the file
    std::size_t lines_landed_ = 0;  // whole lines in the file, the header among them
    std::size_t event_rows_ = 0;
    double release_s_ = 0;
    int error_ = 0;
};

// A run's outputs, each of which fails on its own: the first failure of each is said at once on
// `say` with its path and reason, and the others are still written and committed.
class RunOutputs {
  public:
    explicit RunOutputs(std::FILE* say = stderr) : say_(say) {}

    // While the run goes: `error` (an errno, 0 for none) is an output's first failed write. A failed
    // output stops the run (what it records is incomplete from there): stop_run() turns true, and
    // reason() says why ("disk full" for a full disk or quota).
    void watch(const std::string& failure, int error);
    bool stop_run() const { return !reason_.empty(); }
    const std::string& reason() const { return reason_; }

    // At the end: one output's commit; a failure (a throw) is said and counted, and the next output
    // goes on. False when it failed.
    bool commit(const std::function<void()>& step);
    bool failed() const { return failures_ > 0 || stop_run(); }

  private:
    std::FILE* say_;
    std::vector<std::string> said_;
    std::string reason_;
    int failures_ = 0;
};

// telemetry.csv: a header row, then one row per line, fixed formatting (identical runs give identical
// files). t_s counts from release_s, the release of the beam (the same time base as the live line and
// the plot):
// t_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,true_roll_deg,true_rate_dps,thrust_ch2_n,thrust_ch4_n,time_s,event
// (time_s: t_s again under its earlier name; event: what happened since the previous line, "; " between
// them, empty on most rows; the names are common/fields/fields.hpp's)
// Throws std::runtime_error naming the file when it cannot be written.
void write_telemetry_csv(const std::string& path, const std::vector<sim::TelemetryRow>& rows,
                         double release_s);

// The last line of a run's output, in exactly this form:
// summary: sim_s=F wall_s=F poll_hz=F roll_rms_deg=F roll_max_deg=F lines_bad=N
// followed by " interrupted=1" for a run a signal or a failed output ended, and for the latter by
// " reason=WHY" (the rest of the line: "disk full").
std::string summary_line(const sim::ClosedLoopSummary& s, const std::string& reason = {});

// The response figures: a "response: ..." line for the run, then one per stretch (the release's and each
// event's). keyed (for summary.txt): "window: wN_at_s=F wN_peak_deg=F ...", numbered keys a sweep's CSV
// can take as columns; otherwise each stretch says what started it, for the terminal.
std::string response_text(const sim::ClosedLoopSummary& s, bool keyed);

// <dir>/summary.txt: "boot: boot_s=F", the keyed response figures and the summary line, written last and
// whole (beside, then renamed): a sweep takes a run as finished once it is there. Throws std::runtime_error
// on failure.
void write_summary_file(const std::string& dir, const sim::ClosedLoopSummary& s);
// Renames PATH.part to PATH; throws std::runtime_error naming the file.
void commit_part(const std::string& path);

}  // namespace rig::report
