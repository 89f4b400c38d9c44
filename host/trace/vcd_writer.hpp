#pragma once
// A Value Change Dump (IEEE 1364) of one-bit signals with a 1 ns time scale, as logic-analyser programs
// (PulseView, sigrok-cli, GTKWave) read it.
//
// Changes may be handed in out of time order within a reorder horizon: sources report edges late (a
// PWM period when it ends, a serial frame when its stop bit ends, the sensor's SDA change once the clock
// has passed it), so changes are queued by time and written once flush_until() says nothing earlier can
// still come. A change older than what has been written already is written at the last timestamp and
// counted in late_changes().
//
// Only the window [start, end) is written: the header and every signal's level at `start` come first
// (the $dumpvars section), then the changes inside the window. Changes outside it cost no queueing:
// before it only each signal's latest level is kept, after it nothing. Several changes of a signal at
// the same nanosecond keep the last one.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <queue>
#include <string>
#include <vector>

namespace rig::trace {

struct VcdWindow {
    std::int64_t start_ns = 0;
    std::int64_t end_ns = std::numeric_limits<std::int64_t>::max();
    // The start is not known yet: set_window() gives it once the source has seen where it lies. Until
    // then every change is queued as if inside, so the levels at the start are exact.
    bool pending = false;
};

class VcdWriter {
  public:
    // Opens PATH.part for writing (a device or a pipe: `path` itself); throws std::runtime_error
    // naming it and the system's reason.
    VcdWriter(const std::string& path, VcdWindow window, std::string scope = "board");
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Declares a signal (before the first change); returns its handle.
    int add_signal(const std::string& name, bool initial);

    // Places a pending window, or moves the end of a placed one. A start earlier than what is flushed
    // already moves to the first nanosecond not yet written.
    void set_window(VcdWindow window);

    void change(int signal, bool level, std::int64_t t_ns);
    // Every change at or before t_ns has been handed in: write them.
    void flush_until(std::int64_t t_ns);
    // Writes what is queued and a last timestamp at min(end_ns, window end), closes the file and
    // renames it to `path`. Throws std::runtime_error (failure() and more) when it could not be
    // written completely: the part written stays under PATH.part.
    void finish(std::int64_t end_ns);

    std::uint64_t bytes_written() const { return bytes_; }
    std::uint64_t changes_written() const { return written_changes_; }
    std::uint64_t late_changes() const { return late_; }
    // The first write that failed, with the file and the system's reason; empty while all is well.
    // Nothing more is written after it.
    std::string failure() const;
    int error() const { return error_ ? errno_ : 0; }
    const VcdWindow& window() const { return window_; }

  private:
    struct Change {
        std::int64_t t;
        std::uint64_t seq;  // order of arrival, for changes at the same nanosecond
        int signal;
        bool level;
        bool operator>(const Change& o) const { return t != o.t ? t > o.t : seq > o.seq; }
    };
    struct Signal {
        std::string name, id;
        bool level;                 // the level as of the last change applied
        bool written;               // the level the file shows
        bool touched;               // changed in the timestamp group being written
        std::int64_t before_t = 0;  // time of the latest change before the window
    };
    void begin_window();
    void write_group(std::int64_t t, const std::vector<int>& touched);
    void emit(const char* s, std::size_t n);
    void emitf(const char* fmt, long long v);

    std::FILE* f_ = nullptr;
    std::string path_, part_;
    VcdWindow window_;
    std::string scope_;
    std::vector<Signal> signals_;
    std::priority_queue<Change, std::vector<Change>, std::greater<>> queue_;
    std::uint64_t seq_ = 0;
    std::int64_t done_until_ = std::numeric_limits<std::int64_t>::min();  // changes up to here are applied
    std::int64_t last_stamp_ = std::numeric_limits<std::int64_t>::min();  // last timestamp in the file
    bool header_ = false;                                                 // header and $dumpvars written
    bool closed_ = false;
    bool error_ = false;
    int errno_ = 0;
    std::uint64_t bytes_ = 0, written_changes_ = 0, late_ = 0;
    std::vector<char> buffer_;
};

}  // namespace rig::trace
