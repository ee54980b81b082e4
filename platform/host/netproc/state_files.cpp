/*
 * Creates and checks a private directory, and opens files under a root one path component at a
 * time. prepare_state_dir makes the directory with its parents, then examines what stands at that
 * path, so one that already existed gets the same checks as a new one. open_beneath walks down
 * with openat, holding one directory descriptor at a time. Failures travel as errno values, which
 * prepare_state_dir turns into a message.
 */
#include "state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hostnetproc::detail {

namespace {

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// mkdir -p, each directory it makes private to this user.
bool make_directories(const std::string &dir, int *err) {
    // EEXIST passes whatever is there, even a plain file; prepare_state_dir tells the kinds apart
    // afterwards.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) {
        *err = errno;
        return false;
    }
    // Trailing slashes are skipped before the parent is sought: in "/a/b/" the last other
    // character is at 3, rfind then gives 2, and the recursion gets "/a". With no slash left, or
    // only the leading one, there is no parent to make.
    size_t slash = dir.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
    if (slash == std::string::npos || slash == 0) {
        *err = ENOENT;
        return false;
    }
    if (!make_directories(dir.substr(0, slash), err)) return false;
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    *err = errno;
    return false;
}

}  // namespace

StateDir prepare_state_dir(const std::string &dir, std::string *error) {
    const std::string where = "state directory '" + dir + "'";
    int err = 0;
    if (!make_directories(dir, &err)) {
        if (error) *error = where + ": cannot be created: " + std::strerror(err);
        return StateDir::cannot_create;
    }
    // Without trailing slashes, which would make lstat follow a link.
    std::string bare = dir;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    struct stat st{};
    // lstat describes the path itself, so a link shows up as a link even when it points at a
    // proper directory.
    if (::lstat(bare.c_str(), &st) != 0) {
        if (error) *error = where + ": " + std::strerror(errno);
        return StateDir::cannot_create;
    }
    // Whoever owns the directory, or can write to it, could plant a CA file or a link
    // where the settings are written.
    if (S_ISLNK(st.st_mode)) {
        if (error) *error = where + " is a symbolic link; give the directory itself";
        return StateDir::refused;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = where + ": not a directory";
        return StateDir::cannot_create;
    }
    if (st.st_uid != ::geteuid()) {
        if (error)
            *error = where + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
                     std::to_string(::geteuid()) + "); give one of your own";
        return StateDir::refused;
    }
    // Mode 0775 has the group write bit and is refused; 0755 passes, since reading is not
    // restricted here.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        if (error)
            *error = where + " is writable by others (mode " + mode_text(st.st_mode) +
                     "); make it 0700 (chmod go-w) or give another";
        return StateDir::refused;
    }
    return StateDir::ok;
}

int open_beneath(const std::string &root, const std::string &name) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    size_t at = 0;
    for (;;) {
        while (at < name.size() && name[at] == '/') ++at;
        size_t end = name.find('/', at);
        std::string part = name.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Refusing ".." keeps the walk from climbing above root. An empty part means name was
        // empty or held only slashes.
        if (part.empty() || part == "." || part == "..") {
            ::close(dir);
            errno = EINVAL;
            return -1;
        }
        bool last = end == std::string::npos || name.find_first_not_of('/', end) == std::string::npos;
        // Non-blocking, so a FIFO planted as the file cannot hold the open.
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        int next = ::openat(dir, part.c_str(), flags);
        // Saved at once, because the close that follows may overwrite errno.
        int e = errno;
        ::close(dir);
        if (next < 0) {
            errno = e;
            return -1;
        }
        if (!last) {
            dir = next;
            at = end;
            continue;
        }
        struct stat st{};
        if (::fstat(next, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(next);
            errno = EINVAL;
            return -1;
        }
        // Non-blocking mode was needed only for the open, so it is taken off before the caller,
        // who now owns the descriptor, reads from it.
        int fl = ::fcntl(next, F_GETFL);
        if (fl >= 0) ::fcntl(next, F_SETFL, fl & ~O_NONBLOCK);
        return next;
    }
}

}  // namespace hostnetproc::detail
