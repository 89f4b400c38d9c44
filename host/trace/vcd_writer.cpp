#include "host/trace/vcd_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <charconv>
#include <stdexcept>

namespace rig::trace {

namespace {

// Short identifiers from the printable range '!'..'~', as VCD allows.
std::string identifier(std::size_t n) {
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + n % 94));
        n /= 94;
    } while (n > 0);
    return id;
}

}  // namespace

VcdWriter::VcdWriter(const std::string& path, VcdWindow window, std::string scope)
    : path_(path), window_(window), scope_(std::move(scope)), buffer_(1 << 20) {
    if (window_.pending) window_.start_ns = window_.end_ns = std::numeric_limits<std::int64_t>::max();
    if (!window_.pending && window_.end_ns <= window_.start_ns)
        throw std::invalid_argument("trace window: the end must lie after the start");
    // A file is written beside its name and renamed when complete; a device or a pipe (/dev/null, a
    // FIFO to a decoder) is written as it stands.
    struct stat st {};
    const bool special = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    part_ = special ? path : path + ".part";
    f_ = std::fopen(part_.c_str(), "w");
    if (!f_) throw std::runtime_error("cannot write the trace file '" + part_ + "': " + std::strerror(errno));
    std::setvbuf(f_, buffer_.data(), _IOFBF, buffer_.size());
}

VcdWriter::~VcdWriter() {
    if (f_) std::fclose(f_);  // unfinished: it stays beside its name (.part), never under it
}

int VcdWriter::add_signal(const std::string& name, bool initial) {
    if (header_) throw std::logic_error("VcdWriter: signals are declared before the trace starts");
    signals_.push_back({name, identifier(signals_.size()), initial, initial, false});
    signals_.back().before_t = std::numeric_limits<std::int64_t>::min();
    return static_cast<int>(signals_.size() - 1);
}

void VcdWriter::emit(const char* s, std::size_t n) {
    if (error_) return;  // the first failure ends the file: a full disk is not written on and on
    if (std::fwrite(s, 1, n, f_) != n) {
        error_ = true;
        errno_ = errno ? errno : EIO;
        return;
    }
    bytes_ += n;
}

std::string VcdWriter::failure() const {
    return error_ ? "cannot write the trace file '" + part_ + "': " + std::strerror(errno_) : std::string();
}

void VcdWriter::emitf(const char* prefix, long long v) {
    char b[32];
    std::size_t n = 0;
    while (prefix[n]) {
        b[n] = prefix[n];
        ++n;
    }
    auto r = std::to_chars(b + n, b + sizeof b - 1, v);
    *r.ptr++ = '\n';
    emit(b, static_cast<std::size_t>(r.ptr - b));
}

void VcdWriter::begin_window() {
    header_ = true;
    std::string h =
        "$version rig sim: the emulated board's pins $end\n"
        "$timescale 1 ns $end\n"
        "$scope module " +
        scope_ + " $end\n";
    for (const auto& s : signals_) h += "$var wire 1 " + s.id + " " + s.name + " $end\n";
    h += "$upscope $end\n$enddefinitions $end\n";
    emit(h.data(), h.size());
    emitf("#", window_.start_ns);
    last_stamp_ = window_.start_ns;
    emit("$dumpvars\n", 10);
    for (auto& s : signals_) {
        const std::string line = (s.level ? "1" : "0") + s.id + "\n";
        emit(line.data(), line.size());
        s.written = s.level;
    }
    emit("$end\n", 5);
}

void VcdWriter::set_window(VcdWindow w) {
    if (header_) {
        window_.end_ns = std::max(w.end_ns, last_stamp_);
        return;
    }
    if (w.start_ns <= done_until_) w.start_ns = done_until_ + 1;
    if (w.end_ns <= w.start_ns) w.end_ns = w.start_ns + 1;
    w.pending = false;
    window_ = w;
}

void VcdWriter::change(int signal, bool level, std::int64_t t_ns) {
    if (closed_ || (t_ns >= window_.end_ns && !window_.pending)) return;
    if (t_ns < window_.start_ns && !window_.pending) {
        // Before the window only the level at its start counts: keep the latest change, queue nothing.
        Signal& s = signals_[static_cast<std::size_t>(signal)];
        if (header_) {
            ++late_;  // the start's levels are written already
        } else if (t_ns >= s.before_t) {
            s.before_t = t_ns;
            s.level = level;
        }
        return;
    }
    if (t_ns <= done_until_) {
        ++late_;
        t_ns = done_until_ + 1;
    }
    queue_.push({t_ns, seq_++, signal, level});
}

void VcdWriter::write_group(std::int64_t t, const std::vector<int>& touched) {
    bool stamped = false;
    for (int i : touched) {
        Signal& s = signals_[static_cast<std::size_t>(i)];
        s.touched = false;
        if (s.level == s.written) continue;
        if (!stamped) {
            emitf("#", t);
            last_stamp_ = t;
            stamped = true;
        }
        const std::string line = (s.level ? "1" : "0") + s.id + "\n";
        emit(line.data(), line.size());
        s.written = s.level;
        ++written_changes_;
    }
}

void VcdWriter::flush_until(std::int64_t t_ns) {
    if (closed_ || t_ns <= done_until_) return;
    std::vector<int> touched;
    while (!queue_.empty() && queue_.top().t <= t_ns) {
        const std::int64_t t = queue_.top().t;
        if (t >= window_.start_ns && !header_) begin_window();
        // Apply every change at this nanosecond; the last one of a signal wins.
        while (!queue_.empty() && queue_.top().t == t) {
            const Change c = queue_.top();
            queue_.pop();
            Signal& s = signals_[static_cast<std::size_t>(c.signal)];
            s.level = c.level;
            if (!s.touched) {
                s.touched = true;
                touched.push_back(c.signal);
            }
        }
        if (header_ && t < window_.end_ns) {
            write_group(t, touched);
        } else {
            for (int i : touched) signals_[static_cast<std::size_t>(i)].touched = false;
        }
        touched.clear();
    }
    if (t_ns >= window_.start_ns && !header_) begin_window();
    done_until_ = t_ns;
}

void VcdWriter::finish(std::int64_t end_ns) {
    if (closed_) return;
    if (window_.pending) set_window({end_ns, end_ns + 1});  // never placed: an empty trace at the end
    flush_until(end_ns);
    if (!header_) begin_window();  // an empty window still gives a valid file
    const std::int64_t last = std::min(end_ns, window_.end_ns);
    if (last > last_stamp_) emitf("#", last);
    closed_ = true;
    if (!error_ && std::fflush(f_) != 0) {
        error_ = true;
        errno_ = errno ? errno : EIO;
    }
    if (std::fclose(f_) != 0 && !error_) {
        error_ = true;
        errno_ = errno ? errno : EIO;
    }
    f_ = nullptr;
    if (error_) throw std::runtime_error(failure() + " (what was written stays in it, unfinished)");
    if (part_ != path_ && std::rename(part_.c_str(), path_.c_str()) != 0)
        throw std::runtime_error("cannot rename the trace file '" + part_ + "' to '" + path_ +
                                 "': " + std::strerror(errno));
}

}  // namespace rig::trace
