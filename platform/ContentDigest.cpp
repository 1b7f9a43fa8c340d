/*
 * Computes a 64-bit XXH64 hash over a byte stream in constant memory. Add feeds full 32-byte
 * blocks to Stripe, which advances four lanes, and keeps the remainder in pending_ for the next
 * call. Result folds lanes, total size and remainder together without changing the object, so more
 * bytes may be added afterwards. The arithmetic relies on unsigned wraparound.
 */
#include "platform/ContentDigest.h"

#include <cstring>

namespace quiven {

namespace {

constexpr std::uint64_t Prime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t Prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t Prime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t Prime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t Prime5 = 0x27D4EB2F165667C5ULL;

// `bits` must stay within 1 to 63: at 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t RotateLeft(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// Little-endian whatever the machine, so that both builds and the host agree.
std::uint64_t Read64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::uint32_t Read32(const unsigned char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::uint64_t Round(std::uint64_t lane, std::uint64_t input) {
  lane += input * Prime2;
  lane = RotateLeft(lane, 31);
  return lane * Prime1;
}

std::uint64_t Merge(std::uint64_t hash, std::uint64_t lane) {
  hash ^= Round(0, lane);
  return hash * Prime1 + Prime4;
}

}  // namespace

ContentDigester::ContentDigester() : lanes_{Prime1 + Prime2, Prime2, 0, 0 - Prime1} {}

void ContentDigester::Stripe(const unsigned char* bytes) {
  for (int lane = 0; lane < 4; ++lane) lanes_[lane] = Round(lanes_[lane], Read64(bytes + 8 * lane));
  striped_ = true;
}

void ContentDigester::Add(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  size_ += size;
  if (pendingSize_ > 0) {
    // Tops the block up to 32 bytes at most. With 20 pending and 50 arriving, 12 complete the
    // block, the loop below stripes 32 more, and 6 stay pending.
    const std::size_t taken = size < sizeof pending_ - pendingSize_ ? size : sizeof pending_ - pendingSize_;
    std::memcpy(pending_ + pendingSize_, bytes, taken);
    pendingSize_ += taken;
    bytes += taken;
    size -= taken;
    if (pendingSize_ < sizeof pending_) return;
    Stripe(pending_);
    pendingSize_ = 0;
  }
  while (size >= sizeof pending_) {
    Stripe(bytes);
    bytes += sizeof pending_;
    size -= sizeof pending_;
  }
  if (size > 0) {
    std::memcpy(pending_, bytes, size);
    pendingSize_ = size;
  }
}

ContentDigest ContentDigester::Result() const {
  std::uint64_t hash = 0;
  // Under 32 bytes in total no stripe has run and the lanes hold only their starting values, so
  // the hash starts from Prime5 instead.
  if (striped_) {
    hash = RotateLeft(lanes_[0], 1) + RotateLeft(lanes_[1], 7) + RotateLeft(lanes_[2], 12) + RotateLeft(lanes_[3], 18);
    for (const std::uint64_t lane : lanes_) hash = Merge(hash, lane);
  } else {
    hash = Prime5;
  }
  hash += size_;
  // Add leaves at most 31 bytes here. A remainder of 15 is taken as one 8-byte word, one 4-byte
  // word and three single bytes.
  const unsigned char* rest = pending_;
  std::size_t left = pendingSize_;
  for (; left >= 8; rest += 8, left -= 8) {
    hash ^= Round(0, Read64(rest));
    hash = RotateLeft(hash, 27) * Prime1 + Prime4;
  }
  if (left >= 4) {
    hash ^= static_cast<std::uint64_t>(Read32(rest)) * Prime1;
    hash = RotateLeft(hash, 23) * Prime2 + Prime3;
    rest += 4;
    left -= 4;
  }
  for (; left > 0; ++rest, --left) {
    hash ^= *rest * Prime5;
    hash = RotateLeft(hash, 11) * Prime1;
  }
  // The shifts carry high bits down into low ones, which multiplication alone cannot do.
  hash ^= hash >> 33;
  hash *= Prime2;
  hash ^= hash >> 29;
  hash *= Prime3;
  hash ^= hash >> 32;
  return ContentDigest{size_, hash};
}

ContentDigest DigestOf(std::string_view bytes) {
  ContentDigester digester;
  digester.Add(bytes);
  return digester.Result();
}

}  // namespace quiven
