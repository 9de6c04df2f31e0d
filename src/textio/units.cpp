#include "textio/units.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace torva::units {
namespace {

struct Unit {
    int fd = -1;
    bool owns_fd = false;
    std::ostream* sink = nullptr;
    std::string buf;
};

constexpr std::size_t kFlushAt = 1 << 16;

std::map<int, Unit>& table() {
    static std::map<int, Unit> t;
    return t;
}

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void drain(Unit& u) {
    if (u.buf.empty()) return;
    if (u.sink) {
        u.sink->write(u.buf.data(), static_cast<std::streamsize>(u.buf.size()));
        u.sink->flush();
    } else if (u.fd >= 0) {
        write_all(u.fd, u.buf.data(), u.buf.size());
    }
    u.buf.clear();
}

Unit& unit_for_write(int unit) {
    auto& t = table();
    auto it = t.find(unit);
    if (it != t.end() && (it->second.fd >= 0 || it->second.sink)) return it->second;
    if (unit == kStderr || unit == kConsole) {
        Unit& u = t[unit];
        u.fd = unit == kStderr ? 2 : 1;
        return u;
    }
    open_new(unit, "fort." + std::to_string(unit));
    return t[unit];
}

void open_with(int unit, const std::string& path, int flags) {
    close(unit);
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw FileError("cannot open " + path + " for writing: " + std::strerror(errno));
    }
    Unit& u = table()[unit];
    u.fd = fd;
    u.owns_fd = true;
}

}  // namespace

void open_new(int unit, const std::string& path) { open_with(unit, path, O_CREAT | O_TRUNC); }
void open_append(int unit, const std::string& path) { open_with(unit, path, O_CREAT | O_APPEND); }

void close(int unit) {
    auto& t = table();
    auto it = t.find(unit);
    if (it == t.end()) return;
    drain(it->second);
    if (it->second.sink) return;  // a test sink stays attached
    if (it->second.owns_fd) ::close(it->second.fd);
    t.erase(it);
}

bool is_open(int unit) {
    auto& t = table();
    auto it = t.find(unit);
    return it != t.end() && (it->second.fd >= 0 || it->second.sink);
}

void attach(int unit, std::ostream* sink) {
    auto& t = table();
    if (auto it = t.find(unit); it != t.end()) {
        drain(it->second);
        if (it->second.owns_fd) ::close(it->second.fd);
        t.erase(it);
    }
    if (sink) t[unit].sink = sink;
}

void put_text(int unit, std::string_view text) {
    Unit& u = unit_for_write(unit);
    u.buf.append(text);
    if (u.buf.size() >= kFlushAt || unit == kStderr) drain(u);
}

void put(int unit, std::string_view line) {
    Unit& u = unit_for_write(unit);
    u.buf.append(line);
    u.buf += '\n';
    if (u.buf.size() >= kFlushAt || unit == kStderr) drain(u);
}

void put(int unit, const Record& record) { put(unit, std::string_view(record.str())); }

void flush(int unit) {
    auto& t = table();
    if (auto it = t.find(unit); it != t.end()) drain(it->second);
}

void flush_all() {
    for (auto& [n, u] : table()) drain(u);
}

void close_all() {
    auto& t = table();
    for (auto it = t.begin(); it != t.end();) {
        drain(it->second);
        if (it->second.sink) {
            ++it;
            continue;
        }
        if (it->second.owns_fd) ::close(it->second.fd);
        it = t.erase(it);
    }
}

}  // namespace torva::units
