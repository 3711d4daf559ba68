#include "base/sqlite/staged_open.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/library.hpp"

namespace tarsk::base::sqlite {
namespace {

constexpr const char* kVfsName = "tarsk-before-rename";

// The main database file of a connection opened before its rename: the
// default VFS's file it reads through (the staging file, then the one at the
// final name), in one of two slots after this header.
struct StagedFile {
  sqlite3_file base;
  sqlite3_file* real;
  sqlite3_vfs* os;   // the default VFS
  const char* name;  // the final name, SQLite's own (valid until the close)
  int open_flags;
  bool staged;  // still on the staging file
  int lock;     // the lock level held, as SQLite asked for it
  // The default VFS keeps the pointer while the file is open, and reads
  // its parameters as SQLite lays them out.
  sqlite3_filename staging_name;
  dev_t device;
  ino_t inode;
};

std::size_t slot_size(const sqlite3_vfs* os) {
  return (static_cast<std::size_t>(os->szOsFile) + 15) & ~std::size_t{15};
}
constexpr std::size_t kHeader = (sizeof(StagedFile) + 15) & ~std::size_t{15};

sqlite3_file* slot(StagedFile* f, int which) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeader +
                                         static_cast<std::size_t>(which) * slot_size(f->os));
}

StagedFile* staged(sqlite3_file* file) { return reinterpret_cast<StagedFile*>(file); }

// The final names whose main file is still staged: no other file may be
// opened or removed under them (their log, shared memory or journal) until
// the database stands there.
std::mutex staged_names_mutex;
std::vector<std::string> staged_names;

void add_staged_name(const char* name) {
  std::lock_guard lock(staged_names_mutex);
  staged_names.emplace_back(name);
}

void remove_staged_name(const char* name) {
  std::lock_guard lock(staged_names_mutex);
  for (auto it = staged_names.begin(); it != staged_names.end(); ++it) {
    if (*it == name) {
      staged_names.erase(it);
      return;
    }
  }
}

bool beside_a_staged_name(const char* path) {
  if (path == nullptr) return false;
  const std::string_view p(path);
  std::lock_guard lock(staged_names_mutex);
  for (const auto& name : staged_names) {
    if (p.size() > name.size() && p.starts_with(name) && p[name.size()] == '-') return true;
  }
  return false;
}

// The file as read before the rename: a rollback-journal database (bytes 18
// and 19 say 1 where the file says 2, the write-ahead log), so that reading
// it makes no log and no shared memory; and a change counter (bytes 24-27)
// other than the file's, so that the first read after the move onto the
// final name finds it changed and reads every page again, the header among
// them, as the write-ahead database it is.
void present_before_rename(void* buffer, int amount, sqlite3_int64 offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  const sqlite3_int64 end = offset + amount;
  for (sqlite3_int64 at : {18, 19}) {
    if (at >= offset && at < end && bytes[at - offset] == 2) bytes[at - offset] = 1;
  }
  for (sqlite3_int64 at = 24; at < 28; ++at) {
    if (at >= offset && at < end) bytes[at - offset] ^= 0xff;
  }
}

int x_close(sqlite3_file* file) {
  StagedFile* f = staged(file);
  if (f->staged) remove_staged_name(f->name);
  const int rc = f->real->pMethods->xClose(f->real);
  sqlite3_free_filename(f->staging_name);
  f->staging_name = nullptr;
  return rc;
}

int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  StagedFile* f = staged(file);
  const int rc = f->real->pMethods->xRead(f->real, buffer, amount, offset);
  if (f->staged && (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ))
    present_before_rename(buffer, amount, offset);
  return rc;
}

int x_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  StagedFile* f = staged(file);
  if (f->staged) return SQLITE_IOERR_WRITE;
  return f->real->pMethods->xWrite(f->real, buffer, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  StagedFile* f = staged(file);
  if (f->staged) return SQLITE_IOERR_TRUNCATE;
  return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  StagedFile* f = staged(file);
  if (f->staged) return SQLITE_IOERR_FSYNC;
  return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  StagedFile* f = staged(file);
  return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) {
  StagedFile* f = staged(file);
  // Reads only: a write, or the roll-back of a journal found at the final
  // name, fails at once (not busy, which a busy timeout would wait out).
  if (f->staged && level > SQLITE_LOCK_SHARED) return SQLITE_IOERR_LOCK;
  const int rc = f->real->pMethods->xLock(f->real, level);
  if (rc == SQLITE_OK) f->lock = level;
  return rc;
}

