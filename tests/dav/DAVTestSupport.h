// Helpers for the session and request-engine tests: running a request synchronously or on
// the pool, readers that record what they get, and a delegate that keeps every notification.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dav/DAVRequest.h"
#include "dav/DAVSession.h"
#include "platform/Data.h"
#include "support/AsyncTestSupport.h"
#include "support/ScriptedServer.h"
#include "support/ServerEnv.h"

namespace kvxtest {

// "domain code", or "none".
inline std::string errorText(const std::shared_ptr<KVX_AYError>& error) {
    return error ? error->domain() + " " + std::to_string(error->code()) : "none";
}

inline std::shared_ptr<KVX_DAVSession> sessionFor(const ScriptedServer& server) {
    return KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", server.port());
}

// Keeps the body it is given and counts the ends; accepts the listed statuses (all when empty).
class RecordingReader : public DAVResponseBodyReader {
public:
    explicit RecordingReader(std::vector<int32_t> accepted = {}) : accepted_(std::move(accepted)) {}
    bool request(KVX_DAVRequest&, int32_t status) override {
        offered.push_back(status);
        return accepted_.empty() || std::find(accepted_.begin(), accepted_.end(), status) != accepted_.end();
    }
    void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) override {
        if (!chunk) {
            ++ends;
            return;
        }
        body += chunk->stringView();
        chunkSizes.push_back(chunk->length());
        if (failOnChunk) request.setError(KVX_AYError::errorWithDomain("TestReaderDomain", 7, std::nullopt));
    }
    std::vector<int32_t> offered;
    std::string body;
    std::vector<size_t> chunkSizes;
    int ends = 0;
    bool failOnChunk = false;

private:
    std::vector<int32_t> accepted_;
};

// Keeps every notification with its information, in the order heard; with names in wanted,
// it asks for those alone.
class NotificationLog : public AYNotificationDelegate {
public:
    bool wantsNotificationNamed(const std::string& name) const override {
        return wanted.empty() || wanted.count(name) > 0;
    }
    void operation(const std::shared_ptr<KVX_AYOperation>&, const std::shared_ptr<KVX_Notification>& n) override {
        {
            std::lock_guard lock(mutex_);
            all_.push_back(n);
        }
        if (n->name() == KVX_AYOperationEndedNotification) ended.add();
    }
    std::vector<std::shared_ptr<KVX_Notification>> named(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<KVX_Notification>> out;
        for (auto& n : all_)
            if (n->name() == name) out.push_back(n);
        return out;
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& n : all_) out.push_back(n->name());
        return out;
    }
    Counter ended;
    std::set<std::string> wanted;  // set before the request runs

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<KVX_Notification>> all_;
};

enum class Dispatch { Direct, OnPool };

inline std::string dispatchName(const ::testing::TestParamInfo<Dispatch>& info) {
    return info.param == Dispatch::Direct ? "Direct" : "OnPool";
}

// Runs a request in the calling thread (direct) or on the pool (async proxy) and returns once
// it has ended and, on the pool, once the pool has let go of it. Every notification lands in log.
inline void runRequest(Dispatch how, const std::shared_ptr<KVX_DAVRequest>& request,
                       const std::shared_ptr<NotificationLog>& log = std::make_shared<NotificationLog>()) {
    request->setNotificationDelegate(log);
    if (how == Dispatch::Direct) {
        request->dispatch();
    } else {
        request->async()->call(&KVX_DAVRequest::dispatch);
        ASSERT_TRUE(log->ended.waitFor(1)) << "the request did not end";
        ASSERT_TRUE(waitForIdlePool());
    }
    EXPECT_TRUE(request->operationEnded());
    EXPECT_EQ(log->ended.value(), 1) << "ended exactly once";
}

// Fixture of the tests that run alike both ways. Each ends by proving that nothing was left
// behind: the pool idle, and no source of a stream left in this thread's loop.
class DAVBothWays : public ::testing::TestWithParam<Dispatch> {
protected:
    void SetUp() override {
        KVX_AYOperation::_initCurrentThread();  // what a direct run would do; the port counts
        sourcesBefore_ = KVX_RunLoop::currentRunLoop()->sourceCount(KVX_AYOperationRunLoopMode);
    }
    void TearDown() override {
        EXPECT_TRUE(waitForIdlePool());
        EXPECT_EQ(KVX_RunLoop::currentRunLoop()->sourceCount(KVX_AYOperationRunLoopMode), sourcesBefore_);
    }
    void run(const std::shared_ptr<KVX_DAVRequest>& request,
             const std::shared_ptr<NotificationLog>& log = std::make_shared<NotificationLog>()) {
        runRequest(GetParam(), request, log);
    }

private:
    size_t sourcesBefore_ = 0;
};

}  // namespace kvxtest
