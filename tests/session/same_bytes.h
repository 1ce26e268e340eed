// Byte strings of the session tests, a megabyte long at times, compared by
// their first difference rather than a dump of both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace session_test {

inline ::testing::AssertionResult same_bytes(const std::vector<uint8_t> &actual,
                                             const std::vector<uint8_t> &expected) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "length " << actual.size() << ", expected " << expected.size();
    }
    for (size_t i = 0; i < actual.size(); i++) {
        if (actual[i] != expected[i]) {
            return ::testing::AssertionFailure()
                   << "byte " << i << " is " << int(actual[i]) << ", expected " << int(expected[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace session_test
