#include "platform/Base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace {

struct BIOFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};

}  // namespace

std::string KVX_base64Encode(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    BIO* sink = BIO_new(BIO_s_mem());
    if (!sink) return {};
    BIO* filter = BIO_new(BIO_f_base64());
    if (!filter) {
        BIO_free(sink);
        return {};
    }
    // The filter breaks its output into 64-character lines unless told not to.
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    std::unique_ptr<BIO, BIOFree> chain(BIO_push(filter, sink));

    // BIO_write takes an int, so feed very large inputs in pieces; the filter keeps
    // the partial group between writes.
    size_t offset = 0;
    while (offset < bytes.size()) {
        int piece = static_cast<int>(std::min<size_t>(bytes.size() - offset, INT_MAX / 2));
        int written = BIO_write(chain.get(), bytes.data() + offset, piece);
        if (written <= 0) return {};
        offset += static_cast<size_t>(written);
    }
    if (BIO_flush(chain.get()) != 1) return {};

    char* text = nullptr;
    long length = BIO_get_mem_data(sink, &text);
    if (length <= 0 || !text) return {};
    std::string out(text, static_cast<size_t>(length));
    // Belt and braces: some OpenSSL versions still end the text with a newline.
    std::erase_if(out, [](char c) { return c == '\n' || c == '\r'; });
    return out;
}

std::string KVX_base64Encode(std::string_view text) {
    return KVX_base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
