// The host library's time limits. Each one measures progress, never a whole transfer: a stream that
// keeps moving bytes, however slowly, runs on.
#pragma once

struct link_timeouts {
    unsigned control_ms; // one control request, including the board's command behind it
    unsigned bulk_ms;    // a bulk stream that expects data and sees no byte move
    unsigned idle_ms;    // a whole-image read ends after this long without data; also how often a
                         // stream that completes no transfer is checked for bytes that did move
};
inline constexpr link_timeouts default_link_timeouts = {10000, 10000, 2000};
