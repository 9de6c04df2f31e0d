#include "dialogue/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "textio/program_stop.h"
#include "textio/units.h"

namespace torva {
namespace {

[[noreturn]] void refuse(std::string_view verb, std::string_view kind, const std::string& name,
                         std::string_view why, const std::string& reason) {
    units::put(kStderr, "torva: cannot " + std::string(verb) + " the " + std::string(kind) + " \"" + name +
                            "\" (" + std::string(why) + "): " + reason);
    throw ProgramStop{2};
}

std::string answer_to(std::string_view question) { return "answer to \"" + std::string(question) + "\""; }

// The reason a file with `sb` may not be written, or "" when it may: it is the
// data file, or a file already claimed.
std::string clash(const OutputFiles& out, const struct stat& sb) {
    struct stat data;
    if (!out.data.empty() && ::stat(out.data.c_str(), &data) == 0 && data.st_dev == sb.st_dev &&
        data.st_ino == sb.st_ino) {
        return "it is the input file";
    }
    if (S_ISCHR(sb.st_mode)) return {};
    for (const OutputFile& f : out.files) {
        if (!f.device && f.dev == sb.st_dev && f.ino == sb.st_ino) {
            return "it is the same file as the " + f.kind + " \"" + f.name + "\"";
        }
    }
    return {};
}

// Opens `name` with `flags` (never truncating) and records it; refuses it as
// the answer to `question` when it cannot be opened or is taken.
void claim(OutputFiles& out, int unit, const std::string& name, std::string_view kind,
           std::string_view question, int flags, std::string_view verb) {
    // An existing file is compared first, so that the data file or an output
    // that cannot be opened for writing is refused for what it is.
    struct stat existing;
    if (::stat(name.c_str(), &existing) == 0) {
        const std::string why = clash(out, existing);
        if (!why.empty()) refuse(verb, kind, name, answer_to(question), why);
    }
    const int fd = ::open(name.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) refuse(verb, kind, name, answer_to(question), std::strerror(errno));
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
        const int err = errno;
        ::close(fd);
        refuse(verb, kind, name, answer_to(question), std::strerror(err));
    }
    const std::string why = clash(out, sb);
    if (!why.empty()) {
        ::close(fd);
        refuse(verb, kind, name, answer_to(question), why);
    }
    OutputFile f;
    f.unit = unit;
    f.name = name;
    f.kind = std::string(kind);
    f.dev = sb.st_dev;
    f.ino = sb.st_ino;
    f.device = S_ISCHR(sb.st_mode);
    if (unit >= 0) {
        f.fd = fd;
    } else {
        ::close(fd);
    }
    out.files.push_back(std::move(f));
}

}  // namespace

OutputFiles::~OutputFiles() {
    for (OutputFile& f : files)
        if (f.fd >= 0) ::close(f.fd);
}

void claim_output(OutputFiles& out, int unit, const std::string& name, std::string_view kind,
                  std::string_view question) {
    claim(out, unit, name, kind, question, 0, "create");
}

void claim_append(OutputFiles& out, const std::string& name, std::string_view kind,
                  std::string_view question) {
    claim(out, -1, name, kind, question, O_APPEND, "open");
}

void claim_side_file(OutputFiles& out, const std::string& name, std::string_view why) {
    const std::string kind = "side file";
    struct stat sb;
    if (::stat(name.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) refuse("create", kind, name, why, std::strerror(EISDIR));
        const std::string taken = clash(out, sb);
        if (!taken.empty()) refuse("create", kind, name, why, taken);
    }
    // The folder must take the new file that replaces `name`.
    const std::size_t slash = name.rfind('/');
    const std::string probe = (slash == std::string::npos ? "" : name.substr(0, slash + 1)) + "." +
                              (slash == std::string::npos ? name : name.substr(slash + 1)) + "." +
                              std::to_string(::getpid()) + ".probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) refuse("create", kind, name, why, std::strerror(errno));
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
    }
}

void commit_outputs(OutputFiles& out) {
    for (OutputFile& f : out.files) {
        if (f.fd < 0) continue;
        // An empty file is left as it is: truncating it changes nothing, and
        // on ext4 a truncation to zero makes the close wait until every block
        // written since has been allocated and sent to the disk (a quarter of
        // a second for a report of 300 MB).
        struct stat sb;
        if (::fstat(f.fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0 && ::ftruncate(f.fd, 0) != 0) {
            throw FileError("cannot write to \"" + f.name + "\": " + std::strerror(errno));
        }
        const int fd = f.fd;
        f.fd = -1;
        units::adopt(f.unit, fd, f.name);
    }
}

}  // namespace torva
