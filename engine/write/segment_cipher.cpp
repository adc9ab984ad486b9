/*
 * Encrypts segment bytes with AES-128-CBC through OpenSSL's EVP interface, padding the end to a
 * whole block. SegmentCipher wraps one EVP context: begin arms it, update may run any number of
 * times, and finish emits the padded last block and disarms it. After that, update and finish fail
 * until begin runs again. EncryptingWriter sits on top, encrypting each write into its own buffer,
 * handing the ciphertext to its sink, and dropping the sink after finish.
 */
#include "segment_cipher.h"

#include <climits>

#include <openssl/evp.h>

extern "C" {
#include <libavutil/error.h>
}

SegmentCipher::SegmentCipher() : ctx_(EVP_CIPHER_CTX_new()) {}

SegmentCipher::~SegmentCipher()
{
    EVP_CIPHER_CTX_free(ctx_); // also wipes the expanded key
}

bool SegmentCipher::begin(const Aes128Block& key, const Aes128Block& iv)
{
    active_ = ctx_ && EVP_EncryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1;
    return active_;
}

long SegmentCipher::update(const uint8_t* in, size_t size, uint8_t* out)
{
    if (!active_)
        return -1;
    long total = 0;
    // EVP takes int lengths.
    while (size > 0) {
        // Chunks stay at INT_MAX/2, so the output count, up to one block more than the input,
        // still fits in an int.
        const int chunk = size > size_t(INT_MAX / 2) ? INT_MAX / 2 : int(size);
        int written = 0;
        if (EVP_EncryptUpdate(ctx_, out + total, &written, in, chunk) != 1) {
            active_ = false;
            return -1;
        }
        total += written;
        in += chunk;
        size -= size_t(chunk);
    }
    return total;
}

long SegmentCipher::finish(uint8_t* out)
{
    if (!active_)
        return -1;
    active_ = false;
    int written = 0;
    if (EVP_EncryptFinal_ex(ctx_, out, &written) != 1)
        return -1;
    return written;
}

bool EncryptingWriter::begin(const Aes128Block& key, const Aes128Block& iv, Sink sink)
{
    sink_ = nullptr;
    if (!cipher_.begin(key, iv))
        return false;
    sink_ = std::move(sink);
    return true;
}

int EncryptingWriter::write(const uint8_t* data, size_t size)
{
    if (!sink_)
        return AVERROR_EXTERNAL;
    // CBC output can run one block past the input, from bytes held back from the previous write.
    if (buffer_.size() < size + SegmentCipher::kBlock)
        buffer_.resize(size + SegmentCipher::kBlock);
    const long n = cipher_.update(data, size, buffer_.data());
    if (n < 0)
        return AVERROR_EXTERNAL;
    // n is 0 when fewer bytes than a block are held back; the sink is then not called.
    return n > 0 ? sink_(buffer_.data(), size_t(n)) : 0;
}

int EncryptingWriter::finish()
{
    if (!sink_)
        return AVERROR_EXTERNAL;
    uint8_t last[SegmentCipher::kBlock];
    const long n = cipher_.finish(last);
    const int result = n < 0 ? AVERROR_EXTERNAL : sink_(last, size_t(n));
    sink_ = nullptr;
    return result;
}
