// What a transaction asks of a request that keeps its answer's body (the online-disk GET and
// POST requests): the body as data.
#pragma once

#include <memory>

#include "platform/Data.h"

class KVX_QZRequestData {
public:
    virtual ~KVX_QZRequestData() = default;
    // The answer's body, or none when there is none (yet). May raise; callers catch.
    [[nodiscard]] virtual std::shared_ptr<const KVX_Data> data() = 0;
};
