/* A decompress-only bzip2 helper: standard input to standard output, with
   concatenated streams (as parallel compressors write them) read in turn. */
#include <bzlib.h>

#include "helpers/helper_io.h"

static const char kProg[] = "bunzip";

int main(int argc, char** argv) {
  helper_check_args(kProg, argc, argv);
  static char in[1 << 16], out[1 << 18];
  bz_stream s;
  /* Zeroing the stream leaves the allocator fields null, so libbzip2 uses its default one;
     avail_in 0 also makes the first pass read. */
  memset(&s, 0, sizeof s);
  int active = 0, any = 0, eof = 0;
  for (;;) {
    if (s.avail_in == 0 && !eof) {
      s.next_in = in;
      s.avail_in = (unsigned)helper_read(kProg, in, sizeof in);
      eof = s.avail_in == 0;
    }
    if (!active) {
      /* After a stream ends, input left over starts the next concatenated stream, and spent input
         ends the loop. */
      if (s.avail_in == 0 && eof) break;
      if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) helper_fail(kProg, "out of memory");
      active = any = 1;
    }
    s.next_out = out;
    s.avail_out = sizeof out;
    int rc = BZ2_bzDecompress(&s);
    helper_write(kProg, out, sizeof out - s.avail_out);
    if (rc == BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&s);
      active = 0;
    } else if (rc != BZ_OK) {
      helper_fail(kProg, "the input is not valid bzip2 data");
    } else if (eof && s.avail_in == 0 && s.avail_out != 0) {
      helper_fail(kProg, "the input ends in the middle of a stream");
    }
  }
  if (!any) helper_fail(kProg, "the input is empty");
  return 0;
}
