// Helpers of the member-layer tests: a delegate that records outcomes, and one line for a value.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/Value.h"
#include "qz/QZTransaction.h"

namespace kvxtest {

// Records each outcome by transaction identifier, and the thread that heard the last one;
// fails the test when one is told twice. Used from the creating thread only.
class Outcomes : public KVX_QZTransactionDelegate {
public:
    void transactionSuccessful(const std::shared_ptr<KVX_QZTransaction>& t) override { told(t, true); }
    void transactionHadError(const std::shared_ptr<KVX_QZTransaction>& t) override { told(t, false); }
    std::map<std::string, bool> succeeded;  // identifier -> told as a success
    std::thread::id thread;

private:
    void told(const std::shared_ptr<KVX_QZTransaction>& t, bool ok) {
        EXPECT_EQ(succeeded.count(t->identifier()), 0u) << "told twice";
        succeeded[t->identifier()] = ok;
        thread = std::this_thread::get_id();
    }
};

// One line for a result, so a table compares whole outcomes: none, 12, 'text', [a,b].
inline std::string render(const KVX_Value& v) {
    if (v.isNone()) return "none";
    if (auto i = v.integer()) return std::to_string(*i);
    if (auto s = v.string()) return "'" + *s + "'";
    if (auto a = v.array()) {
        std::string out = "[";
        for (size_t k = 0; k < a->size(); ++k) out += (k ? "," : "") + render((*a)[k]);
        return out + "]";
    }
    return "?" + v.description();
}

}  // namespace kvxtest
