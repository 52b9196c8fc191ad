// Downloads that go to a temporary file instead of memory, and the data object that hands the
// file's contents out as mapped memory.
//
// KVX__QZDAVGetToFileReader writes every chunk of an answer's body (whatever its status)
// straight to a new temporary file, made exclusively and readable by its owner only, named
// with the process's prefix (KVX__tempFilePrefix) in $TMPDIR, or "/tmp" when that is not set.
// When no file can be made, the body is kept in memory by a KVX__QZDAVDataReader instead.
// data() hands out one KVX_QZDataFromFile for the file and brings that same object up to date
// at every later call, so it can be taken before the download has ended.
//
// KVX_QZDataFromFile maps the whole file. reinitialize() maps it again; earlier mappings stay
// valid until the object is destroyed, so bytes taken before stay readable. Destroying it
// deletes the file. Destroying only the reader closes the file and leaves it.
//
// Threads. A reader is used by the thread that runs its request. reinitialize() is
// serialised; bytes() and length() take no lock, so a thread reading while another calls
// reinitialize() should take currentData() once and read both from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dav/DAVRequest.h"
#include "platform/Data.h"
#include "platform/Object.h"

class KVX__QZDAVDataReader;

// ".QZ_<pid>:<seconds>l:" ('.QZ_512:1100000000l:'); a new text at each call.
[[nodiscard]] std::string KVX__tempFilePrefix();

// The folder temporary files go in: $TMPDIR when it is set and not empty, else "/tmp".
[[nodiscard]] std::string KVX__temporaryDirectory();

class KVX_QZDataFromFile : public KVX_Data {
public:
    // Maps the file's whole current contents: an empty file gives an empty buffer, a missing
    // or unreadable one no buffer (bytes() none, length() 0). The object owns the file: its
    // destruction deletes it.
    [[nodiscard]] static std::shared_ptr<KVX_QZDataFromFile> dataWithLocalFile(const std::string& path);
    // Unmaps every mapping and deletes the file (failures ignored).
    ~KVX_QZDataFromFile() override;

    // Maps the file again when it has grown, keeping the earlier mapping alive; nothing when
    // there is no mapping, the length is unchanged or the file can no longer be mapped.
    void reinitialize();

    const uint8_t* bytes() const override;
    size_t length() const override;
    // The current mapping, one consistent bytes-and-length pair; none without one.
    [[nodiscard]] std::shared_ptr<const KVX_Data> currentData() const;
    const std::string& localPath() const { return _localPath; }
    std::string description() const override;

protected:
    KVX_QZDataFromFile() = default;
    [[nodiscard]] bool initWithLocalFile(const std::string& path);

private:
    std::shared_ptr<const KVX_Data> _embeddedData;   // written under _dataLock
    std::atomic<const KVX_Data*> _current{nullptr};  // _embeddedData, for the lock-free readers
    std::vector<std::shared_ptr<const KVX_Data>> _previousData;
    std::string _localPath;
    mutable std::mutex _dataLock;
};

class KVX__QZDAVGetToFileReader : public KVX_Object, public DAVResponseBodyReader {
public:
    // Makes the temporary file (25 tries), or the in-memory fallback. The source path (the
    // URI being downloaded) is not used.
    [[nodiscard]] static std::shared_ptr<KVX__QZDAVGetToFileReader> readerWithSourcePath(std::string_view sourcePath);
    // Closes the file; does not delete it.
    ~KVX__QZDAVGetToFileReader() override;

    // request:acceptResponseWithHTTPStatusCode: every status.
    bool request(KVX_DAVRequest& request, int32_t statusCode) override;
    // request:readResponseBody: writes the chunk to the file; a failed write sets the
    // request's error to KVX_AYPOSIXErrorDomain and the errno. None (the end) closes the file.
    void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) override;
    // Written to the file at once; the in-memory fallback keeps its chunks.
    bool usesChunksInPassing() const override { return !_standardReader; }

    // The downloaded data: the file's data object (the same one at every call, refreshed), or
    // the fallback's data; none when there is nothing to hand out.
    [[nodiscard]] std::shared_ptr<const KVX_Data> data();
    const std::shared_ptr<KVX_QZDataFromFile>& mappedData() const { return _mappedData; }
    // None when no file could be made.
    const std::optional<std::string>& localPath() const { return _localPath; }

protected:
    KVX__QZDAVGetToFileReader() = default;
    [[nodiscard]] bool initWithSourcePath(std::string_view sourcePath);

private:
    static const std::string& tempPrefix();
    void _closeFile();

    std::optional<std::string> _localPath;
    int _fileDescriptor = -1;
    std::shared_ptr<KVX__QZDAVDataReader> _standardReader;
    std::shared_ptr<KVX_QZDataFromFile> _mappedData;
};
