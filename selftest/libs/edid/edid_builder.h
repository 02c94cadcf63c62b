// Builds raw EDIDs byte by byte for the parser's tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace edid_test
{

using Bytes = std::vector<uint8_t>;
using Descriptor = std::array<uint8_t, 18>;

// One CTA-861 extension block; data blocks are appended from byte 4 and
// byte 2 points just past them unless set explicitly.
class CeaBlock
{
  public:
    CeaBlock() { bytes_[0] = 0x02, bytes_[1] = 0x03; }

    // The setters use the comma operator: the assignment is done first, then *this is returned so
    // that calls can be chained.
    CeaBlock &tag(uint8_t t) { return bytes_[0] = t, *this; }
    CeaBlock &flags(uint8_t byte3) { return bytes_[3] = byte3, *this; }
    CeaBlock &dtd_offset(uint8_t d) { return dtd_offset_ = d, have_offset_ = true, *this; }
    // Raw bytes into the collection (for malformed headers).
    CeaBlock &raw(std::initializer_list<uint8_t> b) { return put(Bytes(b)); }
    // The header byte holds the tag in bits 7-5 and the payload length in bits 4-0: tag 3 with 6
    // bytes gives 0x66. A payload over 31 bytes would spill into the tag bits.
    CeaBlock &block(uint8_t tag, const Bytes &payload)
    {
        Bytes b{static_cast<uint8_t>(tag << 5 | payload.size())};
        b.insert(b.end(), payload.begin(), payload.end());
        return put(b);
    }
    // The extended tag is the first payload byte and counts towards the length, so 5 bytes of data
    // give the header 0xE6 and at most 30 fit.
    CeaBlock &extended(uint8_t ext_tag, Bytes e)
    {
        e.insert(e.begin(), ext_tag);
        return block(7, e);
    }
    // The OUI is stored low byte first: 0x000C03 becomes 03 0C 00.
    CeaBlock &vendor(uint32_t oui, Bytes q)
    {
        const Bytes o{uint8_t(oui), uint8_t(oui >> 8), uint8_t(oui >> 16)};
        q.insert(q.begin(), o.begin(), o.end());
        return block(3, q);
    }
    // Writes at an absolute offset of the block.
    CeaBlock &at(size_t off, std::initializer_list<uint8_t> b)
    {
        for (uint8_t v : b)
            bytes_.at(off++) = v;
        return *this;
    }

    std::array<uint8_t, 128> finish() const
    {
        auto b = bytes_;
        b[2] = have_offset_ ? dtd_offset_ : static_cast<uint8_t>(pos_);
        // Must come last, since the sum covers the offset byte written above.
        b[127] = checksum(b);
        return b;
    }

    // Makes all 128 bytes add up to 0 modulo 256. A sum that is already a multiple gives 256,
    // which the cast turns into 0.
    static uint8_t checksum(const std::array<uint8_t, 128> &b)
    {
        unsigned sum = 0;
        for (size_t i = 0; i < 127; ++i)
            sum += b[i];
        return static_cast<uint8_t>(256 - sum % 256);
    }

  private:
    CeaBlock &put(const Bytes &b)
    {
        for (uint8_t v : b)
            bytes_.at(pos_++) = v;
        return *this;
    }

    std::array<uint8_t, 128> bytes_{};
    size_t pos_ = 4;
    uint8_t dtd_offset_ = 0;
    bool have_offset_ = false;
};

class EdidBuilder
{
  public:
    EdidBuilder()
    {
        const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        for (size_t i = 0; i < 8; ++i)
            base_[i] = header[i];
        base_[18] = 1;    // version
        base_[19] = 3;    // revision
        base_[20] = 0x80; // digital input
        for (size_t i = 0; i < 4; ++i)
            descriptor(i, Descriptor{0, 0, 0, 0x10}); // dummy display descriptors
    }

    EdidBuilder &set(size_t off, uint8_t v) { return base_.at(off) = v, *this; }
    EdidBuilder &revision(uint8_t r) { return set(19, r); }
    EdidBuilder &descriptor(size_t i, const Descriptor &d)
    {
        // Slot 3 ends at 54 + 18 * 4 - 1 = 125, just before the extension count and the checksum.
        for (size_t k = 0; k < 18; ++k)
            base_.at(54 + 18 * i + k) = d[k];
        return *this;
    }
    EdidBuilder &range_limits(size_t i, uint8_t min_v, uint8_t max_v, uint8_t offsets = 0,
                              uint8_t timing_support = 1)
    {
        Descriptor d{0, 0, 0, 0xFD, offsets, min_v, max_v, 30, 160, 60, timing_support};
        return descriptor(i, d);
    }
    // Stores a finished copy, so later changes to `c` have no effect.
    EdidBuilder &add(const CeaBlock &c) { return ext_.push_back(c.finish()), *this; }
    // Overrides the extension count that build() would write.
    EdidBuilder &claim_extensions(uint8_t n) { return claimed_ = n, have_claim_ = true, *this; }

    // Bytes 126 and 127 are computed here, so values given to set() for them are lost.
    Bytes build() const
    {
        auto b = base_;
        b[126] = have_claim_ ? claimed_ : static_cast<uint8_t>(ext_.size());
        b[127] = CeaBlock::checksum(b);
        Bytes out(b.begin(), b.end());
        for (const auto &e : ext_)
            out.insert(out.end(), e.begin(), e.end());
        return out;
    }

  private:
    std::array<uint8_t, 128> base_{};
    std::vector<std::array<uint8_t, 128>> ext_;
    uint8_t claimed_ = 0;
    bool have_claim_ = false;
};

} // namespace edid_test
