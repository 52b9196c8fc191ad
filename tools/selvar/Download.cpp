#include "Download.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "Client.h"
#include "ExitCodes.h"
#include "Signals.h"
#include "dav/DAVErrors.h"

namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joined(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Whether fsync on the folder's file system returns at once: it holds files in memory only.
bool heldInMemory(const std::string& dir) {
    struct statfs fs {};
    return ::statfs(dir.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// The names in a folder, read at once for many targets in it: one read of the folder costs
// less than a stat failing for each new file. None when the folder cannot be read or holds
// many more entries than there are targets, which the stats then cost less than.
std::optional<std::unordered_set<std::string>> namesIn(const std::string& dir, size_t targets) {
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return std::nullopt;
    std::unordered_set<std::string> names;
    const size_t most = std::max<size_t>(4096, 16 * targets);
    while (dirent* entry = ::readdir(folder)) {
        if (names.size() == most) {
            ::closedir(folder);
            return std::nullopt;
        }
        names.emplace(entry->d_name);
    }
    ::closedir(folder);
    return names;
}

// A target in a folder: the folder must take new files, and an existing target must be a
// file we may replace, or a device or FIFO we write into. Folders already checked are in
// checkedFolders, with whether they are held in memory. existing, when given, names what the
// folder held when it was read: a target not among them is a new file.
DownloadTarget checkedTarget(const std::string& path, std::map<std::string, bool>& checkedFolders,
                             const std::unordered_set<std::string>* existing = nullptr) {
    const std::string dir = parentOf(path);
    struct stat st {};
    const bool maybe = !existing || existing->count(path.substr(path.rfind('/') + 1));
    if (maybe && ::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw UsageError(path + " is a folder");
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            if (::access(path.c_str(), W_OK) != 0) throw UsageError("cannot write to " + path + ": " + std::strerror(errno));
            return {.path = path, .inPlace = true};
        }
        if (!S_ISREG(st.st_mode)) throw UsageError(path + " is neither a file nor a device");
        if (::access(path.c_str(), W_OK) != 0) throw UsageError("cannot write to " + path + ": " + std::strerror(errno));
    }
    std::optional<mode_t> keptMode;
    struct stat own {};
    if (maybe && ::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode)) keptMode = own.st_mode & 0777;
    if (auto known = checkedFolders.find(dir); known != checkedFolders.end())
        return {.path = path, .inMemory = known->second, .keptMode = keptMode};
    if (!isDirectory(dir)) throw UsageError("no folder " + dir + " for " + path);
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw UsageError("cannot write into " + dir + ": " + std::strerror(errno));
    const bool inMemory = heldInMemory(dir);
    checkedFolders.emplace(dir, inMemory);
    return {.path = path, .inMemory = inMemory, .keptMode = keptMode};
}

std::string nameFor(const Remote& remote) {
    std::string name = remote.path.back() == '/' ? std::string() : remote.lastComponent();
    if (name.empty() || name == "." || name == "..")
        throw UsageError("no file name in " + remote.text + ": give -o FILE");
    return name;
}

mode_t creationMode() {
    // Read once, before any request runs: umask can only be read by setting it.
    static const mode_t mask = [] {
        mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return 0666 & ~mask;
}

}  // namespace

std::vector<DownloadTarget> planTargets(const std::vector<Remote>& remotes, const std::optional<std::string>& output) {
    creationMode();
    std::vector<DownloadTarget> targets;
    const bool several = remotes.size() > 1;
    if (output && *output == "-") {
        if (several) throw UsageError("-o - takes one URL");
        targets.push_back({.path = "-", .inPlace = true});
        return targets;
    }
    const bool intoFolder = !output || output->back() == '/' || isDirectory(*output);
    if (!intoFolder && several) throw UsageError("-o " + *output + " is one file; give a folder for several URLs");
    if (output && output->back() == '/' && !isDirectory(*output)) throw UsageError("no folder " + *output);
    std::set<std::string> seen;
    std::map<std::string, bool> checkedFolders;
    std::optional<std::unordered_set<std::string>> existing;
    if (intoFolder && remotes.size() >= 8) existing = namesIn(output.value_or("."), remotes.size());
    for (const auto& remote : remotes) {
        const std::string path = intoFolder ? joined(output.value_or("."), nameFor(remote)) : *output;
        if (!seen.insert(path).second) throw UsageError("two URLs would both be saved as " + path);
        targets.push_back(checkedTarget(path, checkedFolders, existing ? &*existing : nullptr));
    }
    return targets;
}

FileDownload::FileDownload(DownloadTarget target, std::optional<ByteRange> range, bool flush)
    : _target(std::move(target)), _range(range), _flush(flush) {}

FileDownload::~FileDownload() { _discard(); }

bool FileDownload::request(KVX_DAVRequest& request, int32_t statusCode) {
    // A server that ignores the range answers 200 with the whole body (mod_dav_svn): the
    // range is then taken out of it as it passes.
    const bool wanted = statusCode == 200 || (_range && statusCode == 206);
    if (!wanted) return false;
    if (statusCode == 206) {
        // The part must start where it was asked to; anything else would be misplaced bytes.
        const std::string value = responseHeader(request, KVX_DAVContentRangeHeader);
        if (value.rfind("bytes " + std::to_string(_range->first) + "-", 0) != 0) {
            request.setError(KVX__DAVError(KVX_DAVErrorUnexpectedStatus));
            return false;
        }
    }
    _discard();  // an earlier attempt's file, should there be one
    _bodyEnded = false;
    _cutFromWhole = _range && statusCode == 200;
    _bodySeen = 0;
    _written = 0;
    _flushed = 0;
    _gatheredLength = 0;
    return _open(request);
}

bool FileDownload::_open(KVX_DAVRequest& request) {
    if (_target.path == "-") {
        _fd = STDOUT_FILENO;
        return true;
    }
    if (_target.inPlace) {
        _fd = ::open(_target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    } else {
        // Beside the target, so the rename never crosses file systems; hidden and owner-only
        // while it is incomplete.
        auto slash = _target.path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : _target.path.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? _target.path : _target.path.substr(slash + 1);
        if (base.size() > 200) base.resize(200);
        std::string pattern = dir + "." + base + ".selvar-XXXXXX";
        _fd = makeRegisteredTemporaryFile(pattern);
        if (_fd >= 0) _temporary = std::move(pattern);
    }
    if (_fd < 0) {
        request.setError(localError(errno));
        return false;
    }
    return true;
}

void FileDownload::request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) {
    if (_fd < 0) return;
    if (!chunk) {
        // A whole body that ended before the range began holds none of it.
        if (_cutFromWhole && _bodySeen <= _range->first) {
            request.setError(KVX__DAVError(KVX_DAVErrorUnexpectedStatus));
            return;
        }
        const bool written = _writeGathered();
        _gathered.reset();  // a finished download is kept to the end of the command: not its 64 KiB
        if (!written) {
            request.setError(localError(errno));
            return;
        }
        _bodyEnded = true;
        return;
    }
    const uint8_t* bytes = chunk->bytes();
    size_t length = chunk->length();
    if (_cutFromWhole) {
        // The part of this chunk inside the range, the body's offset of its first byte at.
        const int64_t at = std::exchange(_bodySeen, _bodySeen + static_cast<int64_t>(length));
        const int64_t begin = std::max<int64_t>(_range->first - at, 0);
        const int64_t end = _range->last ? std::min<int64_t>(*_range->last + 1 - at, static_cast<int64_t>(length))
                                         : static_cast<int64_t>(length);
        if (end <= begin) return;
        bytes += begin;
        length = static_cast<size_t>(end - begin);
    }
    const bool gathers = !_temporary.empty() && length < kGather;
    // What was gathered goes out first, when this chunk goes out itself or does not fit.
    bool ok = (gathers && _gatheredLength + length <= kGather) || _writeGathered();
    if (ok && !gathers) {
        ok = _writeOut(bytes, length);
    } else if (ok) {
        if (!_gathered) _gathered = std::make_unique_for_overwrite<uint8_t[]>(kGather);
        std::memcpy(_gathered.get() + _gatheredLength, bytes, length);
        _gatheredLength += length;
        if (_gatheredLength == kGather) ok = _writeGathered();
    }
    if (!ok) request.setError(localError(errno));
}

bool FileDownload::_writeGathered() {
    const size_t length = std::exchange(_gatheredLength, 0);
    return length == 0 || _writeOut(_gathered.get(), length);
}

bool FileDownload::_writeOut(const uint8_t* bytes, size_t left) {
    while (left > 0) {
        ssize_t n = ::write(_fd, bytes, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        left -= static_cast<size_t>(n);
        _written += n;
    }
    // Start the disk writes as the body comes, so that the flush before the rename waits for
    // the last few megabytes only.
    if (_flush && !_temporary.empty() && _written - _flushed >= kFlushStep) {
        ::sync_file_range(_fd, _flushed, _written - _flushed, SYNC_FILE_RANGE_WRITE);
        _flushed = _written;
    }
    return true;
}

void FileDownload::finish(const KVX_DAVRequest& request) {
    if (_fd < 0) return;
    if (request.error() || !_bodyEnded) {
        _discard();
        return;
    }
    if (_temporary.empty()) {
        if (_fd != STDOUT_FILENO) ::close(_fd);
        _fd = -1;
        _completed = true;
        return;
    }
    if (::fchmod(_fd, _target.keptMode.value_or(creationMode())) != 0) {
        {
            std::lock_guard lock(_failureMutex);
            _localFailure = localError(errno);
        }
        _discard();
        return;
    }
    // The queue holds this object until the file is in place.
    auto self = std::static_pointer_cast<FileDownload>(shared_from_this());
    // A file system held in memory has no disk to flush to.
    CommitQueue::Item item{_fd, _flush && !_target.inMemory, _temporary, _target.path, [self](std::shared_ptr<KVX_AYError> failure) {
                               if (failure) {
                                   std::lock_guard lock(self->_failureMutex);
                                   self->_localFailure = std::move(failure);
                               } else {
                                   self->_completed = true;
                               }
                           }};
    _fd = -1;
    _temporary.clear();
    // Without a flush that can wait on a disk, the commit is a close and a rename: cheaper
    // here than waking a committing thread for it.
    if (!item.flush)
        CommitQueue::commit(item);
    else
        CommitQueue::shared().push(std::move(item));
}

std::shared_ptr<KVX_AYError> FileDownload::localFailure() const {
    std::lock_guard lock(_failureMutex);
    return _localFailure;
}

void FileDownload::_discard() {
    _gathered.reset();
    if (_fd >= 0 && _fd != STDOUT_FILENO) ::close(_fd);
    _fd = -1;
    if (!_temporary.empty()) removeRegisteredFile(_temporary);
    _temporary.clear();
}

// ---- CommitQueue -------------------------------------------------------------------------

namespace {

constexpr size_t kMostPending = 256;  // each holds a descriptor
constexpr size_t kThreads = 64;       // flushes at once: enough to share journal commits

}  // namespace

CommitQueue& CommitQueue::shared() {
    static CommitQueue* queue = new CommitQueue();  // its threads outlive main's statics
    return *queue;
}

void CommitQueue::push(Item item) {
    std::unique_lock lock(_mutex);
    _room.wait(lock, [&] { return _pending.size() < kMostPending; });
    _pending.push_back(std::move(item));
    if (_idle == 0 && _threads < kThreads) {
        ++_threads;
        std::thread([this] { _run(); }).detach();
        return;
    }
    lock.unlock();
    _work.notify_one();
}

void CommitQueue::drain() {
    std::unique_lock lock(_mutex);
    _room.wait(lock, [&] { return _pending.empty() && _busy == 0; });
}

void CommitQueue::_run() {
    std::unique_lock lock(_mutex);
    for (;;) {
        ++_idle;
        _work.wait(lock, [&] { return !_pending.empty(); });
        --_idle;
        Item item = std::move(_pending.front());
        _pending.pop_front();
        ++_busy;
        lock.unlock();
        commit(item);
        lock.lock();
        --_busy;
        _room.notify_all();
    }
}

void CommitQueue::commit(Item& item) {
    // The data reaches the disk before the name does, so even a crash of the machine never
    // shows a target that is short.
    int failure = (!item.flush || ::fsync(item.fd) == 0) ? 0 : errno;
    if (::close(item.fd) != 0 && !failure) failure = errno;
    if (!failure) failure = renameRegisteredFile(item.temporary, item.target);
    if (failure) removeRegisteredFile(item.temporary);
    item.done(failure ? localError(failure) : nullptr);
}
