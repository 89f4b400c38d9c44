// A stand-in for a full disk where no small file system can be mounted: preloaded into a tool, it lets
// the files under RIG_FULL_DIR take RIG_FULL_BYTES bytes in all, then fails each write to them with
// ENOSPC, after a short write that fills the last of the room, as a full disk does.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long long taken;

bool under_full_dir(int fd) {
    const char* dir = getenv("RIG_FULL_DIR");
    if (!dir || !*dir) return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    const size_t len = strlen(dir);
    return strncmp(target, dir, len) == 0 && target[len] == '/';
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (count > 0 && under_full_dir(fd)) {
        const char* limit_text = getenv("RIG_FULL_BYTES");
        const long long limit = limit_text ? atoll(limit_text) : 0;
        const long long room = limit - taken;
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        if (static_cast<long long>(count) > room) count = static_cast<size_t>(room);
        const ssize_t n = real_write(fd, buf, count);
        if (n > 0) taken += n;
        return n;
    }
    return real_write(fd, buf, count);
}
