// Product files as the fake shop serves them: zips made by Info-ZIP and their published digests.
// Link OpenSSL::Crypto and tests/unpack/support.cpp.
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "../unpack/support.h"
#include "lib/util.h"

namespace manager::testing {

inline std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return hex_lower(digest);
}

// A zip of `files` made by Info-ZIP.
inline std::string make_zip(const std::map<std::string, std::string>& files) {
  unpack_test::TempDir dir;
  unpack_test::make_tree(dir / "tree", files);
  // The tool's own output file lands in its folder; it is no part of the product.
  EXPECT_EQ(unpack_test::run_tool(dir / "tree", {"zip", "-qr", (dir / "out.zip").string(), ".", "-x", ".tool-output"}),
            0);
  return unpack_test::read_file(dir / "out.zip");
}

}  // namespace manager::testing