int x_unlock(sqlite3_file* file, int level) {
  StagedFile* f = staged(file);
  const int rc = f->real->pMethods->xUnlock(f->real, level);
  if (rc == SQLITE_OK) f->lock = level;
  return rc;
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  StagedFile* f = staged(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  StagedFile* f = staged(file);
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) {
  StagedFile* f = staged(file);
  return f->real->pMethods->xSectorSize(f->real);
}

int x_device_characteristics(sqlite3_file* file) {
  StagedFile* f = staged(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  StagedFile* f = staged(file);
  if (f->staged) return SQLITE_IOERR_SHMMAP;
  return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  StagedFile* f = staged(file);
  if (f->staged) return SQLITE_IOERR_SHMLOCK;
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) {
  StagedFile* f = staged(file);
  if (!f->staged) f->real->pMethods->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* file, int remove) {
  StagedFile* f = staged(file);
  if (f->staged) return SQLITE_OK;
  return f->real->pMethods->xShmUnmap(f->real, remove);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  StagedFile* f = staged(file);
  // Mapped pages would bypass the header presented above.
  if (f->staged) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return f->real->pMethods->xFetch(f->real, offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  StagedFile* f = staged(file);
  if (f->staged) return SQLITE_OK;
  return f->real->pMethods->xUnfetch(f->real, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// The staging file the next main database opened through this VFS on this
// thread reads (set only around that open).
thread_local const std::string* next_staging_file = nullptr;

sqlite3_vfs* os_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* os = os_of(vfs);
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || next_staging_file == nullptr || name == nullptr) {
    if (beside_a_staged_name(name)) return SQLITE_CANTOPEN;
    return os->xOpen(os, name, file, flags, out_flags);
  }
  StagedFile* f = staged(file);
  std::memset(f, 0, kHeader);
  f->os = os;
  f->name = name;
  f->open_flags = flags & ~SQLITE_OPEN_CREATE;
  f->real = slot(f, 0);
  f->staging_name = sqlite3_create_filename(next_staging_file->c_str(), "", "", 0, nullptr);
  next_staging_file = nullptr;
  if (f->staging_name == nullptr) return SQLITE_NOMEM;
  const int rc =
      os->xOpen(os, f->staging_name, f->real,
                f->open_flags & ~(SQLITE_OPEN_URI | SQLITE_OPEN_DELETEONCLOSE), out_flags);
  // A file the default VFS could open for reading only (it falls back so)
  // would make the connection a read-only one for good: refused.
  struct stat st {};
  if (rc != SQLITE_OK || ::stat(f->staging_name, &st) != 0 ||
      (out_flags != nullptr && (*out_flags & SQLITE_OPEN_READONLY) != 0)) {
    if (rc == SQLITE_OK) f->real->pMethods->xClose(f->real);
    sqlite3_free_filename(f->staging_name);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->device = st.st_dev;
  f->inode = st.st_ino;
  f->staged = true;
  add_staged_name(name);
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  if (beside_a_staged_name(name)) return SQLITE_IOERR_DELETE;
  return os_of(vfs)->xDelete(os_of(vfs), name, sync_dir);
}
int v_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return os_of(vfs)->xAccess(os_of(vfs), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return os_of(vfs)->xFullPathname(os_of(vfs), name, size, out);
}
void* v_dl_open(sqlite3_vfs* vfs, const char* name) {
  return os_of(vfs)->xDlOpen(os_of(vfs), name);
}
void v_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  os_of(vfs)->xDlError(os_of(vfs), size, out);
}
void (*v_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return os_of(vfs)->xDlSym(os_of(vfs), handle, symbol);
}
void v_dl_close(sqlite3_vfs* vfs, void* handle) { os_of(vfs)->xDlClose(os_of(vfs), handle); }
int v_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return os_of(vfs)->xRandomness(os_of(vfs), size, out);
}
int v_sleep(sqlite3_vfs* vfs, int micros) { return os_of(vfs)->xSleep(os_of(vfs), micros); }
int v_current_time(sqlite3_vfs* vfs, double* out) {
  return os_of(vfs)->xCurrentTime(os_of(vfs), out);
}
int v_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return os_of(vfs)->xGetLastError(os_of(vfs), size, out);
}
int v_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return os_of(vfs)->xCurrentTimeInt64(os_of(vfs), out);
}
int v_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return os_of(vfs)->xSetSystemCall(os_of(vfs), name, call);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return os_of(vfs)->xGetSystemCall(os_of(vfs), name);
}
const char* v_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return os_of(vfs)->xNextSystemCall(os_of(vfs), name);
}

