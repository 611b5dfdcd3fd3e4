#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace taviklog {
namespace {

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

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
    for (const char* fam : {"/anchor/", "/mac/", "/quib/"}) ::mkdir((p + fam).c_str(), 0755);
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
    if (isNew) {
        iovec iov[2] = {{const_cast<char*>(header.data()), header.size()},
                        {const_cast<char*>(data.data()), data.size()}};
        (void)!::writev(fd, iov, 2);
    } else {
        (void)!::write(fd, data.data(), data.size());
    }
    ::close(fd);
    if (created) *created = isNew;
    return {};
}

}  // namespace taviklog
