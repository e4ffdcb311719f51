// The compiled-in trust anchors are exactly the public set of the build
// machine's ca-certificates package: same count, same certificates. A
// certificate an administrator added to the machine's own store must never
// be compiled in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "conn/tls/settings.hpp"

namespace {

constexpr const char* kPublicRootsDir = "/usr/share/ca-certificates/mozilla";

// SHA-256 fingerprints (hex) of every certificate in a PEM text, in order.
std::vector<std::string> fingerprints(std::string_view pem) {
  std::vector<std::string> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), digest, &len);
    X509_free(cert);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 0xF];
    }
    out.push_back(std::move(hex));
  }
  return out;
}

TEST(PublicRoots, AreExactlyThePublicSetOnDisk) {
  std::multiset<std::string> on_disk;
  for (const auto& entry : std::filesystem::directory_iterator(kPublicRootsDir)) {
    if (entry.path().extension() != ".crt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto found = fingerprints(pem);
    ASSERT_EQ(found.size(), 1u) << entry.path();
    on_disk.insert(found.front());
  }
  ASSERT_GT(on_disk.size(), 100u);

  const auto embedded_list = fingerprints(ferrows::conn::public_roots_pem());
  const std::multiset<std::string> embedded(embedded_list.begin(), embedded_list.end());
  EXPECT_EQ(embedded.size(), on_disk.size());

  std::vector<std::string> extra;
  std::set_difference(embedded.begin(), embedded.end(), on_disk.begin(), on_disk.end(), std::back_inserter(extra));
  std::vector<std::string> missing;
  std::set_difference(on_disk.begin(), on_disk.end(), embedded.begin(), embedded.end(), std::back_inserter(missing));
  EXPECT_TRUE(extra.empty()) << "compiled in but not public, first: " << extra.front();
  EXPECT_TRUE(missing.empty()) << "public but not compiled in, first: " << missing.front();
}

}  // namespace
