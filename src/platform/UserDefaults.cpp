/*
 * Keeps preferences in memory and merges unsaved changes into a property-list file. Getters go
 * through loadIfNeeded, which fills values_ once. A change is recorded in pending_, then
 * synchronizeLocked rereads the file, lays pending_ over it, writes the result and adopts it as
 * values_. The private methods need mutex_ held already, because a std::mutex must not be locked
 * twice by one thread. The shared instance has its own lock, standardMutex, apart from the lock
 * inside each store.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/SystemFacts.h"

namespace {

// A variable set to "" counts as unset, so the callers' fallbacks cover both cases.
std::optional<std::string> nonEmptyEnvironment(const char* name) {
    auto value = KVX_processEnvironmentVariable(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> homeFolder() {
    if (auto home = nonEmptyEnvironment("HOME")) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, and the buffer then takes 16384 bytes. The
    // strings in entry point into this buffer, so pw_dir is copied out before it goes away.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0')
        return std::string(found->pw_dir);
    return std::nullopt;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string parentFolder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// mkdir -p with owner-only folders; folders that exist keep their mode.
bool makeFolders(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    std::string parent = parentFolder(folder);
    // "/" and "." are their own parents, so this comparison ends the recursion.
    if (parent != folder && !makeFolders(parent)) return false;
    // EEXIST counts as success because another process may make the folder between the stat above
    // and this call.
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// write may take fewer bytes than asked, so the view shrinks by the count taken until nothing is
// left. A call interrupted by a signal is repeated.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::mutex standardMutex;
std::shared_ptr<KVX_UserDefaults> standardDefaults;  // guarded by standardMutex

}  // namespace

std::string KVX_UserDefaults::defaultsFilePath() {
    if (auto file = nonEmptyEnvironment("SELVARKIT_DEFAULTS")) return *file;
    std::string base;
    if (auto config = nonEmptyEnvironment("XDG_CONFIG_HOME"); config && (*config)[0] == '/')
        base = *config;
    else if (auto home = homeFolder())
        base = *home + "/.config";
    else
        return {};
    return base + "/SelvarKit/defaults.plist";
}

std::shared_ptr<KVX_UserDefaults> KVX_UserDefaults::standardUserDefaults() {
    std::string path = defaultsFilePath();
    std::lock_guard guard(standardMutex);
    // When the path changes, just the shared pointer is replaced. Callers that hold the earlier
    // store keep it alive, along with its own pending changes.
    if (!standardDefaults || standardDefaults->path() != path) standardDefaults = userDefaultsWithPath(path);
    return standardDefaults;
}

std::shared_ptr<KVX_UserDefaults> KVX_UserDefaults::userDefaultsWithPath(std::string path) {
    return std::shared_ptr<KVX_UserDefaults>(new KVX_UserDefaults(std::move(path)));
}

KVX_Value KVX_UserDefaults::objectForKey(std::string_view key) {
    std::lock_guard guard(mutex_);
    loadIfNeeded();
    return values_.objectForKey(key);
}

std::optional<std::string> KVX_UserDefaults::stringForKey(std::string_view key) {
    // The copy must stay in a local variable, because string() returns a pointer into it.
    KVX_Value value = objectForKey(key);
    if (const std::string* s = value.string()) return *s;
    return std::nullopt;
}

KVX_Dictionary KVX_UserDefaults::dictionaryRepresentation() {
    std::lock_guard guard(mutex_);
    loadIfNeeded();
    return values_;
}

bool KVX_UserDefaults::setObject(KVX_Value value, std::string key) {
    // Refuse what the file could not hold before it becomes a change that can never be written.
    if (value && !KVX_XMLPropertyListFromValue(value)) return false;
    std::lock_guard guard(mutex_);
    loadIfNeeded();
    values_.setObject(value, key);
    // The line above copies both arguments, so they can be moved from here and not sooner. A
    // second change to the same key replaces the first, and a removal is kept as a none value that
    // erases the key when replayed.
    pending_[std::move(key)] = std::move(value);
    return synchronizeLocked();
}

bool KVX_UserDefaults::removeObjectForKey(std::string_view key) { return setObject(KVX_Value(), std::string(key)); }

bool KVX_UserDefaults::synchronize() {
    std::lock_guard guard(mutex_);
    return synchronizeLocked();
}

void KVX_UserDefaults::loadIfNeeded() {
    if (loaded_) return;
    // Set before the read, so a getter does not retry a file that failed; synchronizeLocked still
    // rereads it.
    loaded_ = true;
    KVX_Dictionary contents;
    readFile(contents);
    values_ = std::move(contents);
}

bool KVX_UserDefaults::synchronizeLocked() {
    loaded_ = true;
    KVX_Dictionary contents;
    bool readable = readFile(contents);
    // Keys not changed here keep what the file holds now: a file with a=1, b=2 and a pending b=3
    // gives a=1, b=3.
    for (const auto& [key, value] : pending_) contents.setObject(value, key);
    bool written = true;
    if (!pending_.empty()) {
        // A file that is there but could not be read is not replaced: its values would be lost.
        written = readable && writeFile(contents);
        if (written) pending_.clear();
    }
    // Adopted even when the write failed, so getters still see the pending changes.
    values_ = std::move(contents);
    return written;
}

bool KVX_UserDefaults::readFile(KVX_Dictionary& into) {
    into = KVX_Dictionary();
    if (path_.empty()) return true;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist and
        // counts as missing.
        if (errno == ENOENT || errno == ENOTDIR) return true;
        KVX_Log("User defaults: cannot read %@: %s", path_, std::strerror(errno));
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[16384];
    bool failed = false;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // Saved at once because close may change errno.
    int readErrno = errno;
    close(fd);
    if (failed) {
        KVX_Log("User defaults: cannot read %@: %s", path_, std::strerror(readErrno));
        return false;
    }
    // A file of zero bytes is an empty store, and nothing is logged for it.
    if (bytes.empty()) return true;
    std::string error;
    KVX_Value root = KVX_propertyListFromBytes(bytes, &error);
    if (const KVX_Dictionary* d = root.dictionary())
        into = *d;
    else
        KVX_Log("User defaults: %@ is not a property-list dictionary: %@", path_,
                error.empty() ? std::string("its root is not a dictionary") : error);
    return true;
}

bool KVX_UserDefaults::writeFile(const KVX_Dictionary& contents) {
    if (path_.empty()) return false;
    std::string error;
    // Converted before the disk is touched, so a failure here leaves no new folder or temporary
    // file.
    auto xml = KVX_XMLPropertyListFromValue(KVX_Value(contents), &error);
    if (!xml) {
        KVX_Log("User defaults: cannot write %@: %@", path_, error);
        return false;
    }
    std::string folder = parentFolder(path_);
    if (!makeFolders(folder)) {
        KVX_Log("User defaults: cannot make the folder %@: %s", folder, std::strerror(errno));
        return false;
    }
    std::string temporary = path_ + ".XXXXXX";
    // mkostemp overwrites the X characters in place, so the string then holds the real name that
    // rename and unlink need.
    int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        KVX_Log("User defaults: cannot write %@: %s", path_, std::strerror(errno));
        return false;
    }
    // fsync comes before the rename so that the final name does not point to data still waiting to
    // reach the disk.
    bool ok = writeAll(fd, *xml) && fsync(fd) == 0;
    int writeErrno = errno;
    // close stands first in the condition so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path_.c_str()) == 0) return true;
    // ok is still true here just when rename failed, so its errno is taken before unlink can
    // change it.
    if (ok) writeErrno = errno;
    unlink(temporary.c_str());
    KVX_Log("User defaults: cannot write %@: %s", path_, std::strerror(writeErrno));
    return false;
}
