/*
 * Checks the little-endian load and store helpers against fixed byte patterns, then the short copy
 * and compare helpers at each length from 0 to 64. Guard bytes on both sides of the range show a
 * write or a comparison that strays outside it.
 */
#include "common/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>

namespace vesk {
namespace {

TEST(LittleEndian, LoadsAndStoresInByteOrder) {
    const std::array<std::uint8_t, 8> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
    EXPECT_EQ(load_le64(bytes.data()), 0xF807060504030201u);
    EXPECT_EQ(load_le32(bytes.data() + 4), 0xF8070605u);
    std::array<std::uint8_t, 4> stored{};
    store_le32(stored.data(), 0xA1B2C3D4u);
    EXPECT_EQ(stored, (std::array<std::uint8_t, 4>{0xD4, 0xC3, 0xB2, 0xA1}));
}

// Every length a token or short run can have: each byte of the string takes
// part, and nothing outside it is written or compared.
TEST(ShortStrings, CopyAndCompareCoverExactlyTheLength) {
    // At length 64 the range ends at byte 72, which leaves eight guard bytes behind it as well as
    // the eight in front.
    constexpr std::size_t kGuard = 8;
    std::array<std::uint8_t, 80> source{};
    // Values run from 1 to 80, so no source byte equals the 0xEE fill and an uncopied byte cannot
    // pass for a copied one.
    std::iota(source.begin(), source.end(), std::uint8_t{1});
    for (std::size_t length = 0; length <= 64; ++length) {
        std::array<std::uint8_t, 80> target;
        target.fill(0xEE);
        copy_short(target.data() + kGuard, source.data() + kGuard, length);
        for (std::size_t i = 0; i < target.size(); ++i) {
            const bool inside = i >= kGuard && i < kGuard + length;
            ASSERT_EQ(target[i], inside ? source[i] : 0xEE) << "length " << length << " byte " << i;
        }
        ASSERT_TRUE(equal_short(target.data() + kGuard, source.data() + kGuard, length));
        for (std::size_t at = 0; at < length; ++at) {
            std::array<std::uint8_t, 80> changed = source;
            changed[kGuard + at] ^= 0x40;
            ASSERT_FALSE(equal_short(changed.data() + kGuard, source.data() + kGuard, length))
                << "length " << length << " differing at " << at;
        }
        // A difference just outside either end does not count.
        std::array<std::uint8_t, 80> outside = source;
        // At length 0 these two flips hit bytes 7 and 8, so the compare must look at nothing.
        outside[kGuard - 1] ^= 0x40;
        outside[kGuard + length] ^= 0x40;
        ASSERT_TRUE(equal_short(outside.data() + kGuard, source.data() + kGuard, length));
    }
}

}  // namespace
}  // namespace vesk
