#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace taviklog {
namespace {

using base::errnoText;

// Opens for appending; creates the file when missing and says so.
int openAppend(const char* path, bool& created) {
    for (;;) {
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) return fd;
        // Someone else created it in between: append to theirs.
    }
}

}  // namespace

void FileTree::makeDirs(std::string_view day) {
    // Failures are ignored here; a missing directory shows when the file is opened.
    std::string p = root_;
    ::mkdir(p.c_str(), 0755);
    p += '/';
    p += day;
    ::mkdir(p.c_str(), 0755);
    for (const char* fam : {"/anchor/", "/mac/", "/quib/"})
        if (withMac_ || fam[1] != 'm') ::mkdir((p + fam).c_str(), 0755);
    dirsMade_.assign(day);
}

base::Error FileTree::append(std::string_view day, std::string_view family, std::string_view name,
                             std::string_view header, std::string_view data, bool* created) {
    if (dirsMade_ != day) makeDirs(day);
    path_.assign(root_);
    path_ += '/';
    path_ += day;
    path_ += '/';
    path_ += family;
    path_ += '/';
    path_ += name;
    path_ += ".csv";
    bool isNew = false;
    int fd = openAppend(path_.c_str(), isNew);
    if (fd < 0 && errno == ENOENT) {
        // The day's directories were removed while we ran: make them again.
        makeDirs(day);
        fd = openAppend(path_.c_str(), isNew);
    }
    if (fd < 0) return base::Error("open " + path_ + ": " + errnoText(errno));
    iovec iov[2] = {{const_cast<char*>(header.data()), isNew ? header.size() : 0},
                    {const_cast<char*>(data.data()), data.size()}};
    base::Error err = writeAll(fd, iov);
    ::close(fd);
    if (err && isNew) ::unlink(path_.c_str());  // the next record makes it again, with its header
    if (created) *created = isNew && !err;
    return err;
}

base::Error FileTree::writeAll(int fd, iovec (&iov)[2]) {
    std::size_t done = 0;
    int i = 0;
    while (i < 2) {
        if (iov[i].iov_len == 0) {
            i++;
            continue;
        }
        ssize_t n = ::writev(fd, iov + i, 2 - i);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            // A record cut short would merge with the next one in the file.
            struct stat st {};
            if (done > 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(done))
                (void)!::ftruncate(fd, st.st_size - static_cast<off_t>(done));
            return base::Error("write " + path_ + ": " + errnoText(e));
        }
        done += static_cast<std::size_t>(n);
        for (auto left = static_cast<std::size_t>(n); left > 0 && i < 2;) {
            std::size_t take = std::min(left, iov[i].iov_len);
            iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + take;
            iov[i].iov_len -= take;
            left -= take;
            if (iov[i].iov_len == 0) i++;
        }
    }
    return {};
}

}  // namespace taviklog
