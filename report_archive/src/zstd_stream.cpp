/*
 * Compresses and decompresses zstd data, either a whole buffer in one call or a stream pushed
 * piece by piece into a sink. Each one-shot function and each create first asks deps::zstd() for
 * the library's functions and passes on the error if that fails. The two streaming classes are
 * used as create, then write as often as needed, then finish; they keep a ZstdContexts and one
 * reusable output buffer between calls. finish drops the context once it is done, and the missing
 * context is what makes later calls fail.
 */
#include "zstd_stream.h"

#include <memory>
#include <string>

#include "lib/deps.h"

namespace vantelo::report_archive {
namespace {

util::Error zstd_error(const deps::Zstd& z, std::size_t code, const char* what) {
  return util::Error{std::string(what) + ": " + z.get_error_name(code)};
}

// Above this, a frame that claims a larger content size is not trusted with
// a buffer of that size up front (the streaming path grows as data arrives).
constexpr unsigned long long MAX_PRESIZED_OUTPUT = 1ULL << 32;

util::Status set(const deps::Zstd& z, ZSTD_CCtx* cctx, ZSTD_cParameter p, int value, const char* what) {
  // Zero leaves the parameter alone, so the value zstd derives from the level stands.
  if (value == 0) return util::ok_status();
  const std::size_t rc = z.cctx_set_parameter(cctx, p, value);
  if (z.is_error(rc)) return zstd_error(z, rc, what);
  return util::ok_status();
}

util::Status set_table_sizes(const deps::Zstd& z, ZSTD_CCtx* cctx, const CompressionSettings& settings) {
  if (auto st = set(z, cctx, ZSTD_c_windowLog, settings.window_log, "could not set the zstd window"); !st) return st;
  if (auto st = set(z, cctx, ZSTD_c_hashLog, settings.hash_log, "could not set the zstd hash table"); !st) return st;
  return set(z, cctx, ZSTD_c_chainLog, settings.chain_log, "could not set the zstd chain table");
}

}  // namespace

// The loaded library and the contexts of one stream, freed together.
struct ZstdContexts {
  // Not owned. It must be set before a context is stored, because the destructor frees both
  // contexts through it.
  const deps::Zstd* z = nullptr;
  ZSTD_CCtx* cctx = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  ~ZstdContexts() {
    if (cctx != nullptr) z->free_cctx(cctx);
    if (dctx != nullptr) z->free_dctx(dctx);
  }
};

util::Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> input,
                                                      const CompressionSettings& settings) {
  auto zr = deps::zstd();
  if (!zr) return std::move(zr).take_error();
  const deps::Zstd& z = **zr;
  auto free_cctx = [&z](ZSTD_CCtx* c) { z.free_cctx(c); };
  std::unique_ptr<ZSTD_CCtx, decltype(free_cctx)> cctx(z.create_cctx(), free_cctx);
  if (!cctx) return util::Error{"could not create the zstd encoder"};
  std::size_t rc = z.cctx_set_parameter(cctx.get(), ZSTD_c_compressionLevel, settings.level);
  if (z.is_error(rc)) return zstd_error(z, rc, "could not set the zstd compression level");
  if (auto st = set_table_sizes(z, cctx.get(), settings); !st) return st.error();
  if (settings.workers > 0) {
    // A libzstd built without threads refuses; it then compresses on this
    // thread, which gives the same frame format.
    rc = z.cctx_set_parameter(cctx.get(), ZSTD_c_nbWorkers, settings.workers);
    // The job size matters only with workers, so it is set only when they were accepted. A refused
    // job size is ignored and zstd keeps its own choice.
    if (!z.is_error(rc) && settings.job_bytes > 0) {
      (void)z.cctx_set_parameter(cctx.get(), ZSTD_c_jobSize, static_cast<int>(settings.job_bytes));
    }
  }
  // The one-shot call pledges the input's size: the frame header records it,
  // and zstd shrinks its window and tables to fit.
  std::vector<std::uint8_t> out(z.compress_bound(input.size()));
  // The buffer has zstd's worst-case size for this input, so the result fits; on success rc is the
  // compressed length.
  rc = z.compress2(cctx.get(), out.data(), out.size(), input.data(), input.size());
  if (z.is_error(rc)) return zstd_error(z, rc, "zstd compression failed");
  out.resize(rc);
  out.shrink_to_fit();
  return out;
}

