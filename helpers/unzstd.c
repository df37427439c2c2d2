/* A decompress-only zstd helper: standard input to standard output, every
   frame of the input in turn. */
#include <zstd.h>

#include "helpers/helper_io.h"

static const char kProg[] = "unzstd";

int main(int argc, char** argv) {
  helper_check_args(kProg, argc, argv);
  ZSTD_DStream* ds = ZSTD_createDStream();
  size_t inCap = ZSTD_DStreamInSize(), outCap = ZSTD_DStreamOutSize();
  char* inBuf = malloc(inCap);
  char* outBuf = malloc(outCap);
  if (ds == NULL || inBuf == NULL || outBuf == NULL) helper_fail(kProg, "out of memory");
  /* Windows up to 2 GiB, as zstd --long=31 writes them. */
  ZSTD_DCtx_setParameter(ds, ZSTD_d_windowLogMax, 31);
  size_t pending = 0; /* nonzero while a frame is unfinished */
  int any = 0;
  for (size_t got; (got = helper_read(kProg, inBuf, inCap)) != 0;) {
    any = 1;
    ZSTD_inBuffer in = {inBuf, got, 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out = {outBuf, outCap, 0};
      pending = ZSTD_decompressStream(ds, &out, &in);
      if (ZSTD_isError(pending)) helper_fail(kProg, ZSTD_getErrorName(pending));
      helper_write(kProg, outBuf, out.pos);
    }
  }
  /* Flush what the decoder still holds of the last frame. */
  for (;;) {
    ZSTD_inBuffer in = {inBuf, 0, 0};
    ZSTD_outBuffer out = {outBuf, outCap, 0};
    if (pending == 0) break;
    pending = ZSTD_decompressStream(ds, &out, &in);
    if (ZSTD_isError(pending)) helper_fail(kProg, ZSTD_getErrorName(pending));
    helper_write(kProg, outBuf, out.pos);
    if (out.pos == 0 && pending != 0) helper_fail(kProg, "the input ends in the middle of a frame");
  }
  if (!any) helper_fail(kProg, "the input is empty");
  ZSTD_freeDStream(ds);
  free(inBuf);
  free(outBuf);
  return 0;
}