// Registered once, not as the default, over the default VFS as it stood.
bool register_vfs() {
  static const bool registered = [] {
    configure_library();
    if (sqlite3_initialize() != SQLITE_OK) return false;
    sqlite3_vfs* os = sqlite3_vfs_find(nullptr);
    if (os == nullptr || os->iVersion < 3) return false;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 3;
    vfs.szOsFile = static_cast<int>(kHeader + 2 * slot_size(os));
    vfs.mxPathname = os->mxPathname;
    vfs.zName = kVfsName;
    vfs.pAppData = os;
    vfs.xOpen = v_open;
    vfs.xDelete = v_delete;
    vfs.xAccess = v_access;
    vfs.xFullPathname = v_full_pathname;
    vfs.xDlOpen = v_dl_open;
    vfs.xDlError = v_dl_error;
    vfs.xDlSym = v_dl_sym;
    vfs.xDlClose = v_dl_close;
    vfs.xRandomness = v_randomness;
    vfs.xSleep = v_sleep;
    vfs.xCurrentTime = v_current_time;
    vfs.xGetLastError = v_get_last_error;
    vfs.xCurrentTimeInt64 = v_current_time_int64;
    vfs.xSetSystemCall = v_set_system_call;
    vfs.xGetSystemCall = v_get_system_call;
    vfs.xNextSystemCall = v_next_system_call;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

}  // namespace

Result<Connection> open_before_rename(const std::filesystem::path& final_path,
                                      const std::filesystem::path& staging_path) {
  if (!register_vfs()) return std::unexpected(Error::generic("no VFS to open before a rename"));
  const std::string staging = staging_path.string();
  next_staging_file = &staging;
  auto conn = Connection::open(final_path, Connection::Mode::ReadWrite, kVfsName);
  next_staging_file = nullptr;
  return conn;
}

Result<void> take_renamed_file(Connection& conn) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods != &kMethods)
    return std::unexpected(Error::generic("the connection was not opened before a rename"));
  StagedFile* f = staged(file);
  if (!f->staged) return {};
  if (f->lock != SQLITE_LOCK_NONE)
    return std::unexpected(Error::generic("the connection holds a lock"));
  struct stat st {};
  if (::stat(f->name, &st) != 0 || st.st_dev != f->device || st.st_ino != f->inode)
    return std::unexpected(Error::generic("the staged file is not at " + std::string(f->name)));
  sqlite3_file* next = slot(f, f->real == slot(f, 0) ? 1 : 0);
  std::memset(next, 0, slot_size(f->os));
  int out_flags = 0;
  if (const int rc = f->os->xOpen(f->os, f->name, next, f->open_flags, &out_flags); rc != SQLITE_OK)
    return std::unexpected(Error{rc, sqlite3_errstr(rc)});
  sqlite3_file* before = f->real;
  f->real = next;
  f->staged = false;
  remove_staged_name(f->name);
  (void)before->pMethods->xClose(before);
  sqlite3_free_filename(f->staging_name);
  f->staging_name = nullptr;
  return {};
}

}  // namespace tarsk::base::sqlite
