// Owners for descriptors, streams, pipes and heap blocks: whatever an
// operation opens is released on every way out of it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Exactly one object owns a descriptor: copying is deleted, and moving leaves the source at -1, so
// close runs once. 0 is a valid descriptor, which is why -1 stands for none.
class UPDATE_Fd {
public:
    UPDATE_Fd() = default;
    explicit UPDATE_Fd(int fd) : m_fd(fd) {}
    ~UPDATE_Fd() { Reset(); }
    UPDATE_Fd(const UPDATE_Fd &) = delete;
    UPDATE_Fd &operator=(const UPDATE_Fd &) = delete;
    UPDATE_Fd(UPDATE_Fd &&o) noexcept : m_fd(o.Release()) {}
    UPDATE_Fd &operator=(UPDATE_Fd &&o) noexcept
    {
        if (this != &o) {
            Reset(o.Release());
        }
        return *this;
    }
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Gives up ownership without closing; the caller has to close the result.
    int Release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes now and returns close()'s result (0 when nothing was open).
    int Reset(int fd = -1)
    {
        int rc = 0;
        if (m_fd >= 0) {
            rc = ::close(m_fd);
        }
        // The old descriptor is closed before the new one is stored, so fd must not be the one
        // already held.
        m_fd = fd;
        return rc;
    }

private:
    int m_fd = -1;
};

// Can be neither copied nor moved, so the stream stays with the object that opened it. Call Reset
// where the result of fclose matters, since the destructor drops it.
class UPDATE_File {
public:
    UPDATE_File() = default;
    explicit UPDATE_File(FILE *fp) : m_fp(fp) {}
    ~UPDATE_File() { Reset(); }
    UPDATE_File(const UPDATE_File &) = delete;
    UPDATE_File &operator=(const UPDATE_File &) = delete;
    FILE *Get() const { return m_fp; }
    bool Valid() const { return m_fp != nullptr; }
    int Reset(FILE *fp = nullptr)
    {
        int rc = 0;
        if (m_fp != nullptr) {
            rc = std::fclose(m_fp);
        }
        m_fp = fp;
        return rc;
    }

private:
    FILE *m_fp = nullptr;
};

// Kept apart from UPDATE_File because a popen stream must be closed with pclose, which also waits
// for the command to end.
class UPDATE_Pipe {
public:
    UPDATE_Pipe() = default;
    explicit UPDATE_Pipe(FILE *fp) : m_fp(fp) {}
    ~UPDATE_Pipe() { Reset(); }
    UPDATE_Pipe(const UPDATE_Pipe &) = delete;
    UPDATE_Pipe &operator=(const UPDATE_Pipe &) = delete;
    FILE *Get() const { return m_fp; }
    bool Valid() const { return m_fp != nullptr; }
    // Returns pclose()'s status (0 when nothing was open).
    int Reset(FILE *fp = nullptr)
    {
        int rc = 0;
        if (m_fp != nullptr) {
            rc = ::pclose(m_fp);
        }
        m_fp = fp;
        return rc;
    }

private:
    FILE *m_fp = nullptr;
};

// For memory from malloc or calloc only: it is released with free, and no destructors of T run.
// free accepts null, so an empty block needs no check.
template <typename T>
class UPDATE_Block {
public:
    UPDATE_Block() = default;
    explicit UPDATE_Block(T *p) : m_p(p) {}
    ~UPDATE_Block() { std::free(m_p); }
    UPDATE_Block(const UPDATE_Block &) = delete;
    UPDATE_Block &operator=(const UPDATE_Block &) = delete;
    T *Get() const { return m_p; }
    bool Valid() const { return m_p != nullptr; }
    void Reset(T *p = nullptr)
    {
        std::free(m_p);
        m_p = p;
    }

private:
    T *m_p = nullptr;
};
