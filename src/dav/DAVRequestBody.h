// Request bodies read as they are sent, for bodies too large to hold in memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Object.h"

// A body read in order from its first byte. Called in the request's thread while the request
// is sent; each attempt (a redirect, an answered challenge, a dead reused connection) sends
// the body again from the start after rewind().
class DAVRequestBodySource {
public:
    virtual ~DAVRequestBodySource() = default;
    // The body's length in bytes, sent as Content-Length; read once per attempt.
    virtual int64_t length() const = 0;
    // Back to the first byte; false when the body cannot be read again (the attempt then fails).
    virtual bool rewind() = 0;
    // Up to length bytes from the current position: the count, 0 only past the last byte,
    // negative on a failure (the request then fails).
    virtual ssize_t read(uint8_t* buffer, size_t length) = 0;
};

// A file's bytes, read with pread as they are sent. The file is opened when the source is made
// and its length taken then; a file that shrinks meanwhile fails the request, never sends less.
class KVX_DAVFileBodySource : public KVX_Object, public DAVRequestBodySource {
public:
    // None when the file cannot be opened or is not a regular file.
    [[nodiscard]] static std::shared_ptr<KVX_DAVFileBodySource> sourceWithPath(const std::string& path);
    ~KVX_DAVFileBodySource() override;

    int64_t length() const override { return length_; }
    bool rewind() override;
    ssize_t read(uint8_t* buffer, size_t length) override;
    std::string description() const override;

private:
    KVX_DAVFileBodySource() = default;
    std::string path_;
    int fd_ = -1;
    int64_t length_ = 0;
    int64_t offset_ = 0;
};
