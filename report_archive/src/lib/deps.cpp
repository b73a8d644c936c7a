/*
 * Fills two tables of function pointers from shared objects opened at run time and keeps one
 * outcome per library for the life of the process. The load functions do the work and cache
 * nothing; zstd() and sodium() run them once with the fixed library names and hand out pointers
 * into the stored tables. Callers check the result first, then call through the table.
 */
#include "lib/deps.h"

#include "vantelo/util/shared_object.h"

namespace vantelo::report_archive::deps {
// The symbol's own name, spelled once.
#define VANTELO_RESOLVE(field, symbol) r.resolve(#symbol, t.field)

// A field added to Zstd needs its own line here, since nothing else in this function fills it.
util::Result<Zstd> load_zstd(const char* library) {
  return util::load_shared_object<Zstd>(library, [](util::SymbolResolver& r, Zstd& t) {
    VANTELO_RESOLVE(create_cctx, ZSTD_createCCtx);
    VANTELO_RESOLVE(free_cctx, ZSTD_freeCCtx);
    VANTELO_RESOLVE(cctx_set_parameter, ZSTD_CCtx_setParameter);
    VANTELO_RESOLVE(compress2, ZSTD_compress2);
    VANTELO_RESOLVE(compress_stream2, ZSTD_compressStream2);
    VANTELO_RESOLVE(cctx_set_pledged_src_size, ZSTD_CCtx_setPledgedSrcSize);
    VANTELO_RESOLVE(cstream_out_size, ZSTD_CStreamOutSize);
    VANTELO_RESOLVE(compress_bound, ZSTD_compressBound);
    VANTELO_RESOLVE(create_dctx, ZSTD_createDCtx);
    VANTELO_RESOLVE(free_dctx, ZSTD_freeDCtx);
    VANTELO_RESOLVE(decompress_stream, ZSTD_decompressStream);
    VANTELO_RESOLVE(dctx_set_parameter, ZSTD_DCtx_setParameter);
    VANTELO_RESOLVE(decompress_dctx, ZSTD_decompressDCtx);
    VANTELO_RESOLVE(get_frame_content_size, ZSTD_getFrameContentSize);
    VANTELO_RESOLVE(find_frame_compressed_size, ZSTD_findFrameCompressedSize);
    VANTELO_RESOLVE(dstream_out_size, ZSTD_DStreamOutSize);
    VANTELO_RESOLVE(is_error, ZSTD_isError);
    VANTELO_RESOLVE(get_error_name, ZSTD_getErrorName);
  });
}

// The symbols come first because init is itself called through the table: r.ok() keeps a failed
// lookup from leading to a call through an unset pointer. A negative return from init turns the
// whole load into a failure, so no caller gets a table that is not initialised.
util::Result<Sodium> load_sodium(const char* library) {
  return util::load_shared_object<Sodium>(library, [](util::SymbolResolver& r, Sodium& t) {
    VANTELO_RESOLVE(init, sodium_init);
    VANTELO_RESOLVE(random_bytes, randombytes_buf);
    VANTELO_RESOLVE(memzero, sodium_memzero);
    VANTELO_RESOLVE(bin2base64, sodium_bin2base64);
    VANTELO_RESOLVE(base642bin, sodium_base642bin);
    VANTELO_RESOLVE(aead_encrypt, crypto_aead_chacha20poly1305_ietf_encrypt);
    VANTELO_RESOLVE(aead_decrypt, crypto_aead_chacha20poly1305_ietf_decrypt);
    // 0: initialised now, 1: already initialised by someone else in this
    // process; both are fine. -1 means no usable random source.
    if (r.ok() && t.init() < 0) r.fail("sodium_init failed");
  });
}

#undef VANTELO_RESOLVE

util::Result<const Zstd*> zstd() {
  // A function-local static: loaded once, thread-safe, failure cached.
  static const util::Result<Zstd> loaded = load_zstd(ZSTD_LIBRARY);
  // A failed first load is final: later calls return this error without trying the library again.
  if (!loaded) return loaded.error();
  // The pointer refers to the static above, so callers may keep it but must not free it.
  return &loaded.value();
}

// Caching also means sodium_init runs here once, before any caller can see the table.
util::Result<const Sodium*> sodium() {
  static const util::Result<Sodium> loaded = load_sodium(SODIUM_LIBRARY);
  if (!loaded) return loaded.error();
  return &loaded.value();
}

}  // namespace vantelo::report_archive::deps
