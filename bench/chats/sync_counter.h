// Counts the disk syncs SQLite asks for: a shim over the default file system layer, made the
// default before anything is opened, that forwards every call and counts xSync.
#pragma once

#include <cstdint>
#include <cstdio>
#include <execinfo.h>
#include <sqlite3.h>

namespace synccount {

// Raised by xSync before the call is forwarded, so it counts syncs asked for, including those the
// real layer then fails.
inline std::uint64_t g_syncs = 0;

// Set by install(); xOpen goes through it, so it has to be in place before SQLite opens a file by
// way of the shim.
inline sqlite3_vfs *g_real = nullptr;
inline sqlite3_vfs g_shim {};
// One table for all wrapped files. An empty xClose means it has not been filled yet; the first
// successful open fills it.
inline sqlite3_io_methods g_methods {};

struct File
{
    // Has to stay the first member: SQLite passes sqlite3_file pointers, and the casts to File
    // rely on both sharing one address.
    sqlite3_file base;
    // Points just behind this struct, into the same block SQLite allocated, so it is never freed
    // on its own.
    sqlite3_file *real;
};

inline sqlite3_file *real(sqlite3_file *f)
{
    return reinterpret_cast<File *>(f)->real;
}

inline bool g_trace = false;

inline int xSync(sqlite3_file *f, int flags)
{
    ++g_syncs;
    if (g_trace) {
        void *frames[40];
        const int n = backtrace(frames, 40);
        std::fprintf(stderr, "--- sync %llu\n", static_cast<unsigned long long>(g_syncs));
        backtrace_symbols_fd(frames, n, 2);
    }
    return real(f)->pMethods->xSync(real(f), flags);
}

inline int xClose(sqlite3_file *f)
{
    // A real file without methods was never opened, so there is nothing to forward and the close
    // counts as done.
    const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
}

inline void fillMethods(const sqlite3_io_methods *m)
{
    // SQLite reads the version to decide which methods it may call: the shared memory ones need 2,
    // xFetch and xUnfetch need 3. Copying it keeps SQLite from reaching a wrapper whose real
    // method lies beyond the real table's version.
    g_methods.iVersion = m->iVersion;
    g_methods.xClose = xClose;
    g_methods.xRead = [](sqlite3_file *f, void *b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xRead(real(f), b, n, o);
    };
    g_methods.xWrite = [](sqlite3_file *f, const void *b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    g_methods.xTruncate
        = [](sqlite3_file *f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); };
    g_methods.xSync = xSync;
    g_methods.xFileSize = [](sqlite3_file *f, sqlite3_int64 *s) {
        return real(f)->pMethods->xFileSize(real(f), s);
    };
    g_methods.xLock = [](sqlite3_file *f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    g_methods.xUnlock
        = [](sqlite3_file *f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    g_methods.xCheckReservedLock
        = [](sqlite3_file *f, int *r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
    g_methods.xFileControl = [](sqlite3_file *f, int op, void *a) {
        return real(f)->pMethods->xFileControl(real(f), op, a);
    };
    g_methods.xSectorSize = [](sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); };
    g_methods.xDeviceCharacteristics
        = [](sqlite3_file *f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    g_methods.xShmMap = [](sqlite3_file *f, int p, int s, int e, void volatile **out) {
        return real(f)->pMethods->xShmMap(real(f), p, s, e, out);
    };
    g_methods.xShmLock = [](sqlite3_file *f, int o, int n, int fl) {
        return real(f)->pMethods->xShmLock(real(f), o, n, fl);
    };
    g_methods.xShmBarrier = [](sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); };
    g_methods.xShmUnmap
        = [](sqlite3_file *f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    g_methods.xFetch = [](sqlite3_file *f, sqlite3_int64 o, int n, void **p) {
        return real(f)->pMethods->xFetch(real(f), o, n, p);
    };
    g_methods.xUnfetch = [](sqlite3_file *f, sqlite3_int64 o, void *p) {
        return real(f)->pMethods->xUnfetch(real(f), o, p);
    };
}

inline int xOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out)
{
    auto *file = reinterpret_cast<File *>(f);
    file->real = reinterpret_cast<sqlite3_file *>(file + 1);
    // SQLite calls xClose even after a failed open if pMethods is set, so it stays null until the
    // real open has succeeded.
    file->base.pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, file->real, flags, out);
    if (rc != SQLITE_OK || !file->real->pMethods)
        return rc;
    if (!g_methods.xClose)
        fillMethods(file->real->pMethods);
    file->base.pMethods = &g_methods;
    return rc;
}

// Call before the first database is opened.
inline void install()
{
    g_real = sqlite3_vfs_find(nullptr);
    // The copy keeps the real layer's other entries, such as deleting and access checks, which
    // SQLite then calls directly; only opening is replaced.
    g_shim = *g_real;
    g_shim.zName = "synccount";
    // SQLite allocates this many bytes per file: with a 16-byte File and a real size of 120 it is
    // 136, the real file starting at byte 16.
    g_shim.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_shim.xOpen = xOpen;
    g_shim.pNext = nullptr;
    sqlite3_vfs_register(&g_shim, 1);
}

} // namespace synccount
