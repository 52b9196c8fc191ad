/*
 * Writes values with an archiver, hands its archive to an unarchiver and compares what comes back,
 * once by key and once in sequence. The constructor flag picks the mode, and the reader learns it
 * from the archive itself. Sequential reads must use the same type strings in the same order as
 * the writes. The last case reads from archives that hold nothing usable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/Coder.h"
#include "platform/Value.h"
#include "support/ValuePrinting.h"

namespace {

// Nests an array, with an empty value inside it, in a dictionary, so the round trips cover
// containers as well as plain values.
const KVX_Dictionary info{{"k", KVX_Value("v")}, {"n", KVX_Value(KVX_Value::Array{KVX_Value(1), KVX_Value()})}};

TEST(CoderTest, KeyedArchiveReadsBackUnderTheSameKeys) {
    KVX_Archiver archiver(true);
    ASSERT_TRUE(archiver.allowsKeyedCoding());
    archiver.encodeInt32(std::numeric_limits<int32_t>::min(), "low");
    archiver.encodeInt32(-1, "minus");
    archiver.encodeObject(KVX_Value("text"), "text");
    archiver.encodeObject(KVX_Value(info), "info");
    archiver.encodeObject(KVX_Value(), "none");

    KVX_Unarchiver unarchiver(archiver.archive());
    ASSERT_TRUE(unarchiver.allowsKeyedCoding());
    EXPECT_EQ(unarchiver.decodeInt32ForKey("low"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(unarchiver.decodeInt32ForKey("minus"), -1);
    EXPECT_EQ(unarchiver.decodeObjectForKey("text"), KVX_Value("text"));
    EXPECT_EQ(unarchiver.decodeObjectForKey("info"), KVX_Value(info));
    // A stored empty value and a key never written both read as none, so a reader can't tell them
    // apart this way.
    EXPECT_TRUE(unarchiver.decodeObjectForKey("none").isNone());
    EXPECT_TRUE(unarchiver.decodeObjectForKey("never written").isNone());
    EXPECT_EQ(unarchiver.decodeInt32ForKey("never written"), 0);
}

TEST(CoderTest, SequentialArchiveReadsBackGroupsInOrder) {
    KVX_Archiver archiver(false);
    ASSERT_FALSE(archiver.allowsKeyedCoding());
    archiver.encodeValuesOfObjCTypes("i@@", {KVX_Value(-43), KVX_Value("first"), KVX_Value()});
    // 2^40 has its low 32 bits all zero, so narrowing it to an 'i' leaves 0.
    archiver.encodeValuesOfObjCTypes("@i", {KVX_Value(info), KVX_Value(int64_t{1} << 40)});

    KVX_Unarchiver unarchiver(archiver.archive());
    ASSERT_FALSE(unarchiver.allowsKeyedCoding());
    EXPECT_EQ(unarchiver.decodeValuesOfObjCTypes("i@@"),
              (std::vector<KVX_Value>{KVX_Value(-43), KVX_Value("first"), KVX_Value()}));
    // 'i' is 32 bits wide, in the archive as on the way back.
    EXPECT_EQ(unarchiver.decodeValuesOfObjCTypes("@i"), (std::vector<KVX_Value>{KVX_Value(info), KVX_Value(0)}));
    // Past the end every value is missing.
    EXPECT_EQ(unarchiver.decodeValuesOfObjCTypes("i@"), (std::vector<KVX_Value>{KVX_Value(0), KVX_Value()}));
}

TEST(CoderTest, EveryCoderHandsBackOneValuePerType) {
    struct Case {
        const char* name;
        KVX_Value archive;
    } cases[] = {
        {"empty sequential archive", KVX_Value(KVX_Value::Array{})},
        {"keyed archive read in sequence", KVX_Value(KVX_Dictionary{{"FxCode", KVX_Value(1)}})},
        {"no archive at all", KVX_Value()},
    };
    // The result keeps one slot per type character, 0 for 'i' and none for '@', so callers can
    // index it without checking its size first.
    const std::vector<KVX_Value> missing{KVX_Value(0), KVX_Value(), KVX_Value()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVX_Unarchiver unarchiver(c.archive);
        EXPECT_EQ(unarchiver.decodeValuesOfObjCTypes("i@@"), missing);
    }
    // An archiver asked to decode gives the same missing values.
    KVX_Archiver archiver(false);
    EXPECT_EQ(archiver.decodeValuesOfObjCTypes("i@@"), missing);
}

}  // namespace
