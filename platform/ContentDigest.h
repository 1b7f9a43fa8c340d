#pragma once
// What a file held, told again later without keeping its bytes: how many there were and a 64-bit digest of them
// (XXH64, seed 0). Portable: the engine takes it of the instruction file as it reads it, and the platform takes
// it again of the file through the handle that removes it.
//
// Not a cryptographic digest, and it need not be: it tells a request from another one written by the same
// caller (someone who can write the instruction file can ask for any update anyway), and it reads a file of
// gigabytes at the speed of the disk.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quiven {

struct ContentDigest {
  std::uint64_t Size = 0;
  std::uint64_t Hash = 0;
  friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
};

// Takes the digest of bytes that come in pieces, split anywhere: the result is that of all of them at once.
class ContentDigester {
 public:
  ContentDigester();
  void Add(std::string_view bytes);
  ContentDigest Result() const;

 private:
  void Stripe(const unsigned char* bytes);

  std::uint64_t lanes_[4];
  unsigned char pending_[32]{};
  std::size_t pendingSize_ = 0;
  std::uint64_t size_ = 0;
  bool striped_ = false;
};

// The digest of bytes held whole.
ContentDigest DigestOf(std::string_view bytes);

}  // namespace quiven
