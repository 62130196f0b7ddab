// The network block device wire format as the paced disk speaks it: the fixed newstyle handshake, the
// options it answers, simple replies to READ, WRITE, FLUSH and DISC. Numbers go big-endian on the wire.
// Shared by the paced disk server and its test client, so the two cannot drift.
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

// Handshake.
constexpr uint64_t NBD_INIT_MAGIC = 0x4e42444d41474943; // "NBDMAGIC"
constexpr uint64_t NBD_OPTS_MAGIC = 0x49484156454f5054; // "IHAVEOPT"
constexpr uint64_t NBD_REPLY_MAGIC = 0x0003e889045565a9;
constexpr uint16_t NBD_FLAG_FIXED_NEWSTYLE = 1 << 0;
constexpr uint16_t NBD_FLAG_NO_ZEROES = 1 << 1;
constexpr uint32_t NBD_FLAG_C_FIXED_NEWSTYLE = 1 << 0;
constexpr uint32_t NBD_FLAG_C_NO_ZEROES = 1 << 1;
constexpr size_t NBD_EXPORT_NAME_ZEROES = 124;

// Options and their replies.
constexpr uint32_t NBD_OPT_EXPORT_NAME = 1;
constexpr uint32_t NBD_OPT_ABORT = 2;
constexpr uint32_t NBD_OPT_LIST = 3;
constexpr uint32_t NBD_OPT_INFO = 6;
constexpr uint32_t NBD_OPT_GO = 7;
constexpr uint32_t NBD_OPT_STRUCTURED_REPLY = 8;
constexpr uint32_t NBD_REP_ACK = 1;
constexpr uint32_t NBD_REP_SERVER = 2;
constexpr uint32_t NBD_REP_INFO = 3;
constexpr uint32_t NBD_REP_ERR_UNSUP = 0x80000001;
constexpr uint32_t NBD_REP_ERR_INVALID = 0x80000003;
constexpr uint32_t NBD_REP_ERR_UNKNOWN = 0x80000006;
constexpr uint16_t NBD_INFO_EXPORT = 0;

// Transmission flags of the export: it takes FLUSH, and nothing else beyond reads and writes.
constexpr uint16_t NBD_FLAG_HAS_FLAGS = 1 << 0;
constexpr uint16_t NBD_FLAG_SEND_FLUSH = 1 << 2;

// Requests and simple replies.
constexpr uint32_t NBD_REQUEST_MAGIC = 0x25609513;
constexpr uint32_t NBD_SIMPLE_REPLY_MAGIC = 0x67446698;
constexpr uint16_t NBD_CMD_READ = 0;
constexpr uint16_t NBD_CMD_WRITE = 1;
constexpr uint16_t NBD_CMD_DISC = 2;
constexpr uint16_t NBD_CMD_FLUSH = 3;
constexpr uint16_t NBD_CMD_TRIM = 4;
constexpr uint32_t NBD_EINVAL = 22;
constexpr uint32_t NBD_ENOSPC = 28;

constexpr size_t NBD_REQUEST_BYTES = 28;      // magic, flags, type, cookie, offset, length
constexpr size_t NBD_SIMPLE_REPLY_BYTES = 16; // magic, error, cookie
constexpr size_t NBD_OPTION_HEADER_BYTES = 16;
constexpr size_t NBD_OPTION_REPLY_HEADER_BYTES = 20; // magic, option, reply type, length

// Big-endian fields at a byte position.
inline void nbd_put16(uint8_t* at, uint16_t value) {
    value = htobe16(value);
    std::memcpy(at, &value, sizeof value);
}
inline void nbd_put32(uint8_t* at, uint32_t value) {
    value = htobe32(value);
    std::memcpy(at, &value, sizeof value);
}
inline void nbd_put64(uint8_t* at, uint64_t value) {
    value = htobe64(value);
    std::memcpy(at, &value, sizeof value);
}
inline uint16_t nbd_get16(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return be16toh(value);
}
inline uint32_t nbd_get32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return be32toh(value);
}
inline uint64_t nbd_get64(const uint8_t* at) {
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return be64toh(value);
}

// Whole-buffer socket I/O: false on an error or the peer's end of the stream.
bool nbd_read_all(int fd, void* buffer, size_t length);
bool nbd_write_all(int fd, const void* buffer, size_t length);
