/*
 * Encrypts segment bytes with AES-128-CBC through one OpenSSL EVP context. begin sets the key and
 * IV, update may be called any number of times, and finish writes the padded last block. active_
 * enforces that order: a failed step or a finish makes later calls return -1 until the next begin.
 */
#include "segment_cipher.h"

#include <climits>

#include <openssl/evp.h>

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
        // Capping each chunk at INT_MAX / 2 keeps the bytes written per call, which is the chunk
        // plus up to one held-back block, within an int.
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
    // The flag is cleared before the final call, so a second finish returns -1 whether or not this
    // one succeeded.
    active_ = false;
    int written = 0;
    if (EVP_EncryptFinal_ex(ctx_, out, &written) != 1)
        return -1;
    return written;
}
