// Small file helpers of the launcher, and its way of failing.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher.h"

namespace devsim {

[[noreturn]] void Die(const std::string &what)
{
    fprintf(stderr, "update-device: %s: %s\n", what.c_str(), strerror(errno));
    _exit(125);
}

[[noreturn]] void DieMsg(const std::string &what)
{
    fprintf(stderr, "update-device: %s\n", what.c_str());
    _exit(125);
}

bool ReadText(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char buf[8192];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out->append(buf, n);
    }
    fclose(f);
    return true;
}

void WriteText(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        Die("write " + path);
    }
    close(fd);
}

void AppendText(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, text.data(), text.size());
        (void)n;
        close(fd);
    }
}

void MkdirP(const std::string &path, mode_t mode)
{
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) {
            j = path.size();
        }
        cur = path.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            Die("mkdir " + cur);
        }
        i = j + 1;
    }
}

bool Exists(const std::string &p)
{
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string &p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CopyFile(const std::string &from, const std::string &to)
{
    std::string text;
    struct stat st {};
    if (stat(from.c_str(), &st) != 0 || !ReadText(from, &text)) {
        Die("read " + from);
    }
    WriteText(to, text, st.st_mode & 07777);
    chmod(to.c_str(), st.st_mode & 07777);
}

// Copies the tree below `from` into `to`, creating directories.
void CopyTree(const std::string &from, const std::string &to)
{
    DIR *d = opendir(from.c_str());
    if (d == nullptr) {
        return;
    }
    MkdirP(to);
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        std::string s = from + "/" + n;
        struct stat st {};
        if (lstat(s.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            CopyTree(s, to + "/" + n);
        } else if (S_ISLNK(st.st_mode)) {
            char link[4096];
            ssize_t l = readlink(s.c_str(), link, sizeof(link) - 1);
            if (l > 0) {
                link[l] = '\0';
                unlink((to + "/" + n).c_str());
                if (symlink(link, (to + "/" + n).c_str()) != 0) {
                    Die("symlink " + to + "/" + n);
                }
            }
        } else if (S_ISREG(st.st_mode)) {
            CopyFile(s, to + "/" + n);
        }
    }
    closedir(d);
}

// Without a shell: after the device ends, this process can no longer fork
// (its children would belong to the ended PID namespace).
bool RemoveTree(const std::string &dir)
{
    auto rm = [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); };
    return nftw(dir.c_str(), rm, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

std::string Dirname(const std::string &p)
{
    size_t i = p.rfind('/');
    return i == std::string::npos ? "." : i == 0 ? "/" : p.substr(0, i);
}

std::string RealPath(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace devsim