util::Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> compressed) {
  auto zr = deps::zstd();
  if (!zr) return std::move(zr).take_error();
  const deps::Zstd& z = **zr;
  if (compressed.empty()) return util::Error{"zstd decompression failed: no data"};
  auto free_dctx = [&z](ZSTD_DCtx* d) { z.free_dctx(d); };
  std::unique_ptr<ZSTD_DCtx, decltype(free_dctx)> dctx(z.create_dctx(), free_dctx);
  if (!dctx) return util::Error{"could not create the zstd decoder"};

  // One frame that records its size (what the archiver writes): decompress
  // straight into a buffer of that size, with no window buffer beside it.
  const unsigned long long content = z.get_frame_content_size(compressed.data(), compressed.size());
  // Anything else, such as a frame without a recorded size or one claiming more than 4 GiB, goes
  // to the streaming loop below.
  if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR && content <= MAX_PRESIZED_OUTPUT) {
    const std::size_t frame = z.find_frame_compressed_size(compressed.data(), compressed.size());
    // Data that goes on after the first frame would not fit a buffer sized for that frame alone,
    // so it takes the streaming loop.
    if (!z.is_error(frame) && frame == compressed.size()) {
      std::vector<std::uint8_t> out(static_cast<std::size_t>(content));
      std::size_t rc = z.decompress_dctx(dctx.get(), out.data(), out.size(), compressed.data(), compressed.size());
      if (z.is_error(rc)) return zstd_error(z, rc, "zstd decompression failed");
      if (rc != out.size()) return util::Error{"zstd decompression failed: content size mismatch"};
      return out;
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(compressed.size() * 4);
  const std::size_t chunk = z.dstream_out_size();
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  // 0 after a call means a frame has just been completed and flushed.
  std::size_t last = 1;
  // Input left over after a finished frame starts another one, so the contents of concatenated
  // frames are joined in the output. With no input left, the loop goes on until the open frame is
  // flushed.
  while (in.pos < in.size || last != 0) {
    std::size_t used = out.size();
    out.resize(used + chunk);
    ZSTD_outBuffer ob{out.data() + used, chunk, 0};
    std::size_t before = in.pos;
    last = z.decompress_stream(dctx.get(), &ob, &in);
    out.resize(used + ob.pos);
    if (z.is_error(last)) return zstd_error(z, last, "zstd decompression failed");
    // All input consumed, output not full, frame not finished: truncated.
    if (last != 0 && in.pos == in.size && ob.pos < chunk && before == in.pos) {
      return util::Error{"zstd decompression failed: truncated data"};
    }
  }
  return out;
}

// An early return destroys e, whose ZstdContexts frees a context already made. The worker settings
// are not applied here.
util::Result<ZstdEncoder> ZstdEncoder::create(const CompressionSettings& settings,
                                              std::optional<std::uint64_t> pledged_size, ByteSink sink) {
  auto zr = deps::zstd();
  if (!zr) return std::move(zr).take_error();
  ZstdEncoder e;
  e.z_ = std::make_unique<ZstdContexts>();
  const deps::Zstd& z = **zr;
  e.z_->z = &z;
  e.z_->cctx = z.create_cctx();
  if (e.z_->cctx == nullptr) return util::Error{"could not create the zstd encoder"};
  std::size_t rc = z.cctx_set_parameter(e.z_->cctx, ZSTD_c_compressionLevel, settings.level);
  if (z.is_error(rc)) return zstd_error(z, rc, "could not set the zstd compression level");
  if (auto st = set_table_sizes(z, e.z_->cctx, settings); !st) return st.error();
  // The size goes into the frame header, which lets zstd_decompress allocate its output in
  // advance. zstd fails the frame if the bytes written do not add up to the pledge.
  if (pledged_size) {
    rc = z.cctx_set_pledged_src_size(e.z_->cctx, *pledged_size);
    if (z.is_error(rc)) return zstd_error(z, rc, "could not set the zstd input size");
  }
  e.out_.resize(z.cstream_out_size());
  e.sink_ = std::move(sink);
  return e;
}

// Defaulted here because ZstdContexts is defined in this file, and destroying the pointer to it
// needs the full type.
ZstdEncoder::ZstdEncoder(ZstdEncoder&&) noexcept = default;
ZstdEncoder& ZstdEncoder::operator=(ZstdEncoder&&) noexcept = default;
ZstdEncoder::~ZstdEncoder() = default;

util::Status ZstdEncoder::write(std::span<const std::uint8_t> input) {
  if (!z_) return util::Error{"the zstd frame is already finished"};
  const deps::Zstd& z = *z_->z;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{out_.data(), out_.size(), 0};
    // zstd may hold input back to compress it in larger blocks, so a call can take bytes and give
    // none; what it still holds comes out in finish.
    const std::size_t rc = z.compress_stream2(z_->cctx, &ob, &in, ZSTD_e_continue);
    if (z.is_error(rc)) return zstd_error(z, rc, "zstd compression failed");
    if (ob.pos > 0) {
      if (auto st = sink_(std::span<const std::uint8_t>(out_.data(), ob.pos)); !st) return st;
    }
  }
  return util::ok_status();
}

