// Downloads that never leave a partial or corrupt file at their target. The body goes into a
// temporary file beside the target, made exclusively and owner-only; only after a complete
// accepted answer is it flushed to disk and renamed over the target in one step. Any failure
// (an error status, a cut connection, a full disk, a signal) removes the temporary file and
// leaves an existing target as it was.
//
// Standard output, devices (/dev/null) and FIFOs cannot be replaced: they are written in place.
//
// Complete files are put in place by a few background threads (CommitQueue): each flushes a
// file to disk (fsync; --no-sync leaves that to the system), then renames it over its target. The next download runs meanwhile, and
// the flushes of many small files overlap, so they share the file system's journal commits
// instead of waiting for one each. When no flush can wait on a disk (--no-sync, or a file
// system held in memory such as tmpfs), the request's own thread commits the file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Options.h"
#include "async/AYError.h"
#include "dav/DAVRequest.h"
#include "platform/Object.h"

struct DownloadTarget {
    std::string path;     // "-" for standard output
    bool inPlace = false;  // standard output, a device or a FIFO: written directly
    bool inMemory = false;  // in a file system held in memory (tmpfs): fsync returns at once
    // The permissions of the file it replaces, which the download keeps (a private file stays
    // private); none for a new file, which gets the umask's. A symbolic link is replaced by the
    // file, never written through: a link planted in a shared folder must not redirect it.
    std::optional<mode_t> keptMode = std::nullopt;
};

// Where each URL goes: -o FILE (one URL only), -o DIR (an existing folder, or a name ending
// in "/"), "-o -" (standard output, one URL only), else the current folder; in a folder under
// the URL's last path component. Throws UsageError for a URL without a usable name, a folder
// that is missing or not writable, an unwritable target, or two URLs with one target.
std::vector<DownloadTarget> planTargets(const std::vector<Remote>& remotes, const std::optional<std::string>& output);

// The body reader of one GET. Accepts the statuses given (200, or 206 for a range) and writes
// each chunk as it comes, of a 200 to a range only the range's bytes; the request's thread
// calls it, then finish().
class FileDownload : public KVX_Object, public DAVResponseBodyReader {
public:
    // flush: the file reaches the disk (fsync) before it is renamed into place.
    FileDownload(DownloadTarget target, std::optional<ByteRange> range, bool flush = true);
    ~FileDownload() override;

    bool request(KVX_DAVRequest& request, int32_t statusCode) override;
    void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) override;
    bool usesChunksInPassing() const override { return true; }  // written out at once

    // Once the request has ended, in its thread: hands the file to CommitQueue when the
    // request ended without an error and the whole accepted body was written; removes it
    // otherwise.
    void finish(const KVX_DAVRequest& request);

    const DownloadTarget& target() const { return _target; }
    // After CommitQueue::shared().drain(): whether the target now holds the body, and the
    // local failure that kept it from doing so.
    bool completed() const { return _completed; }
    std::shared_ptr<KVX_AYError> localFailure() const;
    int64_t bytesWritten() const { return _written; }

private:
    bool _open(KVX_DAVRequest& request);
    void _discard();
    // Writes bytes to the file; false (errno set) when it cannot.
    bool _writeOut(const uint8_t* bytes, size_t length);
    // The bytes gathered in _gathered go out.
    bool _writeGathered();

    DownloadTarget _target;
    std::optional<ByteRange> _range;
    bool _cutFromWhole = false;  // a range asked for, the whole body sent
    int64_t _bodySeen = 0;       // bytes of such a body so far
    bool _flush = true;
    std::string _temporary;  // "" when writing in place
    int _fd = -1;
    bool _bodyEnded = false;
    std::atomic<bool> _completed{false};
    mutable std::mutex _failureMutex;
    std::shared_ptr<KVX_AYError> _localFailure;
    std::atomic<int64_t> _written{0};
    int64_t _flushed = 0;  // bytes whose writing to disk was started
    static constexpr int64_t kFlushStep = 8 << 20;
    // Small chunks (a TLS record each, 8-16 KiB, as a body comes straight from the transfer)
    // are gathered into one write of up to kGather bytes for a temporary file; a large chunk
    // goes out as it is, and a file written in place (standard output, a FIFO) gets every
    // chunk at once.
    static constexpr size_t kGather = 64 * 1024;
    std::unique_ptr<uint8_t[]> _gathered;
    size_t _gatheredLength = 0;
};

class CommitQueue {
public:
    static CommitQueue& shared();

    struct Item {
        int fd;                 // the temporary file, open; closed here
        bool flush;             // fsync before the rename
        std::string temporary;  // registered with Signals.h
        std::string target;
        std::function<void(std::shared_ptr<KVX_AYError>)> done;  // in the committing thread
    };
    // Queues the file; waits while a great many are queued already (each holds a descriptor).
    void push(Item item);
    // Returns once everything pushed so far has been committed or removed.
    void drain();
    // Commits the item in the calling thread: fsync (when asked), close, rename; then done.
    static void commit(Item& item);

private:
    CommitQueue() = default;
    void _run();

    std::mutex _mutex;
    std::condition_variable _work;  // an item was queued (the threads wait)
    std::condition_variable _room;  // an item was taken or done (pushers and drain wait)
    std::deque<Item> _pending;
    size_t _busy = 0;     // items taken by a thread and not done yet
    size_t _threads = 0;  // started, at most kThreads
    size_t _idle = 0;     // threads waiting for an item
};
