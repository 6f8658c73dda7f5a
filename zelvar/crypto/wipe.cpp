/*
 * Hands wiping to OpenSSL; a null pointer or zero size never reaches its cleanse.
 */
#include "zelvar/crypto/wipe.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace zelvar {

void secure_wipe(void* data, size_t size) {
    if (data && size)
        OPENSSL_cleanse(data, size);
}

void BnClearFree::operator()(BIGNUM* b) const { BN_clear_free(b); }

} // namespace zelvar
