// A multistatus body of 10,000 responses (about 3 MB, as a folder listing with the common
// properties answers) parsed into response objects, beside a bare expat pass over the same
// bytes that builds nothing. Counters: the body's size, and the memory the parsed result keeps
// (heap in use after parsing, less before) per byte of body.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>

#include <memory>
#include <string>

#include "dav/DAVMultiStatusBodyReader.h"
#include "dav/DAVRequest.h"
#include "dav/DAVSession.h"
#include "platform/Data.h"

namespace {

constexpr int kResponses = 10'000;

std::string multistatusBody() {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
    for (int i = 0; i < kResponses; ++i) {
        body += "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">\n"
                "<D:href>/dav/folder/file%20number%20" + std::to_string(i) + ".txt</D:href>\n"
                "<D:propstat>\n<D:prop>\n"
                "<lp1:getlastmodified>Tue, 22 Dec 2026 16:34:49 GMT</lp1:getlastmodified>\n"
                "<lp1:getcontentlength>" + std::to_string(1000 + i) + "</lp1:getcontentlength>\n"
                "<D:getcontenttype>text/plain</D:getcontenttype>\n"
                "<D:lockdiscovery/>\n<lp1:resourcetype/>\n"
                "<D:displayname>file number " + std::to_string(i) + ".txt</D:displayname>\n"
                "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n";
    }
    body += "</D:multistatus>\n";
    return body;
}

const std::string& body() {
    static const std::string text = multistatusBody();
    return text;
}

size_t heapInUse() { return mallinfo2().uordblks; }

// The body handed to the reader in 64 KiB chunks, as the request engine hands it over.
void MultiStatusParse_ours(benchmark::State& state) {
    auto session = KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", 80);
    auto request = KVX_DAVRequest::requestWithSession(session, "PROPFIND", "/dav/folder/");
    size_t kept = 0;
    for (auto _ : state) {
        size_t before = heapInUse();
        auto reader = KVX_DAVMultiStatusBodyReader::propFindBodyReader();
        reader->request(*request, 207);
        for (size_t at = 0; at < body().size(); at += 65536) {
            size_t n = std::min<size_t>(65536, body().size() - at);
            reader->request(*request, KVX_Data::dataWithBytes(body().data() + at, n));
        }
        reader->request(*request, std::shared_ptr<const KVX_Data>());
        if (!reader->responses() || reader->responses()->size() != kResponses) state.SkipWithError("wrong count");
        kept = heapInUse() - before;
        benchmark::DoNotOptimize(reader);
    }
    state.counters["body_mib"] = static_cast<double>(body().size()) / (1 << 20);
    state.counters["result_per_body_byte"] = static_cast<double>(kept) / static_cast<double>(body().size());
}

void onStart(void*, const XML_Char*, const XML_Char**) {}
void onEnd(void*, const XML_Char*) {}
void onText(void*, const XML_Char*, int) {}

void MultiStatusParse_baseline(benchmark::State& state) {
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreateNS(nullptr, '\0');
        XML_SetElementHandler(parser, onStart, onEnd);
        XML_SetCharacterDataHandler(parser, onText);
        if (XML_Parse(parser, body().data(), static_cast<int>(body().size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat failed");
        XML_ParserFree(parser);
    }
    state.counters["body_mib"] = static_cast<double>(body().size()) / (1 << 20);
}

}  // namespace

BENCHMARK(MultiStatusParse_ours)->Name("MultiStatusParse/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MultiStatusParse_baseline)->Name("MultiStatusParse/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