util::Status ZstdEncoder::finish() {
  if (!z_) return util::Error{"the zstd frame is already finished"};
  const deps::Zstd& z = *z_->z;
  ZSTD_inBuffer in{nullptr, 0, 0};
  for (;;) {
    ZSTD_outBuffer ob{out_.data(), out_.size(), 0};
    // The return value is the number of bytes still to be flushed, at least, so a tail larger than
    // out_ takes several rounds. Stopping before 0 would leave the frame cut short.
    const std::size_t remaining = z.compress_stream2(z_->cctx, &ob, &in, ZSTD_e_end);
    if (z.is_error(remaining)) return zstd_error(z, remaining, "zstd compression failed");
    if (ob.pos > 0) {
      if (auto st = sink_(std::span<const std::uint8_t>(out_.data(), ob.pos)); !st) return st;
    }
    if (remaining == 0) break;
  }
  z_.reset();
  std::vector<std::uint8_t>().swap(out_);
  return util::ok_status();
}

util::Result<ZstdDecoder> ZstdDecoder::create(std::uint64_t max_output, ByteSink sink) {
  auto zr = deps::zstd();
  if (!zr) return std::move(zr).take_error();
  ZstdDecoder d;
  d.z_ = std::make_unique<ZstdContexts>();
  const deps::Zstd& z = **zr;
  d.z_->z = &z;
  d.z_->dctx = z.create_dctx();
  if (d.z_->dctx == nullptr) return util::Error{"could not create the zstd decoder"};
  // A frame that needs a window above 2^WINDOW_LOG_MAX bytes is refused, which limits the memory
  // zstd sets aside for it.
  const std::size_t rc = z.dctx_set_parameter(d.z_->dctx, ZSTD_d_windowLogMax, WINDOW_LOG_MAX);
  if (z.is_error(rc)) return zstd_error(z, rc, "could not set the zstd window limit");
  d.out_.resize(z.dstream_out_size());
  d.sink_ = std::move(sink);
  d.max_output_ = max_output;
  return d;
}

ZstdDecoder::ZstdDecoder(ZstdDecoder&&) noexcept = default;
ZstdDecoder& ZstdDecoder::operator=(ZstdDecoder&&) noexcept = default;
ZstdDecoder::~ZstdDecoder() = default;

util::Status ZstdDecoder::write(std::span<const std::uint8_t> input) {
  if (!z_) return util::Error{"the zstd decoder is already finished"};
  const deps::Zstd& z = *z_->z;
  if (!input.empty()) any_input_ = true;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // Until the input is used up and zstd has nothing left to flush (an output
  // filled to the brim may hide more, unless the frame just ended: asked
  // again, zstd would wait for the next frame's header, and the stream
  // would look cut short).
  for (bool full = true; in.pos < in.size || (full && last_ != 0);) {
    // One byte beyond the bound is enough to know it is passed.
    const std::uint64_t remaining = max_output_ - produced_;
    // With a bound of 100 and 90 bytes produced, room is 11; with 100 produced it is 1, so zstd
    // can still read the end of a frame that fits exactly. The 1 is added only when remaining is
    // below the buffer size, so a bound at the top of the 64-bit range does not wrap.
    const std::size_t room = remaining >= out_.size() ? out_.size() : static_cast<std::size_t>(remaining + 1);
    ZSTD_outBuffer ob{out_.data(), room, 0};
    last_ = z.decompress_stream(z_->dctx, &ob, &in);
    if (z.is_error(last_)) return util::Error{std::string("zstd decompression failed: ") + z.get_error_name(last_)};
    produced_ += ob.pos;
    // Tested before the sink is called, so the piece that crosses the bound is not passed on;
    // earlier pieces have already gone out.
    if (produced_ > max_output_) {
      return util::Error{"the unpacked archive would exceed " + std::to_string(max_output_) + " bytes"};
    }
    if (ob.pos > 0) {
      if (auto st = sink_(std::span<const std::uint8_t>(out_.data(), ob.pos)); !st) return st;
    }
    full = ob.pos == room;
  }
  return util::ok_status();
}

util::Status ZstdDecoder::finish() {
  if (!z_) return util::Error{"the zstd decoder is already finished"};
  // Freed first, so the memory goes back even when the stream turns out to be incomplete and an
  // error follows.
  z_.reset();
  std::vector<std::uint8_t>().swap(out_);
  if (!any_input_) return util::Error{"zstd decompression failed: no data"};
  // last_ holds the newest decompress result, which is 0 only right at the end of a frame.
  if (last_ != 0) return util::Error{"zstd decompression failed: truncated data"};
  return util::ok_status();
}

}  // namespace vantelo::report_archive
