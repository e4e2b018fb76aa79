// Every kernel of the filter against the portable one, on the same inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "delta/delta_transpose.hpp"

namespace vesk::delta {
// Names the kernel in test output.
void PrintTo(const Kernel& kernel, std::ostream* out) {
    *out << kernel.name;
}
}  // namespace vesk::delta

namespace {

using vesk::delta::Kernel;
using vesk::delta::Transform;

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t len, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(len);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

constexpr std::uint8_t kGuard = 0xA5;

// Runs `transform` on `input` placed at in_offset of a buffer of exactly
// in_offset + len bytes (so a sanitizer sees any read outside it), into a
// buffer with guard bytes around the len output bytes at out_offset. Fails
// the test if a guard byte changed; returns the len output bytes.
Bytes run_at(Transform transform, const Bytes& input, std::size_t in_offset,
             std::size_t out_offset) {
    const std::size_t len = input.size();
    Bytes in_buffer(in_offset);
    in_buffer.insert(in_buffer.end(), input.begin(), input.end());
    constexpr std::size_t kGuardBytes = 64;
    Bytes out_buffer(out_offset + len + kGuardBytes, kGuard);
    transform(in_buffer.data() + in_offset, len, out_buffer.data() + out_offset);
    for (std::size_t i = 0; i < out_offset; ++i) {
        EXPECT_EQ(out_buffer[i], kGuard) << "byte written before output, len " << len;
    }
    for (std::size_t i = out_offset + len; i < out_buffer.size(); ++i) {
        EXPECT_EQ(out_buffer[i], kGuard) << "byte written past output, len " << len;
    }
    return Bytes(out_buffer.begin() + out_offset, out_buffer.begin() + out_offset + len);
}

class DeltaKernelTest : public ::testing::TestWithParam<Kernel> {
  protected:
    void SetUp() override {
        if (!GetParam().supported) GTEST_SKIP() << GetParam().name << " not supported by this CPU";
    }
};

// Every length 0 to 300 covers empty input, inputs below one vector block and
// every remainder after whole blocks, with and without trailing bytes; every
// pair of pointer offsets 0 to 7 covers every misalignment of either buffer.
TEST_P(DeltaKernelTest, MatchesPortableForEverySmallLengthAndAlignment) {
    const Kernel& kernel = GetParam();
    const Kernel& portable = vesk::delta::kernels()[0];
    for (std::size_t len = 0; len <= 300; ++len) {
        const Bytes input = random_bytes(len, static_cast<std::uint32_t>(len));
        const Bytes forward_expected = run_at(portable.forward, input, 0, 0);
        const Bytes inverse_expected = run_at(portable.inverse, input, 0, 0);
        for (std::size_t in_offset = 0; in_offset < 8; ++in_offset) {
            for (std::size_t out_offset = 0; out_offset < 8; ++out_offset) {
                ASSERT_EQ(run_at(kernel.forward, input, in_offset, out_offset), forward_expected)
                    << "forward, len " << len << ", offsets " << in_offset << "/" << out_offset;
                ASSERT_EQ(run_at(kernel.inverse, input, in_offset, out_offset), inverse_expected)
                    << "inverse, len " << len << ", offsets " << in_offset << "/" << out_offset;
            }
        }
    }
}

TEST_P(DeltaKernelTest, MatchesPortableOnLargeLengths) {
    const Kernel& kernel = GetParam();
    const Kernel& portable = vesk::delta::kernels()[0];
    for (const std::size_t len : {std::size_t{4096}, std::size_t{65537}, std::size_t{1} << 20,
                                  (std::size_t{3} << 20) + 7}) {
        const Bytes input = random_bytes(len, static_cast<std::uint32_t>(len));
        EXPECT_EQ(run_at(kernel.forward, input, 3, 5), run_at(portable.forward, input, 0, 0))
            << "forward, len " << len;
        EXPECT_EQ(run_at(kernel.inverse, input, 5, 3), run_at(portable.inverse, input, 0, 0))
            << "inverse, len " << len;
    }
}

// Each direction undoes the other, on lengths that end inside and after
// vector blocks.
TEST_P(DeltaKernelTest, DirectionsInvertEachOther) {
    const Kernel& kernel = GetParam();
    for (const std::size_t len : {std::size_t{0}, std::size_t{3}, std::size_t{131},
                                  std::size_t{1027}, std::size_t{100002}}) {
        const Bytes input = random_bytes(len, static_cast<std::uint32_t>(len) + 7);
        EXPECT_EQ(run_at(kernel.inverse, run_at(kernel.forward, input, 1, 2), 3, 0), input)
            << "inverse(forward(x)), len " << len;
        EXPECT_EQ(run_at(kernel.forward, run_at(kernel.inverse, input, 2, 1), 0, 3), input)
            << "forward(inverse(x)), len " << len;
    }
}

// A known answer that does not lean on the portable kernel: the words
// 100, 101, ... 399 differ by one, so plane 0 is 0x64 then 299 ones and the
// other planes are zero; the two trailing bytes stay as they are.
TEST_P(DeltaKernelTest, CountingWordsGiveOnesInTheLowPlane) {
    const Kernel& kernel = GetParam();
    constexpr std::size_t kWords = 300;
    Bytes words(4 * kWords + 2, 0);
    for (std::uint32_t i = 0; i < kWords; ++i) {
        const std::uint32_t word = 100 + i;
        words[4 * i] = static_cast<std::uint8_t>(word);
        words[4 * i + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    words[4 * kWords] = 0xAA;
    words[4 * kWords + 1] = 0xBB;
    Bytes transposed(words.size(), 0);
    transposed[0] = 0x64;
    for (std::size_t i = 1; i < kWords; ++i) transposed[i] = 1;
    transposed[4 * kWords] = 0xAA;
    transposed[4 * kWords + 1] = 0xBB;

    EXPECT_EQ(run_at(kernel.forward, words, 0, 0), transposed);
    EXPECT_EQ(run_at(kernel.inverse, transposed, 0, 0), words);
}

// Differences and sums wrap modulo 2^32 inside the vector lanes too.
TEST_P(DeltaKernelTest, WrapsAroundInEveryPosition) {
    const Kernel& kernel = GetParam();
    const Kernel& portable = vesk::delta::kernels()[0];
    Bytes words(4 * 257);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Alternating 0xFFFFFFFF and 0, then a descending run.
        words[i] = i < 4 * 128 ? static_cast<std::uint8_t>((i / 4) % 2 == 0 ? 0xFF : 0)
                               : static_cast<std::uint8_t>(255 - i / 4);
    }
    EXPECT_EQ(run_at(kernel.forward, words, 0, 0), run_at(portable.forward, words, 0, 0));
    EXPECT_EQ(run_at(kernel.inverse, words, 0, 0), run_at(portable.inverse, words, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(AllKernels, DeltaKernelTest,
                         ::testing::ValuesIn(vesk::delta::kernels().begin(),
                                             vesk::delta::kernels().end()),
                         [](const ::testing::TestParamInfo<Kernel>& info) {
                             return std::string(info.param.name);
                         });

TEST(DeltaKernelTable, PortableComesFirstAndChosenKernelsAreSupported) {
    const auto all = vesk::delta::kernels();
    ASSERT_FALSE(all.empty());
    EXPECT_STREQ(all[0].name, "portable");
    EXPECT_TRUE(all[0].supported);
    EXPECT_TRUE(vesk::delta::forward_kernel().supported);
    EXPECT_TRUE(vesk::delta::inverse_kernel().supported);
}

TEST(DeltaKernelTable, DispatchedFunctionsAgreeWithPortable) {
    const Bytes input = random_bytes(4099, 11);
    EXPECT_EQ(run_at(vesk::delta::delta_transpose, input, 1, 0),
              run_at(vesk::delta::delta_transpose_portable, input, 0, 0));
    EXPECT_EQ(run_at(vesk::delta::inverse_delta_transpose, input, 0, 1),
              run_at(vesk::delta::inverse_delta_transpose_portable, input, 0, 0));
}

}  // namespace
