// The protocol's records (and Android sparse images) hold little-endian numbers: from_little_endian
// puts one in this machine's order and to_little_endian back, on every system (<endian.h> and its
// le32toh are Linux's only).
#pragma once

#include <bit>
#include <cstddef>

template <typename T> constexpr T from_little_endian(T value) {
    if constexpr (std::endian::native == std::endian::little) return value;
    T swapped = 0;
    for (size_t i = 0; i < sizeof value; ++i, value >>= 8)
        swapped = T(swapped << 8 | (value & 0xFF));
    return swapped;
}

// The same swap, named for writing.
template <typename T> constexpr T to_little_endian(T value) {
    return from_little_endian(value);
}
