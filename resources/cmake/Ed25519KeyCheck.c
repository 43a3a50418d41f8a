/* Exits with 0 when its one argument is an Ed25519 public key written as
 * 44 characters of standard Base64 (canonical, with its padding) whose 32
 * bytes decode to a point of the curve (RFC 8032, 5.1.3); 1 otherwise.
 * The release build runs it on the update feed's key at configure time. */
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <string.h>

static int validPoint(const unsigned char key[32])
{
    int ok = 0;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *y = BN_new(), *d = BN_new(), *t = BN_new(), *u = BN_new(), *v = BN_new(),
           *x2 = BN_new(), *e = BN_new(), *one = BN_new();
    unsigned char bigEndian[32];
    const int sign = key[31] >> 7;
    for (int i = 0; i < 32; ++i)
        bigEndian[i] = key[31 - i];
    bigEndian[0] &= 0x7f;
    if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one)
        goto done;
    /* p = 2^255 - 19 */
    BN_one(one);
    BN_lshift(p, one, 255);
    BN_sub_word(p, 19);
    BN_bin2bn(bigEndian, 32, y);
    if (BN_cmp(y, p) >= 0)
        goto done;
    /* d = -121665 / 121666 mod p */
    BN_set_word(t, 121666);
    if (!BN_mod_inverse(t, t, p, ctx))
        goto done;
    BN_set_word(d, 121665);
    BN_mod_mul(d, d, t, p, ctx);
    BN_mod_sub(d, p, d, p, ctx);
    /* x^2 = (y^2 - 1) / (d y^2 + 1) */
    BN_mod_sqr(t, y, p, ctx);
    BN_mod_sub(u, t, one, p, ctx);
    BN_mod_mul(v, d, t, p, ctx);
    BN_mod_add(v, v, one, p, ctx);
    if (!BN_mod_inverse(v, v, p, ctx))
        goto done;
    BN_mod_mul(x2, u, v, p, ctx);
    if (BN_is_zero(x2)) {
        ok = !sign; /* x = 0 has no negative twin */
        goto done;
    }
    /* A square exactly when x2^((p-1)/2) = 1 (Euler's criterion). */
    BN_sub(e, p, one);
    BN_rshift1(e, e);
    BN_mod_exp(t, x2, e, p, ctx);
    ok = BN_is_one(t);
done:
    BN_free(p); BN_free(y); BN_free(d); BN_free(t); BN_free(u); BN_free(v);
    BN_free(x2); BN_free(e); BN_free(one);
    BN_CTX_free(ctx);
    return ok;
}

int main(int argc, char** argv)
{
    unsigned char key[33];
    unsigned char again[45];
    if (argc != 2 || strlen(argv[1]) != 44)
        return 1;
    /* 44 characters decode to 33 bytes, the last one from the padding. */
    if (EVP_DecodeBlock(key, (const unsigned char*)argv[1], 44) != 33 || argv[1][43] != '=' || argv[1][42] == '=')
        return 1;
    /* Canonical: the unused bits of the last character are zero. */
    EVP_EncodeBlock(again, key, 32);
    if (memcmp(again, argv[1], 44) != 0)
        return 1;
    return validPoint(key) ? 0 : 1;
}
