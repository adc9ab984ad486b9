// Whole-segment AES-128-CBC with PKCS#7 padding (HLS METHOD=AES-128), applied as a
// stream: the segment writer passes its bytes through as it produces them, whatever
// the container, and ends each segment with finish().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

using Aes128Block = std::array<uint8_t, 16>; // a key or an IV

class SegmentCipher {
public:
    SegmentCipher();
    ~SegmentCipher();
    SegmentCipher(const SegmentCipher&) = delete;
    SegmentCipher& operator=(const SegmentCipher&) = delete;

    // Starts a segment; false when the cipher could not be set up.
    bool begin(const Aes128Block& key, const Aes128Block& iv);
    // Encrypts `size` bytes into `out`, which has room for size + 16 bytes; the number
    // of bytes written (a multiple of 16), or -1 on failure.
    long update(const uint8_t* in, size_t size, uint8_t* out);
    // Writes the last, padded block (always 16 bytes: PKCS#7 pads a whole block when
    // the segment's length is a multiple of 16); 16, or -1 on failure.
    long finish(uint8_t* out);

    static constexpr size_t kBlock = 16;

private:
    EVP_CIPHER_CTX* ctx_;
    bool active_ = false;
};

// Wraps a segment file's byte output: what the muxer writes goes on encrypted.
class EncryptingWriter {
public:
    // Takes the bytes on to the file; 0, or a negative error code.
    using Sink = std::function<int(const uint8_t* data, size_t size)>;

    // Starts a segment; false when the cipher could not be set up.
    bool begin(const Aes128Block& key, const Aes128Block& iv, Sink sink);
    // 0, or a negative error code (the sink's, or AVERROR_EXTERNAL from the cipher).
    int write(const uint8_t* data, size_t size);
    // Writes the padded last block and lets the sink go.
    int finish();
    bool active() const { return bool(sink_); }

private:
    SegmentCipher cipher_;
    Sink sink_;
    std::vector<uint8_t> buffer_;
};
