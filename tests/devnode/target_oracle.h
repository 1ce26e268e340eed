// The chain target a difficulty stands for, computed with OpenSSL's big
// numbers rather than the devnode's own 256-bit arithmetic.
#pragma once

#include <openssl/bn.h>

#include <array>
#include <cstdint>

namespace devnode_test {

// floor((2^256 - 1) / hashes), as 32 big-endian bytes.
inline std::array<std::uint8_t, 32> target_for(std::uint64_t hashes) {
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *top = BN_new();
  BIGNUM *divisor = BN_new();
  BIGNUM *quotient = BN_new();
  BN_one(top);
  BN_lshift(top, top, 256);
  BN_sub_word(top, 1);
  BN_set_word(divisor, hashes);
  BN_div(quotient, nullptr, top, divisor, ctx);
  std::array<std::uint8_t, 32> target{};
  BN_bn2binpad(quotient, target.data(), 32);
  BN_free(quotient);
  BN_free(divisor);
  BN_free(top);
  BN_CTX_free(ctx);
  return target;
}

}  // namespace devnode_test
