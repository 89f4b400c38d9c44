#pragma once
// The host's side of the control loop: it sends "$", awaits the telemetry line, and sends the next.
//
// The board has a one-byte receive register and no buffer, so one poll is open at a time: the next "$"
// goes out only once the previous poll has ended, because its line arrived, bytes that were not a line
// arrived, or it timed out. Without a rate the next "$" follows at once; with a rate it also waits for
// the next tick of that rate (a late poll moves the ticks on rather than bunching up). A poll that times
// out flushes the decoder: a partial answer counts as a malformed line, no answer at all as a missing
// one; then the poller polls again.
//
// The poller owns no clock and no port. Every call carries the time in seconds on the caller's clock
// (the board's virtual time in a simulation, the wall clock on a serial port), the caller hands it the
// bytes as they arrive and it sends through `send`. The closed-loop simulation, `rig monitor` and a
// dashboard drive the same poller.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>

#include "common/telemetry/line_decoder.hpp"

namespace rig::telemetry {

struct PollerOptions {
    std::optional<double> rate_hz;  // polls per second; nullopt: the next "$" as soon as a poll ends
    double timeout_s = 1.0;         // a poll without its line this long after the "$" is given up
};

struct PollCounts {
    // Every poll ends in exactly one of the three outcomes below, so once finish() has run
    // polls == lines_ok + lines_malformed + lines_missing. What arrives with no poll open (a line after
    // its poll timed out, noise on an idle line) is decoded and reported to the handlers but counted
    // only as `unsolicited`.
    std::uint64_t polls = 0;            // "$" sent
    std::uint64_t lines_ok = 0;         // telemetry lines decoded
    std::uint64_t lines_malformed = 0;  // runs of bytes that were not a line
    std::uint64_t lines_missing = 0;    // polls that timed out with no byte of an answer
    std::uint64_t out_of_range = 0;     // good lines carrying a saturated angle
    std::uint64_t unsolicited = 0;      // lines and bad runs of bytes that came with no poll open
    std::uint64_t lines_bad() const { return lines_malformed + lines_missing; }
};

// What the poller reports as it happens; any member may be left empty. The counts already include the
// event when a handler runs.
struct PollerHandlers {
    std::function<void(const Line&)> line;
    // cut_by_timeout: the answer stopped part way and the poll timed out.
    std::function<void(const DecodeError&, bool cut_by_timeout)> malformed;
    // Poll number `poll` (counting from 1) got no byte of an answer within the timeout.
    std::function<void(std::uint64_t poll)> missing;
    std::function<void(const BootloaderBanner&)> banner;
};

class Poller {
  public:
    using Send = std::function<void(std::uint8_t command)>;
    // Instants closer than this are the same: a clock that counts cycles and converts them to seconds
    // must not miss a deadline by a rounding error.
    static constexpr double kSameInstantS = 1e-9;

    // Throws std::invalid_argument for a rate or timeout that is not a positive, finite number.
    Poller(PollerOptions options, Send send, PollerHandlers handlers = {});

    // Sends the first "$"; the window of lines_per_second() starts here.
    void start(double now_s);
    // Bytes from the board that had arrived by now_s (the time stamps what they complete). A line or an
    // error ends the open poll and may send the next "$" from inside this call.
    void feed(std::span<const std::uint8_t> bytes, double now_s);
    // Gives up a poll whose timeout has passed and sends "$" when one is due.
    void tick(double now_s);
    // A new rate (nullopt: as fast as the line allows), from now on: the next "$" goes out as soon as
    // the open poll ends, then at the new rate. Throws std::invalid_argument as the constructor does.
    void set_rate(std::optional<double> rate_hz, double now_s);
    // No "$" after this one (e.g. enough lines); what arrives is still decoded and counted.
    void stop() { stopped_ = true; }
    // End of the run: a poll still open ends as if it timed out now (a partial answer is a malformed
    // line, none a missing one), so that polls = lines_ok + lines_malformed + lines_missing; nothing is
    // sent. A caller that wants the last answer waits for it first (stop(), then feed until !awaiting()
    // or the deadline).
    void finish(double now_s);
    // After finish() (e.g. the port went away and is open again): polling starts again from now, the
    // counts carry on.
    void resume(double now_s);

    // When tick() has work next: the open poll's timeout or the next tick of the rate (reached from
    // kSameInstantS before); infinity when nothing is pending.
    double next_deadline_s() const;
    bool awaiting() const { return awaiting_; }
    const PollCounts& counts() const { return counts_; }
    // Good lines over the last second, per second (over the time since start() while that is shorter).
    double lines_per_second(double now_s);

  private:
    void handle(const std::vector<Event>& events, double now_s, bool flushed);
    void expire(double now_s);  // the open poll timed out
    void poll_if_due(double now_s);

    PollerOptions options_;
    Send send_;
    PollerHandlers on_;
    LineDecoder decoder_;
    PollCounts counts_;
    bool started_ = false, stopped_ = false, awaiting_ = false;
    double start_s_ = 0, poll_sent_s_ = 0, next_poll_s_ = 0;
    std::deque<double> recent_;  // arrival times of the lines of the last second
};

}  // namespace rig::telemetry
