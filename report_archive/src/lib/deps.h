#pragma once
// Run-time loading of the compression and cryptography libraries.
//
// The preloaded library sits in every profiled process, so it may depend on
// nothing beyond the C and C++ runtimes, and Debian's static libzstd.a and
// libsodium.a are not position-independent. Both libraries are therefore
// opened with dlopen on first use, and only the functions listed here are
// resolved. Nothing else in this component calls into zstd or libsodium
// directly: the headers are included for their declarations only, and a
// direct call would fail to link (nothing links either library).
//
// Thread safety: zstd() and sodium() may be called from any thread; the first
// call loads the library (and runs sodium_init once), later calls return the
// same table or the same cached error. The tables are never unloaded.
#include <sodium.h>
#include <zstd.h>

#include "vantelo/util/result.h"

namespace vantelo::report_archive::deps {

inline constexpr const char* ZSTD_LIBRARY = "libzstd.so.1";
inline constexpr const char* SODIUM_LIBRARY = "libsodium.so.23";

struct Zstd {
  decltype(&ZSTD_createCCtx) create_cctx;
  decltype(&ZSTD_freeCCtx) free_cctx;
  decltype(&ZSTD_CCtx_setParameter) cctx_set_parameter;
  decltype(&ZSTD_compress2) compress2;
  decltype(&ZSTD_compressStream2) compress_stream2;
  decltype(&ZSTD_CCtx_setPledgedSrcSize) cctx_set_pledged_src_size;
  decltype(&ZSTD_CStreamOutSize) cstream_out_size;
  decltype(&ZSTD_compressBound) compress_bound;
  decltype(&ZSTD_createDCtx) create_dctx;
  decltype(&ZSTD_freeDCtx) free_dctx;
  decltype(&ZSTD_decompressStream) decompress_stream;
  decltype(&ZSTD_DCtx_setParameter) dctx_set_parameter;
  decltype(&ZSTD_decompressDCtx) decompress_dctx;
  decltype(&ZSTD_getFrameContentSize) get_frame_content_size;
  decltype(&ZSTD_findFrameCompressedSize) find_frame_compressed_size;
  decltype(&ZSTD_DStreamOutSize) dstream_out_size;
  decltype(&ZSTD_isError) is_error;
  decltype(&ZSTD_getErrorName) get_error_name;
};

struct Sodium {
  decltype(&sodium_init) init;
  decltype(&::randombytes_buf) random_bytes;
  decltype(&sodium_memzero) memzero;
  decltype(&sodium_bin2base64) bin2base64;
  decltype(&sodium_base642bin) base642bin;
  decltype(&crypto_aead_chacha20poly1305_ietf_encrypt) aead_encrypt;
  decltype(&crypto_aead_chacha20poly1305_ietf_decrypt) aead_decrypt;
};

// Loads `library` and resolves the table from it, without caching: what
// zstd() and sodium() do once with the names above (sodium_init included).
util::Result<Zstd> load_zstd(const char* library);
util::Result<Sodium> load_sodium(const char* library);

// The loaded zstd functions, or "could not load libzstd.so.1: <reason>".
util::Result<const Zstd*> zstd();
// The loaded libsodium functions (sodium_init has run), or
// "could not load libsodium.so.23: <reason>".
util::Result<const Sodium*> sodium();

}  // namespace vantelo::report_archive::deps
