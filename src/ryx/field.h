// A short byte string kept inline: channel and type fields are almost always
// one byte, so a frame costs no allocation for them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

namespace ryx {

class Field {
public:
    Field() = default;
    explicit Field(std::span<const uint8_t> b) { assign(b); }
    Field(std::initializer_list<uint8_t> b) { assign({b.begin(), b.size()}); }

    void assign(std::span<const uint8_t> b) {
        n_ = b.size();
        if (n_ <= kInline) {
            big_.clear();
            if (n_) std::memcpy(inl_, b.data(), n_);
        } else {
            big_.assign(b.begin(), b.end());
        }
    }

    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const uint8_t* data() const { return n_ <= kInline ? inl_ : big_.data(); }
    uint8_t operator[](std::size_t i) const { return data()[i]; }
    std::span<const uint8_t> span() const { return {data(), n_}; }
    operator std::span<const uint8_t>() const { return span(); }

    bool operator==(const Field& o) const {
        return n_ == o.n_ && std::equal(data(), data() + n_, o.data());
    }

private:
    static constexpr std::size_t kInline = 8;
    uint8_t inl_[kInline] = {};
    std::size_t n_ = 0;
    std::vector<uint8_t> big_;
};

}  // namespace ryx
